// The real engine with a user-model file: models that do not fit the table
// and bad propensity values end the run with their message and status, and a
// valid file runs to the end with its skipped-model warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

using kvx_test::ReadFile;
using kvx_test::RunEngine;
using kvx_test::TempCwd;

namespace {

const std::string kUserDir = std::string(KVX_FIXTURES_DIR) + "/user/";

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The engine on the 2 x 2 table of the fixtures with `userfile`, no built-in
// family, a short resampling and the fixed seed.
kvx_test::EngineResult RunWithUserFile(const std::string& userfile) {
  return RunEngine({"-path", kUserDir, "-input", "table_2x2.txt", "-user", userfile, "-none", "1",
                    "-numiter", "50", "-fixseed", "1", "-verbose", "1"});
}

}  // namespace

TEST(UserModelsEngine, RefusedModelsEndTheRunWithTheirMessageAndStatus) {
  struct Case {
    std::string file, message;
    int status;
  };
  const Case cases[] = {
      // uk1 + uk2 = 3 + 3.
      {"model_3x3.txt", "Different number data/user-model female 2 / 3 or male 2 / 3 types\n", 6},
      // The set holds only M0 when the first user model fails.
      {"five_parameters_2x2.txt",
       "Too many parameters in user model 1 > than the number of mating categories 4\n", 1},
      // The value truncated toward zero is 0, which errormsg turns into 1.
      {"zero_value.txt", "Negative parameter 0 in user model 1\n", 1},
      {"negative_value.txt", "Negative parameter -0.5 in user model 1\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempCwd cwd;
    const auto res = RunWithUserFile(c.file);
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(EndsWith(res.out, "\nReading file " + kUserDir + c.file + "\n" + c.message + "\n"))
        << res.out;
    EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), c.message + "\n");
    EXPECT_EQ(res.out.find("Msat-3P done"), std::string::npos);
    EXPECT_EQ(res.err, "");
  }
}

TEST(UserModelsEngine, AFolderIsRefusedAsAFileThatCannotBeOpened) {
  TempCwd cwd;
  kvx_test::WriteFile("table_2x2.txt", ReadFile(kUserDir + "table_2x2.txt"));
  std::filesystem::create_directory("models");
  const auto res =
      RunEngine({"-input", "table_2x2.txt", "-user", "models", "-numiter", "50", "-fixseed", "1"});
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(EndsWith(res.out, "\nCould not open file: models: it is a folder\n")) << res.out;
  EXPECT_EQ(res.out.find("Reading file models"), std::string::npos) << res.out;
  EXPECT_EQ(res.err, "");
}

TEST(UserModelsEngine, AValidFileRunsToTheEnd) {
  TempCwd cwd;
  const auto res = RunWithUserFile("three_models_2x2.txt");
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  const std::string warning =
      "User model number 1 is already considered as the random mating model M0\n";
  EXPECT_NE(res.out.find("Got user-model(s) filename three_models_2x2.txt\n\n"), std::string::npos)
      << res.out;
  // The reader's echo, the skipped model's warning, the phase's done line (the
  // last user model, still numbered 3), then the saturated model.
  EXPECT_NE(res.out.find("\nReading file " + kUserDir + "three_models_2x2.txt\n" + warning +
                         "\nUser3-1P done\nMsat-3P done\n"),
            std::string::npos)
      << res.out;
  EXPECT_EQ(ReadFile("Dalvex_WARNING.log"), warning + "\n");
  EXPECT_FALSE(kvx_test::FileExists("Dalvex_ERROR.log"));
  EXPECT_EQ(res.err, "");
}

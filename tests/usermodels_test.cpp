// Tests of the user-model file reader.
#include "usermodels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "test_util.h"
#include "text.h"

namespace {

using kvx_test::ReadFile;
using kvx_test::StdoutOf;
using kvx_test::TempCwd;

struct Outputs {
  int nummodels = -1;
  std::vector<int> npar;
  std::vector<std::vector<int>> cells;
  std::vector<std::vector<double>> models_a_estims;
  std::vector<int> uk1, uk2;
};

Outputs ReadText(const std::string& text) {
  Outputs o;
  std::istringstream in(text);
  ReadUserModels(in, o.nummodels, o.npar, o.cells, o.models_a_estims, o.uk1, o.uk2);
  return o;
}

// What errormsg would end the process with, thrown by the fuzzing hook instead.
struct FatalEnd {
  int status;
  std::string message;
};
[[noreturn]] void ThrowFatal(int status, const std::string& message) {
  throw FatalEnd{status, message};
}

class FatalHook {
 public:
  FatalHook() { errormsg_fatal_hook = ThrowFatal; }
  ~FatalHook() { errormsg_fatal_hook = nullptr; }
};

TEST(ReadUserModels, ReadsTheTwoModelExampleFile) {
  Outputs o{7, {9}, {{9}}, {{9}}, {9}, {9}};  // stale contents are replaced
  const std::string folder = kvx_test::FixturePath("usermodels/");
  const std::string out = StdoutOf([&] {
    ReadUserModels(folder, "two_models.txt", o.nummodels, o.npar, o.cells, o.models_a_estims, o.uk1,
                   o.uk2);
  });
  EXPECT_EQ(out, "\nReading file " + folder + "two_models.txt\n");
  EXPECT_EQ(o.nummodels, 2);
  // Model 1: the value 2 twice counts as one parameter; model 2: 3 and 1.5.
  EXPECT_EQ(o.models_a_estims, (std::vector<std::vector<double>>{{1, 2, 2, 1}, {3, 1.5, 1.5, 1}}));
  EXPECT_EQ(o.cells, (std::vector<std::vector<int>>{{1, 2}, {0, 1, 2}}));
  EXPECT_EQ(o.npar, (std::vector<int>{1, 2}));
  EXPECT_EQ(o.uk1, (std::vector<int>{2, 2}));
  EXPECT_EQ(o.uk2, (std::vector<int>{2, 2}));
}

TEST(ReadUserModels, SkipsCommentsAndIndentsAndHonoursTheStatedCount) {
  Outputs o;
  StdoutOf([&] {
    ReadUserModels(kvx_test::FixturePath("usermodels/"), "comments_and_indents.txt", o.nummodels,
                   o.npar, o.cells, o.models_a_estims, o.uk1, o.uk2);
  });
  EXPECT_EQ(o.nummodels, 2);
  EXPECT_EQ(o.models_a_estims, (std::vector<std::vector<double>>{{1, 2, 2, 1}, {1, 1, 1, 3}}));
  EXPECT_EQ(o.cells, (std::vector<std::vector<int>>{{1, 2}, {3}}));
  // A stated count of 0 keeps the distinct values; 5 replaces them.
  EXPECT_EQ(o.npar, (std::vector<int>{1, 5}));
  EXPECT_EQ(o.uk1, (std::vector<int>{2, 2}));
  EXPECT_EQ(o.uk2, (std::vector<int>{2, 2}));
}

TEST(ReadUserModels, CountsDistinctValuesInEachModelAlone) {
  // 2 x 3 model: 0.5 and 4 are two parameters although 0.5 occurs twice; the
  // second model's 4 is counted again. Cell numbers are row * 3 + column.
  const Outputs o = ReadText("2\n2 3\n0.5 1 4\n1 0.5 1\n1 2\n4 4\n");
  EXPECT_EQ(o.npar, (std::vector<int>{2, 1}));
  EXPECT_EQ(o.cells, (std::vector<std::vector<int>>{{0, 2, 4}, {0, 1}}));
  EXPECT_EQ(o.uk1, (std::vector<int>{2, 1}));
  EXPECT_EQ(o.uk2, (std::vector<int>{3, 2}));
}

TEST(ReadUserModels, AFileThatCannotBeOpenedThrowsItsName) {
  TempCwd cwd;
  FatalHook hook;  // a folder read as an empty file would end the process
  // A folder opens as a stream and reads as an empty file: it is named as one.
  std::filesystem::create_directories("models/models.txt");
  const struct {
    const char *path, *text;
  } cases[] = {
      {"no_folder/", "Could not open file: no_folder/models.txt"},
      {"models/", "Could not open file: models/models.txt: it is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outputs o{3, {1}, {{1}}, {{1}}, {1}, {1}};
    try {
      ReadUserModels(c.path, "models.txt", o.nummodels, o.npar, o.cells, o.models_a_estims, o.uk1,
                     o.uk2);
      ADD_FAILURE() << "no error";
    } catch (const std::string& text) {
      EXPECT_EQ(text, c.text);
    } catch (const FatalEnd& e) {
      ADD_FAILURE() << "read as a file: " << e.message;
    }
    EXPECT_EQ(o.nummodels, 0);
    EXPECT_TRUE(o.npar.empty() && o.cells.empty() && o.models_a_estims.empty() && o.uk1.empty() &&
                o.uk2.empty());
  }
}

// A propensity of 0 or less ends the process with the value truncated toward
// zero; errormsg turns a status of 0 into 1, and the platform reads -2 as 254.
TEST(ReadUserModelsDeathTest, ANonPositiveValueEndsTheProcess) {
  struct Case {
    const char* file;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"1\n2 2\n1 -0.5\n1 1\n", 1, "Negative parameter -0.5 in user model 1\n"},
      {"1\n2 2\n1 1\n0 1\n", 1, "Negative parameter 0 in user model 1\n"},
      {"2\n1 2\n1 2\n2 2\n1 1\n1 -2.5\n", 254, "Negative parameter -2.5 in user model 2\n"},
      // Beyond the int range: the status is the most negative int, read as 1.
      {"1\n1 1\n-1e999\n", 1, "Negative parameter -1.79769e+308 in user model 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempCwd cwd;
    EXPECT_EXIT(ReadText(c.file), testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), c.message + "\n");
  }
}

TEST(ReadUserModelsDeathTest, ABadLayoutEndsTheProcessWithStatus1) {
  const std::string header_words =
      ": it must hold the numbers of female and male classes and optionally the number of "
      "parameters, 2 or 3 numbers, not ";
  struct Case {
    const char* file;
    std::string message;
  };
  const Case cases[] = {
      {"", "No number of models in user-model file\n"},
      {"# only comments\n\n", "No number of models in user-model file\n"},
      {"1 2\n2 2\n1 1\n1 1\n",
       "Bad first line of user-model file: it must hold the number of models alone, not 2 words\n"},
      {",;\n",
       "Bad first line of user-model file: it must hold the number of models alone, not 0 words\n"},
      {"0\n", "Bad number of models 0 in user-model file: it must be from 1 to 10000\n"},
      {"-3\n", "Bad number of models -3 in user-model file: it must be from 1 to 10000\n"},
      {"10001\n", "Bad number of models 10001 in user-model file: it must be from 1 to 10000\n"},
      {"1\n2\n", "Bad header line of user model 1" + header_words + "1\n"},
      {"1\n2 2 1 7\n", "Bad header line of user model 1" + header_words + "4\n"},
      {"1\n0 2\n", "Bad numbers of classes 0 x 2 of user model 1: each must be from 1 to 10000\n"},
      {"1\n2 -1\n",
       "Bad numbers of classes 2 x -1 of user model 1: each must be from 1 to 10000\n"},
      {"1\n2 10001\n",
       "Bad numbers of classes 2 x 10001 of user model 1: each must be from 1 to 10000\n"},
      {"1\n2 2 -1\n1 2\n2 1\n",
       "Bad number of parameters -1 of user model 1: it cannot be negative\n"},
      {"1\n2 2\n1 2 3\n2 1\n", "Bad row 1 of user model 1: it must hold 2 values, not 3\n"},
      {"2\n1 1\n2\n2 2\n1 2\n2\n", "Bad row 2 of user model 2: it must hold 2 values, not 1\n"},
      {"1\n2 2\n1 2\n2 1\n1 1\n3\n", "Too many models in user-model file: 1 were announced\n"},
      {"1\n2 2\n1 2\n", "User-model file ends inside user model 1 after 1 of its 2 rows\n"},
      {"2\n2 2\n1 2\n2 1\n", "User-model file holds 1 models, 2 were announced\n"},
      {"1\n", "User-model file holds 0 models, 1 were announced\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempCwd cwd;
    EXPECT_EXIT(ReadText(c.file), testing::ExitedWithCode(1), "");
    EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), c.message + "\n");
  }
}

TEST(ReadUserModels, FatalEndsShowTheMessageOnTheConsoleFirst) {
  // Under the fuzzing hook the reader's fatal ends become exceptions.
  TempCwd cwd;
  FatalHook hook;
  const std::pair<const char*, FatalEnd> cases[] = {
      {"1\n1 2\n1 -2.5\n", {-2, "Negative parameter -2.5 in user model 1\n"}},
      {"0\n", {1, "Bad number of models 0 in user-model file: it must be from 1 to 10000\n"}},
  };
  for (const auto& c : cases) {
    // Named copies, not structured bindings: clang 14 cannot capture those in a lambda.
    const char* const file = c.first;
    const FatalEnd& end = c.second;
    SCOPED_TRACE(end.message);
    const std::string out = StdoutOf([&] {
      try {
        ReadText(file);
        ADD_FAILURE() << "no fatal end";
      } catch (const FatalEnd& e) {
        EXPECT_EQ(e.status, end.status);
        EXPECT_EQ(e.message, end.message);
      }
    });
    EXPECT_EQ(out, end.message + "\n");
    EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), end.message + "\n");
  }
}

}  // namespace

// The real engine on tables that the table checks refuse or warn about.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

using kvx_test::ReadFile;
using kvx_test::RunEngine;
using kvx_test::TempCwd;

namespace {

// Ends with a slash, as the folder given to -path in every run below, with the table's name given
// to -input.
const std::string kChecksDir = std::string(KVX_FIXTURES_DIR) + "/checks/";

// The size check comes first so that s.size() - tail.size() cannot wrap below zero: for s "ab" and
// tail "xab" it returns false without comparing.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(ChecksEngine, RefusedTablesEndWithTheirMessageAndStatusOne) {
  struct Case {
    std::vector<std::string> extra;
    std::string file, message;
  };
  const Case cases[] = {
      {{},
       "format0_3x3_24_matings.txt",
       "\nSample size 24 is less than the minimum required 25 to observe at lest one mating for "
       "each of the 9 classes, assuming they are uniformly distributed (the best case). Should "
       "group classes.\nIf you want to run the program anyway set the argument -force 1\n"},
      {{},
       "format0_female_frequency_too_low.txt",
       "Frequency too low (0.01). With 3 clases, female population frequencies are insufficient "
       "to distinguish from random mating\n"},
      {{"-force", "1"},
       "format3_single_row.txt",
       "\nThe mating table has 1 female and 3 male classes: at least two female and two male "
       "classes are needed to analyse assortative mating\n"},
  };
  // Each case runs in its own temporary folder, so no file written by one case is seen by the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempCwd cwd;
    std::vector<std::string> args{"-path", kChecksDir, "-input", c.file};
    // The third case adds -force 1, which the next test shows passes the sample-size check, so its
    // refusal is the one about too few classes.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto res = RunEngine(args);
    EXPECT_EQ(res.status, 1);
    // Only the end of the console is checked, since the lines printed before the refusal differ
    // from table to table.
    EXPECT_TRUE(EndsWith(res.out, c.message)) << res.out;
    EXPECT_EQ(res.err, "");
  }
}

TEST(ChecksEngine, ForcePassesTheSampleSizeCheck) {
  TempCwd cwd;
  const auto res = RunEngine({"-path", kChecksDir, "-input", "format0_3x3_24_matings.txt", "-force",
                              "1", "-numiter", "50"});
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(res.out.find("is less than the minimum required"), std::string::npos);
}

TEST(ChecksEngine, EmptyRowWarningOnTheConsoleAndInTheLogOverRuns) {
  TempCwd cwd;
  const std::string warning =
      "Empty row 2 in file format0_empty_row.txt could provoke unreliable estimates\n";
  // Both runs share one folder, so the log at the end must hold the warning twice: the second run
  // adds to it rather than starting it over.
  for (int run = 1; run <= 2; ++run) {
    const auto res =
        RunEngine({"-path", kChecksDir, "-input", "format0_empty_row.txt", "-numiter", "100"});
    EXPECT_NE(res.out.find(warning + "\n"), std::string::npos) << res.out;
  }
  EXPECT_EQ(ReadFile("Dalvex_Data_WARNING.log"), warning + "\n" + warning + "\n");
  EXPECT_TRUE(kvx_test::FileExists("Dlv_Results"));
}

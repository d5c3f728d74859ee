// The real engine on data files: the reader's echo, its messages on standard
// output and the missing-file message on standard error, with exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_util.h"

using kvx_test::RunEngine;
using kvx_test::TempCwd;

namespace {

// The folder of bad reader inputs. The trailing slash matters because -path is joined directly to
// the -input name, as the expected "Reading file " + kExamplesDir + name echo shows.
const std::string kReadDir = std::string(KVX_FIXTURES_DIR) + "/read/";
const std::string kExamplesDir = std::string(KVX_EXAMPLES_DIR) + "/";

// Checks the sizes first so that s.size() - tail.size() cannot wrap around when s is shorter than
// tail. An empty tail always matches.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(ReaderEngine, ValidFileIsEchoedAndTheRunGoesOn) {
  TempCwd cwd;
  const auto res = RunEngine({"-path", kExamplesDir, "-input", "example_format2.txt", "-verbose",
                              "1", "-numiter", "50", "-fixseed", "1"});
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  // Echo of the reader, then the verbose table as read.
  const std::string echo =
      "\nReading file " + kExamplesDir +
      "example_format2.txt\n\nThe file format is 2\n\n"
      "2 3\n30 40 30\n50 50\n14 6 3\n4 9 12\n"
      "\nRead mating table:\n\n"
      "\nPremating males\n30\t40\t30\t\n\nPremating females\n50\t50\t\n"
      "\nMatings (rows are females, columns are males)\n14\t6\t3\t\n4\t9\t12\t\n";
  // The test uses find rather than equality because the run goes on to print more after the echo
  // and table. Only their presence as one contiguous block is checked.
  EXPECT_NE(res.out.find(echo), std::string::npos) << res.out;
  EXPECT_EQ(res.err, "");
}

TEST(ReaderEngine, BadFileEndsWithItsMessageAndStatusOne) {
  struct Case {
    std::string file, message;
  };
  const Case cases[] = {
      {"format2_row1_four_values.txt", "\nRow 1 bad male table dimension 4 under format 2\n"},
      {"format4_row6_two_words.txt",
       "\nData Columns=2 bad number of columns in last female column for population female data "
       "under format 4\n"},
      {"format1_ends_inside_block.txt",
       "\nIncomplete table: the file ends before row 2 of the 3 rows announced under format 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempCwd cwd;
    const auto res = RunEngine({"-path", kReadDir, "-input", c.file});
    EXPECT_EQ(res.status, 1);
    // The message must be the last text on standard output, so nothing is printed after the
    // refusal and before exit status 1.
    EXPECT_TRUE(EndsWith(res.out, c.message)) << res.out;
    EXPECT_EQ(res.err, "");
  }
}

TEST(ReaderEngine, MissingFileOrFolderIsReportedOnStandardError) {
  const struct {
    std::string name, err;
  } cases[] = {
      {"missing.txt", "Could not open file: missing.txt\n"},
      {"folder", "Could not open file: folder: it is a folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempCwd cwd;
    // The folder is made in each fresh working directory. The "folder" case therefore opens a
    // directory, while "missing.txt" resolves, without -path, against the empty working directory.
    std::filesystem::create_directory("folder");
    const auto res = RunEngine({"-input", c.name});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, c.err);
    // Only the name line and a blank line reach standard output, so the reader echoes nothing
    // before the open fails.
    EXPECT_EQ(res.out, "Got filename " + c.name + "\n\n");
  }
}

TEST(ReaderEngine, DefaultNameFallsBackToKovrinCsv) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "Kovrin.txt is a folder" : "no Kovrin.txt");
    TempCwd cwd;
    // With no -input, both an absent Kovrin.txt and a folder of that name must lead the engine to
    // read Kovrin.csv instead.
    if (folder) std::filesystem::create_directory("Kovrin.txt");
    kvx_test::WriteFile("Kovrin.csv", kvx_test::ReadFile(kExamplesDir + "example_format1.txt"));
    const auto res = RunEngine({"-numiter", "50", "-fixseed", "1"});
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    // rfind with position 0 returns 0 only when the output starts with this text.
    EXPECT_EQ(res.out.rfind("\nReading file Kovrin.csv\n\nThe file format is 1\n", 0), 0u)
        << res.out;
  }
}

// Tests of the temporary files of the result files, through the ResultFile
// that makes them: a staging file is created exclusively under a name of its
// own, never through a link or over a taken name, and locked until the
// report is finished; the leftovers of killed runs are swept, and nothing
// else. The staging places in $TMPDIR and in memory are tested end to end
// (e2e/inplace_e2e_test.cpp).
#include "temporary_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "resultfile.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Entries;
using kvx_test::FileExists;
using kvx_test::ReadFile;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

TEST(TemporaryFiles, CreatedExclusivelyAndLockedUntilTheReportIsFinished) {
  TempCwd cwd;
  WriteFile("victim.txt", "keep\n");
  // The first two names the engine draws are taken: by a link to a file,
  // and by a link that points nowhere. Neither is followed or replaced.
  fs::create_symlink("victim.txt", ".kvx-tmp-Taken0000001");
  fs::create_symlink("nowhere.txt", ".kvx-tmp-Taken0000002");
  const char* names[] = {"Taken0000001", "Taken0000002", "Fresh0000003"};
  std::size_t drawn = 0;
  SetTemporaryNameSource([&] { return std::string(names[drawn++ % 3]); });
  {
    ResultFile file("r.out");
    SetTemporaryNameSource({});
    EXPECT_EQ(file.write_path(), ".kvx-tmp-Fresh0000003");
    ASSERT_TRUE(WriteText(file.write_path(), "report\n", false).ok());
    // Another open file cannot take the lock while the report is written.
    const int other = open(file.write_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(file.Finish(WriteOutcome{}).ok());
    // The renamed report is released.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
  }
  EXPECT_EQ(ReadFile("r.out"), "report\n");
  EXPECT_EQ(ReadFile("victim.txt"), "keep\n");
  EXPECT_FALSE(FileExists("nowhere.txt"));
  EXPECT_TRUE(fs::is_symlink(".kvx-tmp-Taken0000001"));
  EXPECT_TRUE(fs::is_symlink(".kvx-tmp-Taken0000002"));
}

TEST(TemporaryFiles, LeftoversOfKilledRunsAreSweptAndNothingElse) {
  TempCwd cwd;
  WriteFile("elsewhere.txt", "keep\n");
  const std::string here = TemporaryNameMark();
  const std::string other = here == "Othr" ? "Oth2" : "Othr";  // another machine's mark
  struct Case {
    std::string name;
    bool old;  // unchanged for two days
    bool swept;
  };
  const Case cases[] = {
      {".kvx-tmp-" + here + "Left01Le", false, true},  // left by a killed run here
      {".kvx-tmp-" + here + "Left02Le", true, true},
      {".kvx-tmp-" + here + "Held01He", false, false},      // a live run holds it locked
      {".kvx-tmp-" + other + "Live01Li", false, false},     // another machine's run may be live
      {".kvx-tmp-" + other + "Left01Le", true, true},       // untouched for longer than a day
      {".kvx-tmp-" + here + "Longer1Longer", true, false},  // fourteen characters
      // A person's own files whose names merely start like the engine's.
      {".kvx-backup", true, false},
      {".kvx-tmp-notes", true, false},
      {".kvx-tmp-my-notes.txt", true, false},  // twelve characters, not all letters or digits
      {"r.out.tmp", true, false},              // the temporary name of earlier versions
  };
  const timespec two_days_ago[2] = {{std::time(nullptr) - 2 * 24 * 3600, 0},
                                    {std::time(nullptr) - 2 * 24 * 3600, 0}};
  for (const Case& c : cases) {
    WriteFile("d/" + c.name, "the file " + c.name);
    if (c.old) {
      ASSERT_EQ(utimensat(AT_FDCWD, ("d/" + c.name).c_str(), two_days_ago, 0), 0);
    }
  }
  fs::create_symlink("../elsewhere.txt", "d/.kvx-tmp-" + here + "Link01Li");
  fs::create_directory("d/.kvx-tmp-" + here + "Fold01Fo");
  // The live run holds its file locked.
  const int held = open(("d/.kvx-tmp-" + here + "Held01He").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  {
    ResultFile file("d/r.out");
    ASSERT_TRUE(WriteText(file.write_path(), "new\n", false).ok());
    ASSERT_TRUE(file.Finish(WriteOutcome{}).ok());
  }
  close(held);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.swept) {
      EXPECT_FALSE(FileExists("d/" + c.name));
    } else {
      EXPECT_EQ(ReadFile("d/" + c.name), "the file " + c.name);
    }
  }
  EXPECT_TRUE(fs::is_symlink("d/.kvx-tmp-" + here + "Link01Li"));
  EXPECT_EQ(ReadFile("elsewhere.txt"), "keep\n");
  EXPECT_TRUE(fs::is_directory("d/.kvx-tmp-" + here + "Fold01Fo"));
  EXPECT_EQ(ReadFile("d/r.out"), "new\n");
  EXPECT_EQ(Entries("d"), 10u);
}

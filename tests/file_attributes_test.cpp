// Tests of what a report takes over from the file it replaces: its
// permission bits, and a new report the mode that the umask gives. Owners,
// groups, ACLs and extended attributes need other users or file systems and
// are tested end to end (e2e/attributes_e2e_test.cpp).
#include "file_attributes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "resultfile.h"
#include "test_util.h"

using kvx_test::ReadFile;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

TEST(FileAttributes, ReportKeepsThePermissionsOfTheFileItReplaces) {
  TempCwd cwd;
  const mode_t old_mask = umask(027);
  WriteFile("private.out", "earlier\n");
  chmod("private.out", 0600);
  WriteFile("shared.out", "earlier\n");
  chmod("shared.out", 0664);
  for (const char* name : {"private.out", "shared.out", "new.out"}) {
    ResultFile file(name);
    ASSERT_TRUE(WriteText(file.write_path(), "new\n", false).ok());
    ASSERT_TRUE(file.Finish(WriteOutcome{}).ok()) << name;
  }
  umask(old_mask);
  struct Case {
    const char* name;
    mode_t mode;
  };
  // A new report gets 0666 less the umask (027), as a file the writers create.
  for (const Case& c :
       {Case{"private.out", 0600}, Case{"shared.out", 0664}, Case{"new.out", 0640}}) {
    struct stat st {};
    ASSERT_EQ(stat(c.name, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(ReadFile(c.name), "new\n");
  }
}

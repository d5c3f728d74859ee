// Tests of the registry of the files that this process's live ResultFiles
// write: what is found by write path and by file, and what Closed lets go.
// The streams that go into a held file are tested through ResultFile
// (tests/resultfile_test.cpp).
#include "held_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "model_test_util.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::AssertionText;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

namespace {

int OpenForWriting(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace

TEST(HeldFiles, AFileIsFoundByItsWritePathAndByAnyNameUntilItIsClosed) {
  // A held file is found by the write path it was held for (with its limit),
  // and as a file by any of its names: the sweep of leftovers must know a
  // staging file of this process's own under whatever name it meets it.
  // Closed lets go of it, closes it and releases its lock.
  TempCwd cwd;
  WriteFile("other.out", "");
  int staged = OpenForWriting("staged.out");
  int direct = OpenForWriting("direct.out");
  ASSERT_GE(staged, 0);
  ASSERT_GE(direct, 0);
  ASSERT_EQ(flock(staged, LOCK_EX), 0);
  fs::create_hard_link("staged.out", "staged-link.out");
  Hold("report.out", staged, 4096);
  Hold("direct.out", direct);

  const HeldFile* held = HeldAt("report.out");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->fd, staged);
  EXPECT_EQ(held->limit, 4096u);
  ASSERT_NE(HeldAt("direct.out"), nullptr);
  EXPECT_EQ(HeldAt("direct.out")->limit, kNoSizeLimit);
  EXPECT_EQ(HeldAt("staged.out"), nullptr) << "found by a name it was not held for";
  EXPECT_TRUE(HeldHere(StatOf("staged-link.out")));
  EXPECT_TRUE(HeldHere(StatOf("direct.out")));
  EXPECT_FALSE(HeldHere(StatOf("other.out")));

  const int was = staged;
  EXPECT_TRUE(Closed(staged).ok());
  EXPECT_EQ(staged, -1);
  EXPECT_EQ(fcntl(was, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(HeldAt("report.out"), nullptr);
  EXPECT_FALSE(HeldHere(StatOf("staged.out")));
  const int again = open("staged.out", O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), 0) << "the lock outlived the close";
  close(again);
  // The other file is still held; a write path is free again once closed.
  EXPECT_NE(HeldAt("direct.out"), nullptr);
  EXPECT_TRUE(Closed(direct).ok());
  EXPECT_EQ(HeldAt("direct.out"), nullptr);
  int reheld = OpenForWriting("direct.out");
  ASSERT_GE(reheld, 0);
  Hold("direct.out", reheld);
  EXPECT_NE(HeldAt("direct.out"), nullptr);
  EXPECT_TRUE(Closed(reheld).ok());
  // The temporary files are closed through Closed too, held or not.
  int unheld = OpenForWriting("other.out");
  ASSERT_GE(unheld, 0);
  const int unheld_was = unheld;
  EXPECT_TRUE(Closed(unheld).ok());
  EXPECT_EQ(unheld, -1);
  EXPECT_EQ(fcntl(unheld_was, F_GETFD), -1);
}

TEST(HeldFilesDeathTest, AClosedDescriptorOrASecondFileForOneWritePathIsAnInternalError) {
  TempCwd cwd;
  int fd = OpenForWriting("report.out");
  ASSERT_GE(fd, 0);
  EXPECT_DEATH(
      {
        Hold("report.out", fd);
        Hold("report.out", fd);
      },
      AssertionText("file.write_path != write_path"));
  const int closed = fd;
  EXPECT_TRUE(Closed(fd).ok());
  EXPECT_DEATH(Hold("report.out", closed), AssertionText("fstat(fd, &st) == 0"));
}

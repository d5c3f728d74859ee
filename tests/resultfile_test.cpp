// Tests of the checked writing of result files: the outcome of each step with
// the system's error text, the replacement of a complete file by rename (an
// earlier file survives a failed rewrite), files that are written in place,
// and the check of the results folder.
#include "resultfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::FileExists;
using kvx_test::ReadFile;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

namespace {

std::size_t Entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(WriteText, CreatesEmptiesOrAppends) {
  TempCwd cwd;
  EXPECT_TRUE(WriteText("a.txt", "one\n", false).ok());
  EXPECT_TRUE(WriteText("a.txt", "two\n", true).ok());
  EXPECT_EQ(ReadFile("a.txt"), "one\ntwo\n");
  EXPECT_TRUE(WriteText("a.txt", "three\n", false).ok());
  EXPECT_EQ(ReadFile("a.txt"), "three\n");
}

TEST(WriteText, EachFailureGivesTheSystemsText) {
  TempCwd cwd;
  fs::create_directory("folder");
  fs::create_symlink("/dev/full", "full");
  struct Case {
    const char* path;
    bool append;
    const char* error;
  };
  const Case cases[] = {
      {"missing/a.txt", false, "No such file or directory"},  // cannot be opened
      {"folder", false, "Is a directory"},
      {"full", false, "No space left on device"},  // opened, the write fails
      {"full", true, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.append ? " appending" : ""));
    EXPECT_EQ(WriteText(c.path, "text\n", c.append).error, c.error);
  }
  EXPECT_FALSE(FileExists("missing"));
}

TEST(ResultFile, ReplacesTheFileOnlyWhenComplete) {
  TempCwd cwd;
  WriteFile("r.out", "earlier complete report\n");
  {
    ResultFile file("r.out");
    EXPECT_EQ(file.path(), "r.out");
    EXPECT_EQ(file.writePath(), "r.out.tmp");
    ASSERT_TRUE(WriteText(file.writePath(), "header\n", false).ok());
    ASSERT_TRUE(WriteText(file.writePath(), "section\n", true).ok());
    // Until it is finished, the earlier report stands.
    EXPECT_EQ(ReadFile("r.out"), "earlier complete report\n");
    EXPECT_TRUE(file.Finish(WriteOutcome{}).ok());
  }
  EXPECT_EQ(ReadFile("r.out"), "header\nsection\n");
  EXPECT_EQ(Entries("."), 1u);  // no temporary file left
}

TEST(ResultFile, FailedRewriteLeavesTheEarlierFile) {
  TempCwd cwd;
  WriteFile("r.out", "earlier complete report\n");
  {
    ResultFile file("r.out");
    WriteText(file.writePath(), "half a hea", false);
    const WriteOutcome lost{"No space left on device"};
    EXPECT_EQ(file.Finish(lost).error, "No space left on device");
  }
  EXPECT_EQ(ReadFile("r.out"), "earlier complete report\n");
  EXPECT_EQ(Entries("."), 1u);
  {
    // Left unfinished (the writers' caller ended by an exception): dropped too.
    ResultFile file("r.out");
    WriteText(file.writePath(), "partial", false);
  }
  EXPECT_EQ(ReadFile("r.out"), "earlier complete report\n");
  EXPECT_EQ(Entries("."), 1u);
}

TEST(ResultFile, LeftOverTemporaryFileIsRemovedFirst) {
  TempCwd cwd;
  // A link left where the temporary file goes must not be written through.
  WriteFile("elsewhere.txt", "keep\n");
  fs::create_symlink("elsewhere.txt", "r.out.tmp");
  ResultFile file("r.out");
  ASSERT_TRUE(WriteText(file.writePath(), "new\n", false).ok());
  ASSERT_TRUE(file.Finish(WriteOutcome{}).ok());
  EXPECT_EQ(ReadFile("r.out"), "new\n");
  EXPECT_EQ(ReadFile("elsewhere.txt"), "keep\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("r.out")));
}

TEST(ResultFile, WhatIsNotARegularFileIsWrittenInPlace) {
  TempCwd cwd;
  WriteFile("target.txt", "old\n");
  fs::create_symlink("target.txt", "link.out");
  fs::create_symlink("/dev/full", "full.out");
  {
    // A link to a file: the link stays and the file it points to is replaced.
    ResultFile file("link.out");
    EXPECT_EQ(file.writePath(), "link.out");
    ASSERT_TRUE(WriteText(file.writePath(), "new\n", false).ok());
    EXPECT_TRUE(file.Finish(WriteOutcome{}).ok());
    EXPECT_TRUE(fs::is_symlink("link.out"));
    EXPECT_EQ(ReadFile("target.txt"), "new\n");
  }
  {
    // A link to a device that refuses the writing: the failure is the write's.
    ResultFile file("full.out");
    EXPECT_EQ(file.writePath(), "full.out");
    const WriteOutcome written = WriteText(file.writePath(), "text\n", false);
    EXPECT_EQ(file.Finish(written).error, "No space left on device");
    EXPECT_TRUE(fs::is_symlink("full.out"));
  }
  EXPECT_EQ(Entries("."), 3u);
}

TEST(ResultFile, FailedRenameIsReportedAndDropsTheTemporaryFile) {
  TempCwd cwd;
  ResultFile file("r.out");
  ASSERT_EQ(file.writePath(), "r.out.tmp");
  ASSERT_TRUE(WriteText(file.writePath(), "complete\n", false).ok());
  // A folder that takes the report's name meanwhile: a file cannot replace it.
  fs::create_directories("r.out/inside");
  EXPECT_EQ(file.Finish(WriteOutcome{}).error, "Is a directory");
  EXPECT_FALSE(FileExists("r.out.tmp"));
  EXPECT_TRUE(fs::is_directory("r.out/inside"));
}

TEST(ResultFile, FolderOrMissingFolderFailsTheWriting) {
  TempCwd cwd;
  fs::create_directory("r.out");  // not a regular file: written in place, cannot be opened
  {
    ResultFile file("r.out");
    EXPECT_EQ(file.Finish(WriteText(file.writePath(), "x", false)).error, "Is a directory");
  }
  {
    ResultFile file("missing/r.out");
    EXPECT_EQ(file.Finish(WriteText(file.writePath(), "x", false)).error,
              "No such file or directory");
  }
}

TEST(MakeWritableFolder, CreatesOrAcceptsAFolderAndLeavesNoProbe) {
  TempCwd cwd;
  EXPECT_TRUE(MakeWritableFolder("Dlv_Results").ok());
  EXPECT_TRUE(fs::is_directory("Dlv_Results"));
  EXPECT_EQ(Entries("Dlv_Results"), 0u);
  WriteFile("Dlv_Results/old.out", "kept");
  EXPECT_TRUE(MakeWritableFolder("Dlv_Results").ok());
  EXPECT_EQ(ReadFile("Dlv_Results/old.out"), "kept");
  EXPECT_EQ(Entries("Dlv_Results"), 1u);
}

TEST(MakeWritableFolder, NamesWhyNoFileCanBeCreated) {
  TempCwd cwd;
  WriteFile("Dlv_Results", "a plain file");
  EXPECT_EQ(MakeWritableFolder("Dlv_Results").error, "Not a directory");
  EXPECT_EQ(MakeWritableFolder("missing/Dlv_Results").error, "No such file or directory");
  EXPECT_EQ(ReadFile("Dlv_Results"), "a plain file");
}

TEST(MakeWritableFolder, ReadOnlyFolderOrWorkingDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write into read-only folders";
  TempCwd cwd;
  fs::create_directory("ro");
  fs::create_directory("ro_parent");
  chmod("ro", 0555);
  chmod("ro_parent", 0555);
  EXPECT_EQ(MakeWritableFolder("ro").error, "Permission denied");
  EXPECT_EQ(MakeWritableFolder("ro_parent/Dlv_Results").error, "Permission denied");
  chmod("ro", 0755);
  chmod("ro_parent", 0755);
}

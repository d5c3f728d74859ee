// Tests of the checked writing of result files: the outcome of each step with
// the system's error text, the replacement of a complete file by rename (an
// earlier file survives a failed rewrite), files that are written in place,
// and the check of the results folder.
#include "resultfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Entries;
using kvx_test::FileExists;
using kvx_test::IsTemporaryName;
using kvx_test::ReadFile;
using kvx_test::ReadOnlyFolder;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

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

TEST(CheckedOutput, WriteThatFailsAtOnceGivesItsReason) {
  TempCwd cwd;
  fs::create_symlink("/dev/full", "full");
  // A write this large bypasses the stream's buffer and fails at once, so
  // that the flush in Close has nothing left to fail on: the write's reason
  // must still be the one told, not a failure of the close.
  CheckedOutput file("full", false);
  const std::string block(1 << 17, 'x');
  file.stream().write(block.data(), static_cast<std::streamsize>(block.size()));
  EXPECT_EQ(file.Close().error, "No space left on device");
}

namespace {

// What an attempt at each staging place gives, for WhatIsTried.
struct Places {
  Attempt beside = Attempt::kDone;
  Attempt temporary_folder = Attempt::kDone;
  Attempt memory = Attempt::kDone;
};

// Asks ChooseWriteWay as a ResultFile's constructor does, filling in the
// outcome of each place it asks to try, and returns its last choice; `tried`
// gets the places in the order asked.
WriteChoice WhatIsTried(WriteFacts facts, const Places& places, std::vector<Staging>& tried) {
  WriteChoice choice = ChooseWriteWay(facts);
  for (int step = 0; choice.try_next != Staging::kNone; ++step) {
    EXPECT_LT(step, 3) << "a place is asked for twice";
    if (step >= 3) break;
    tried.push_back(choice.try_next);
    switch (choice.try_next) {
      case Staging::kBeside:
        facts.beside = places.beside;
        break;
      case Staging::kTemporaryFolder:
        facts.temporary_folder = places.temporary_folder;
        break;
      case Staging::kMemory:
        facts.memory = places.memory;
        break;
      case Staging::kNone:
        break;
    }
    choice = ChooseWriteWay(facts);
  }
  return choice;
}

}  // namespace

TEST(ChooseWriteWay, EachRowOfTheTableAtTheHeadOfResultfileCpp) {
  // The rows of the choice table, in its order, each with the places tried.
  WriteFacts none;  // nothing at the path, in a folder that opens
  none.folder_opened = true;
  WriteFacts plain;  // a regular file with one link whose name leads to it
  plain.exists = plain.opened = plain.regular = plain.folder_opened = plain.single_link =
      plain.names_opened = true;
  WriteFacts linked = plain;
  linked.single_link = false;
  WriteFacts unresolved = plain;
  unresolved.resolved = unresolved.folder_opened = unresolved.names_opened = false;
  WriteFacts no_folder = plain;
  no_folder.folder_opened = no_folder.names_opened = false;
  WriteFacts repointed = linked;
  repointed.names_opened = false;
  WriteFacts closed = plain;
  closed.opened = closed.regular = closed.single_link = closed.names_opened = false;
  closed.folder_opened = false;
  WriteFacts device = closed;
  device.opened = true;
  WriteFacts no_folder_new = none;
  no_folder_new.folder_opened = false;

  const Attempt kNo = Attempt::kNoNewFile;
  const Attempt kFull = Attempt::kFailed;
  // Any other failure beside the file, such as too many open files, is the
  // same fact as a full disk.
  const Attempt kOther = AttemptAfter(EMFILE);
  const Attempt kMade = Attempt::kDone;
  const Staging B = Staging::kBeside;
  const Staging T = Staging::kTemporaryFolder;
  const Staging M = Staging::kMemory;
  // The choice a row ends in: its way, its staging place, the step whose
  // reason a refusal tells, and whether a failure names the link's target.
  struct End {
    WriteWay way;
    Staging staging;
    Refusal refusal;
    bool names_target;
  };
  const auto renamed = [](bool target) {
    return End{WriteWay::kRenamed, B, Refusal::kNone, target};
  };
  const auto copied = [](Staging at, bool target) {
    return End{WriteWay::kCopiedInPlace, at, Refusal::kNone, target};
  };
  const auto refused = [](Refusal why) {
    return End{WriteWay::kRefused, Staging::kNone, why, false};
  };
  const End streamed{WriteWay::kStreamedInPlace, Staging::kNone, Refusal::kNone, false};
  struct Row {
    const char* label;
    WriteFacts facts;
    Places places;
    std::vector<Staging> tried;
    End end;
  };
  const Row rows[] = {
      {"nothing, no folder", no_folder_new, {}, {}, refused(Refusal::kFolder)},
      {"nothing", none, {}, {B}, renamed(false)},
      {"nothing, folder takes no file", none, {kNo}, {B}, refused(Refusal::kBeside)},
      {"nothing, full disk", none, {kFull}, {B}, refused(Refusal::kBeside)},
      {"not opened", closed, {}, {}, refused(Refusal::kOpen)},
      {"a device", device, {}, {}, streamed},
      {"one link", plain, {}, {B}, renamed(true)},
      {"second link", linked, {}, {B}, copied(B, true)},
      {"one link, full disk", plain, {kFull}, {B}, refused(Refusal::kBeside)},
      {"second link, full disk", linked, {kFull}, {B}, refused(Refusal::kBeside)},
      {"one link, too many open files", plain, {kOther}, {B}, refused(Refusal::kBeside)},
      {"folder takes no file", plain, {kNo}, {B, T}, copied(T, true)},
      {"second link, folder takes no file", linked, {kNo}, {B, T}, copied(T, true)},
      {"folder takes no file, no $TMPDIR", plain, {kNo, kFull}, {B, T, M}, copied(M, true)},
      {"link chain that does not end", unresolved, {}, {T}, copied(T, false)},
      {"folder that cannot be opened", no_folder, {}, {T}, copied(T, false)},
      {"link re-pointed", repointed, {}, {T}, copied(T, false)},
      {"link re-pointed, no $TMPDIR", repointed, {kMade, kFull}, {T, M}, copied(M, false)},
      {"no place at all", plain, {kNo, kFull, kFull}, {B, T, M}, refused(Refusal::kStaging)},
      {"re-pointed, no place",
       repointed,
       {kMade, kFull, kFull},
       {T, M},
       refused(Refusal::kStaging)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<Staging> tried;
    const WriteChoice choice = WhatIsTried(row.facts, row.places, tried);
    EXPECT_EQ(tried, row.tried);
    EXPECT_EQ(choice.way, row.end.way);
    EXPECT_EQ(choice.staging, row.end.staging);
    EXPECT_EQ(choice.refusal, row.end.refusal);
    if (row.end.way != WriteWay::kRefused) {
      EXPECT_EQ(choice.names_target, row.end.names_target);
    }
  }
}

TEST(AttemptAfter, OnlyAFolderThatTakesNoNewFileSendsTheReportElsewhere) {
  // The errors of a staging file beside its file, as ChooseWriteWay gets
  // them: the three of a folder that takes no new file from this user, where
  // the file itself may still be written; every other error refuses the
  // report, as a full disk does.
  struct Case {
    const char* name;
    int error;
    Attempt attempt;
  };
  const Case cases[] = {
      {"EACCES", EACCES, Attempt::kNoNewFile},  // the folder's mode or ACL
      {"EPERM", EPERM, Attempt::kNoNewFile},    // an immutable folder
      {"EROFS", EROFS, Attempt::kNoNewFile},    // a read-only mount
      {"ENOSPC", ENOSPC, Attempt::kFailed},     // a full disk, or no inode left
      {"EDQUOT", EDQUOT, Attempt::kFailed},     // a quota
      {"EEXIST", EEXIST, Attempt::kFailed},     // every name taken
      {"ENOENT", ENOENT, Attempt::kFailed},     // the new file swept away at each try
      {"EMFILE", EMFILE, Attempt::kFailed},     // too many open files
      {"EIO", EIO, Attempt::kFailed},           // an I/O error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttemptAfter(c.error), c.attempt);
  }
}

TEST(ChooseWriteWay, FinishTurnsARenameIntoACopyOnlyForWhatTheNewFileCannotKeep) {
  // A file with one link, staged beside it: the attributes are taken first,
  // then the rename is tried; what the new file cannot take, and a rename
  // that cannot replace the name (EBUSY, EXDEV), are copied in place from
  // the same staging file. Another failed rename stays a rename: its failure
  // is told. A new file has no attributes to take.
  WriteFacts staged;
  staged.exists = staged.opened = staged.regular = staged.folder_opened = staged.single_link =
      staged.names_opened = true;
  staged.beside = Attempt::kDone;
  WriteChoice first = ChooseWriteWay(staged);
  EXPECT_EQ(first.way, WriteWay::kRenamed);
  EXPECT_TRUE(first.take_attributes);
  EXPECT_FALSE(first.try_rename);

  WriteFacts refused = staged;
  refused.attributes = Attempt::kFailed;
  EXPECT_EQ(ChooseWriteWay(refused).way, WriteWay::kCopiedInPlace);
  EXPECT_EQ(ChooseWriteWay(refused).staging, Staging::kBeside);

  WriteFacts taken = staged;
  taken.attributes = Attempt::kDone;
  EXPECT_TRUE(ChooseWriteWay(taken).try_rename);
  EXPECT_FALSE(ChooseWriteWay(taken).take_attributes);
  struct Case {
    Attempt rename;
    bool busy;
    WriteWay way;
  };
  for (const Case& c : {Case{Attempt::kDone, false, WriteWay::kRenamed},
                        Case{Attempt::kFailed, true, WriteWay::kCopiedInPlace},
                        Case{Attempt::kFailed, false, WriteWay::kRenamed}}) {
    WriteFacts renamed = taken;
    renamed.rename = c.rename;
    renamed.rename_busy = c.busy;
    const WriteChoice choice = ChooseWriteWay(renamed);
    EXPECT_EQ(choice.way, c.way);
    EXPECT_FALSE(choice.try_rename);
    EXPECT_EQ(choice.staging, Staging::kBeside);
  }

  WriteFacts fresh;
  fresh.folder_opened = true;
  fresh.beside = Attempt::kDone;
  const WriteChoice made = ChooseWriteWay(fresh);
  EXPECT_FALSE(made.take_attributes);
  EXPECT_TRUE(made.try_rename);
  fresh.rename = Attempt::kFailed;
  fresh.rename_busy = true;  // a new file is never copied: there is none to copy into
  EXPECT_EQ(ChooseWriteWay(fresh).way, WriteWay::kRenamed);
}

TEST(ResultFile, ReplacesTheFileOnlyWhenComplete) {
  TempCwd cwd;
  WriteFile("sub/r.out", "earlier complete report\n");
  {
    ResultFile file("sub/r.out");
    EXPECT_EQ(file.path(), "sub/r.out");
    // A temporary file of its own beside the report, whatever the report's
    // name, made before anything is written and private while it is written.
    const fs::path temporary = file.write_path();
    EXPECT_EQ(temporary.parent_path(), "sub");
    EXPECT_TRUE(IsTemporaryName(temporary.filename().string())) << temporary;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temporary)));
    EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(WriteText(file.write_path(), "header\n", false).ok());
    ASSERT_TRUE(WriteText(file.write_path(), "section\n", true).ok());
    // Until it is finished, the earlier report stands.
    EXPECT_EQ(ReadFile("sub/r.out"), "earlier complete report\n");
    EXPECT_TRUE(file.Finish(WriteOutcome{}).ok());
  }
  EXPECT_EQ(ReadFile("sub/r.out"), "header\nsection\n");
  EXPECT_EQ(Entries("sub"), 1u);  // no temporary file left
}

TEST(ResultFile, HardLinkedReportIsWrittenInPlace) {
  TempCwd cwd;
  WriteFile("r.out", "an earlier report, longer than the new one\n");
  fs::create_hard_link("r.out", "copy.out");
  {
    // Staged on disk beside the report, as a renamed report is, then copied
    // into it: the earlier report is untouched until the copy.
    ResultFile file("r.out");
    EXPECT_EQ(file.way(), WriteWay::kCopiedInPlace);
    EXPECT_EQ(file.staging(), Staging::kBeside);
    EXPECT_TRUE(IsTemporaryName(file.write_path())) << file.write_path();
    ASSERT_TRUE(WriteText(file.write_path(), "header\n", false).ok());
    ASSERT_TRUE(WriteText(file.write_path(), "section\n", true).ok());
    EXPECT_EQ(ReadFile("r.out"), "an earlier report, longer than the new one\n");
    EXPECT_TRUE(file.Finish(WriteOutcome{}).ok());
  }
  EXPECT_EQ(ReadFile("copy.out"), "header\nsection\n");
  EXPECT_TRUE(fs::equivalent("r.out", "copy.out"));
  EXPECT_EQ(Entries("."), 2u);
}

TEST(ResultFileDeathTest, FinishAndCloseAreCalledOnce) {
  TempCwd cwd;
  EXPECT_DEATH(
      {
        ResultFile file("r.out");
        file.Finish(WriteOutcome{});
        file.Finish(WriteOutcome{});
      },
      "assertion failed: !finished_");
  EXPECT_DEATH(
      {
        CheckedOutput file("c.out", false);
        file.Close();
        file.Close();
      },
      "assertion failed: !closed_");
}

TEST(ResultFile, ResultsWrittenAtOnceNeverShareAFile) {
  TempCwd cwd;
  // Two runs that write the same report at once: each writes its own
  // temporary file, and the report is the one finished last, whole.
  ResultFile first("r.out");
  ASSERT_TRUE(WriteText(first.write_path(), "first\n", false).ok());
  // Making the second one leaves the first one's file alone.
  ResultFile second("r.out");
  ASSERT_NE(first.write_path(), second.write_path());
  EXPECT_EQ(ReadFile(first.write_path()), "first\n");
  ASSERT_TRUE(WriteText(second.write_path(), "second\n", false).ok());
  ASSERT_TRUE(WriteText(first.write_path(), "first again\n", true).ok());
  EXPECT_TRUE(first.Finish(WriteOutcome{}).ok());
  EXPECT_EQ(ReadFile("r.out"), "first\nfirst again\n");
  EXPECT_TRUE(second.Finish(WriteOutcome{}).ok());
  EXPECT_EQ(ReadFile("r.out"), "second\n");
  EXPECT_EQ(Entries("."), 1u);
}

TEST(ResultFile, FailedRewriteLeavesTheEarlierFile) {
  TempCwd cwd;
  WriteFile("r.out", "earlier complete report\n");
  {
    ResultFile file("r.out");
    WriteText(file.write_path(), "half a hea", false);
    const WriteOutcome lost = file.Finish(WriteOutcome{"No space left on device"});
    EXPECT_EQ(lost.error, "No space left on device");
    EXPECT_EQ(lost.failed_path, "r.out");
  }
  EXPECT_EQ(ReadFile("r.out"), "earlier complete report\n");
  EXPECT_EQ(Entries("."), 1u);
  {
    // Left unfinished (the writers' caller ended by an exception): dropped too.
    ResultFile file("r.out");
    WriteText(file.write_path(), "partial", false);
  }
  EXPECT_EQ(ReadFile("r.out"), "earlier complete report\n");
  EXPECT_EQ(Entries("."), 1u);
}

TEST(ResultFile, LinkKeepsPointingAtItsTargetWhichIsReplaced) {
  TempCwd cwd;
  WriteFile("far/target.txt", "old\n");
  chmod("far/target.txt", 0600);
  fs::create_directory("d");
  // A chain of two links, each relative to its own folder; and a link that
  // points nowhere yet.
  fs::create_symlink("../far/target.txt", "far/middle.txt");
  fs::create_symlink("../far/middle.txt", "d/link.out");
  fs::create_symlink("../far/new.txt", "d/dangling.out");
  {
    ResultFile file("d/link.out");
    EXPECT_TRUE(fs::equivalent(fs::path(file.write_path()).parent_path(), "far"));
    ASSERT_TRUE(WriteText(file.write_path(), "new\n", false).ok());
    // Until it is finished, the target keeps its content.
    EXPECT_EQ(ReadFile("far/target.txt"), "old\n");
    EXPECT_TRUE(file.Finish(WriteOutcome{}).ok());
  }
  EXPECT_EQ(fs::read_symlink("d/link.out"), "../far/middle.txt");
  EXPECT_EQ(fs::read_symlink("far/middle.txt"), "../far/target.txt");
  EXPECT_EQ(ReadFile("far/target.txt"), "new\n");
  EXPECT_EQ(fs::status("far/target.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    // A failed rewrite leaves the target as it was, and names it.
    ResultFile file("d/link.out");
    WriteText(file.write_path(), "half", false);
    const WriteOutcome lost = file.Finish(WriteOutcome{"File too large"});
    EXPECT_EQ(lost.error, "File too large");
    EXPECT_TRUE(fs::equivalent(lost.failed_path, "far/target.txt")) << lost.failed_path;
  }
  EXPECT_EQ(ReadFile("far/target.txt"), "new\n");
  {
    ResultFile file("d/dangling.out");
    ASSERT_TRUE(WriteText(file.write_path(), "made\n", false).ok());
    EXPECT_TRUE(file.Finish(WriteOutcome{}).ok());
  }
  EXPECT_TRUE(fs::is_symlink("d/dangling.out"));
  EXPECT_EQ(ReadFile("far/new.txt"), "made\n");
  EXPECT_EQ(Entries("far"), 3u);
  EXPECT_EQ(Entries("d"), 2u);
}

TEST(ResultFile, FailedWriteThroughALinkThatPointsNowhereLeavesNoTarget) {
  // The kernel's create through the link makes the target; when the report
  // then fails, the empty target goes again and the link points nowhere, as
  // it did.
  TempCwd cwd;
  fs::create_directory("far");
  fs::create_symlink("far/new.txt", "dangling.out");
  {
    ResultFile file("dangling.out");
    WriteText(file.write_path(), "half", false);
    EXPECT_EQ(file.Finish(WriteOutcome{"No space left on device"}).error,
              "No space left on device");
  }
  EXPECT_FALSE(FileExists("far/new.txt"));
  EXPECT_TRUE(fs::is_symlink("dangling.out"));
  EXPECT_EQ(Entries("far"), 0u);
}

TEST(ResultFile, WhatIsNotARegularFileIsWrittenInPlace) {
  TempCwd cwd;
  fs::create_symlink("/dev/full", "full.out");
  fs::create_symlink("full.out", "to_full.out");
  for (const char* name : {"full.out", "to_full.out"}) {
    // A link to a device that refuses the writing: the failure is the write's.
    ResultFile file(name);
    EXPECT_EQ(file.write_path(), name);
    const WriteOutcome written = WriteText(file.write_path(), "text\n", false);
    const WriteOutcome lost = file.Finish(written);
    EXPECT_EQ(lost.error, "No space left on device");
    EXPECT_EQ(lost.failed_path, name);
    EXPECT_TRUE(fs::is_symlink(name));
  }
  EXPECT_EQ(Entries("."), 2u);
}

TEST(ResultFile, FailedRenameIsReportedAndDropsTheTemporaryFile) {
  TempCwd cwd;
  ResultFile file("r.out");
  const std::string temporary = file.write_path();
  ASSERT_TRUE(IsTemporaryName(temporary));
  ASSERT_TRUE(WriteText(file.write_path(), "complete\n", false).ok());
  // A folder that takes the report's name meanwhile: a file cannot replace it.
  fs::create_directories("r.out/inside");
  const WriteOutcome lost = file.Finish(WriteOutcome{});
  EXPECT_EQ(lost.error, "Is a directory");
  EXPECT_EQ(lost.failed_path, "r.out");
  EXPECT_FALSE(FileExists(temporary));
  EXPECT_TRUE(fs::is_directory("r.out/inside"));
}

TEST(ResultFile, FolderOrMissingFolderFailsTheWriting) {
  TempCwd cwd;
  fs::create_directory("r.out");  // not a regular file: written in place, cannot be opened
  {
    ResultFile file("r.out");
    EXPECT_EQ(file.Finish(WriteText(file.write_path(), "x", false)).error, "Is a directory");
  }
  {
    ResultFile file("missing/r.out");
    EXPECT_EQ(file.Finish(WriteText(file.write_path(), "x", false)).error,
              "No such file or directory");
  }
  EXPECT_EQ(Entries("."), 1u);
}

TEST(ResultFile, ReportInAReadOnlyFolderIsWrittenInPlace) {
  KVX_SKIP_AS_ROOT();
  TempCwd cwd;
  WriteFile("ro/target.txt", "old\n");
  fs::create_symlink("ro/target.txt", "link.out");
  {
    // No file can be made beside the target: the link is written through.
    const ReadOnlyFolder read_only("ro");
    ResultFile file("link.out");
    EXPECT_EQ(file.write_path(), "link.out");
    ASSERT_TRUE(WriteText(file.write_path(), "new\n", false).ok());
    EXPECT_TRUE(file.Finish(WriteOutcome{}).ok());
  }
  EXPECT_EQ(ReadFile("ro/target.txt"), "new\n");
  EXPECT_TRUE(fs::is_symlink("link.out"));
  // So is a report there that is not a link, as a plain program writes it;
  // a failed write leaves it as it was. A new report there is lost.
  const auto write = [](const char* path, const WriteOutcome& outcome) {
    ResultFile file(path);
    WriteText(file.write_path(), "again\n", false);
    return file.Finish(outcome);
  };
  {
    const ReadOnlyFolder read_only("ro");
    const WriteOutcome written = write("ro/target.txt", WriteOutcome{});
    const WriteOutcome failed = write("ro/target.txt", WriteOutcome{"File too large"});
    const WriteOutcome lost = write("ro/new.txt", WriteOutcome{});
    EXPECT_TRUE(written.ok()) << written.error;
    EXPECT_EQ(failed.error, "File too large");
    EXPECT_EQ(lost.error, "Permission denied");
  }
  EXPECT_EQ(ReadFile("ro/target.txt"), "again\n");
  EXPECT_FALSE(FileExists("ro/new.txt"));
  EXPECT_EQ(Entries("ro"), 1u);
}

TEST(AppendWholeText, AppendsOrNamesTheReason) {
  TempCwd cwd;
  EXPECT_TRUE(AppendWholeText("table.xls", "one\n").ok());
  EXPECT_TRUE(AppendWholeText("table.xls", "two\n").ok());
  EXPECT_EQ(ReadFile("table.xls"), "one\ntwo\n");
  fs::create_symlink("/dev/full", "full.xls");
  fs::create_directory("folder.xls");
  EXPECT_EQ(AppendWholeText("full.xls", "line\n").error, "No space left on device");
  EXPECT_EQ(AppendWholeText("folder.xls", "line\n").error, "Is a directory");
  EXPECT_EQ(AppendWholeText("missing/table.xls", "line\n").error, "No such file or directory");
}

TEST(AppendWholeText, LineAfterAPieceOfAKilledRunStartsALineOfItsOwn) {
  TempCwd cwd;
  WriteFile("table.xls", "whole\npie");
  EXPECT_TRUE(AppendWholeText("table.xls", "line\n").ok());
  EXPECT_EQ(ReadFile("table.xls"), "whole\npie\nline\n");
}

TEST(AppendWholeText, TableThatMayOnlyBeWrittenTakesItsLineReadOnly) {
  // A table its owner may write but not read (0222) cannot be looked at for
  // a piece of a killed run; the line is appended all the same. Root reads
  // every file, so this runs as another user.
  KVX_SKIP_AS_ROOT();
  TempCwd cwd;
  WriteFile("table.xls", "one\n");
  chmod("table.xls", 0222);
  EXPECT_TRUE(AppendWholeText("table.xls", "two\n").ok());
  chmod("table.xls", 0644);
  EXPECT_EQ(ReadFile("table.xls"), "one\ntwo\n");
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
  KVX_SKIP_AS_ROOT();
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

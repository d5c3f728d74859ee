// Writing result files so that a failure is never silent, a report is always
// whole, and a report is written wherever, and only wherever, a plain program
// of the same user could write it.
//
// The report writers (reports.h) write by path, each through a CheckedOutput
// that streams into the file and tells the first step that failed. The path
// they are given comes from a ResultFile, which holds the one descriptor that
// every byte of the report goes through: a staging file that is renamed over
// the report or copied into it once complete, or, for what is not a regular
// file, the report itself. The table at the head of resultfile.cpp says which
// way each report is written. A failed write therefore leaves an earlier
// report as it was, and runs at once in one folder never write or remove each
// other's files. A report (or a link's target) that the kernel does not let
// its writer open as a plain program opens it is refused with the system's
// reason and left untouched.
//
// The accumulation table grows by AppendWholeText, one whole line per run or
// none. MakeWritableFolder checks the results folder before the analysis.
//
// A file that is written in place, and the accumulation table, are locked
// while their bytes go in, one file at a time. A lock that another process
// holds is waited for while that process keeps changing the file (runs of
// one batch copying into it in turn), with a word on the console after about
// a second and again about once a minute; a holder that changes nothing for
// kLockWaitSeconds makes the run give that file up as lost.
//
// The staging files and probes have temporary names, and those that killed
// runs left behind are swept (temporary_files.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>

#include "write_outcome.h"

class DescriptorBuffer;

// A file open for writing (appending when `append`, else created or emptied)
// whose writers stream straight into it. The write path of a live ResultFile
// is not opened again: the stream goes into that ResultFile's descriptor. A
// file that cannot be opened leaves the stream failed, so that writing to it
// does nothing; Close tells the first step that failed.
class CheckedOutput {
 public:
  CheckedOutput(const std::string& path, bool append);
  ~CheckedOutput();
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;

  std::ostream& stream() { return out_; }

  // Flushes and closes the file (a ResultFile's descriptor is only flushed):
  // ok when it was opened, written and closed without error, else the
  // system's error text of the step that failed. KVX_ASSERT: called once.
  WriteOutcome Close();

 private:
  int fd_ = -1;
  bool owned_ = false;  // opened here, so closed here
  bool closed_ = false;
  WriteOutcome opened_;
  std::unique_ptr<DescriptorBuffer> buffer_;  // over fd_, in blocks of 64 KiB
  std::ostream out_;
};

// Opens `path` (appending when `append`, else creating or emptying it),
// writes `text` and closes the file, checking each step. Never throws for a
// file problem.
WriteOutcome WriteText(const std::string& path, const std::string& text, bool append);

// Appends `text` to the file at `path` (created when missing, as a plain
// program creates it) as one piece, under an exclusive advisory lock (flock)
// on the file so that runs at once append one after the other; a lock held by
// another process is waited for until the table has not changed for
// kLockWaitSeconds, and then the table is left untouched and the failure says
// so. When the file does not end in a line end (a run was killed while
// appending), a line end goes first, so that `text` starts a line of its own.
// When a write fails, what this call wrote is cut off again, but only while
// the lock is held and the file still ends where this call's write ended;
// where no lock can be taken nothing is cut.
// Returns the system's error text of the step that failed.
WriteOutcome AppendWholeText(const std::string& path, const std::string& text);

// The ways a ResultFile writes its file; the table at the head of
// resultfile.cpp tells when each is chosen.
enum class WriteWay {
  kRenamed,          // staged beside the file, renamed over it
  kCopiedInPlace,    // staged, then copied into the file the kernel opened
  kStreamedInPlace,  // written straight into what the kernel opened (a device, a FIFO)
  kRefused,          // not written: the reason is told at Finish
};

// Where the bytes of a renamed or copied file wait until it is complete.
enum class Staging {
  kNone,             // streamed in place or refused
  kBeside,           // a temporary file beside the file (or beside a link's target)
  kTemporaryFolder,  // an unnamed file in $TMPDIR, else /tmp
  kMemory,           // an anonymous file in memory, of a bounded size
};

// What came of one try: making a staging file in a place, or a step at Finish.
enum class Attempt {
  kUntried,
  kDone,       // made, or done
  kNoNewFile,  // the place takes no new file from this user (EACCES, EPERM, EROFS)
  kFailed,     // any other failure: a full disk, no inode left, ENOSYS...
};

// The fact that ChooseWriteWay gets when no staging file could be made beside
// the file, its creation having failed with errno `error`: kNoNewFile for
// EACCES, EPERM and EROFS (the folder takes no new file from this user, while
// a file in it may still be written), kFailed for any other error (a full
// disk, a quota, every name taken, too many open files).
Attempt AttemptAfter(int error);

// What the constructor of a ResultFile learns of the file it is to write, and
// what Finish learns on the way (attributes, rename), in the order asked.
struct WriteFacts {
  bool exists = false;         // lstat found a name at the path
  bool opened = false;         // the kernel opened what stands there for writing
  bool regular = false;        // what it opened is a regular file
  bool resolved = true;        // a link chain ends within 40 links (a plain file: true)
  bool folder_opened = false;  // the folder of the file (of the link chain's end) opens
  bool single_link = false;    // the opened file has one hard link
  bool names_opened = false;   // the name in that folder still leads to the opened file
  Attempt beside = Attempt::kUntried;
  Attempt temporary_folder = Attempt::kUntried;
  Attempt memory = Attempt::kUntried;
  Attempt attributes = Attempt::kUntried;  // Finish: the new file took the old one's owner, mode...
  Attempt rename = Attempt::kUntried;      // Finish: the rename over the file
  bool rename_busy =
      false;  // the rename failed with EBUSY or EXDEV (a mount point, another file system)
};

// The step of the facts that decided a refusal.
enum class Refusal { kNone, kOpen, kFolder, kBeside, kStaging };

// The way to write a file, or the next thing to try before it can be told.
struct WriteChoice {
  WriteWay way = WriteWay::kRefused;
  Staging staging = Staging::kNone;   // where the bytes go
  Staging try_next = Staging::kNone;  // a staging place to try first; kNone: the choice is made
  Refusal refusal = Refusal::kNone;   // for kRefused: the step whose reason is told
  // Whether a failure names the file that is replaced (a link's target) and
  // not the path the writers were given.
  bool names_target = false;
  // Finish: the step to take next, when the way depends on it.
  bool take_attributes = false;
  bool try_rename = false;
};

// Chooses how a file is written from what is known of it, without side
// effects: the one place where the ways of the table at the head of
// resultfile.cpp are decided. A choice with `try_next` set asks for the
// attempt at that place, whose outcome goes into the facts before it is asked
// again; so do `take_attributes` and `try_rename` at Finish.
WriteChoice ChooseWriteWay(const WriteFacts& facts);

// A result file that replaces an earlier one only when it is complete, and
// only where its writer could write that file. Its writers write write_path():
// a staging file of its own, or, for what is not a regular file (a device such
// as /dev/null, a FIFO), `path` itself through the descriptor that the kernel
// granted; an empty path when the file cannot be written at all (the kernel
// refuses to open it for writing, or no file can be made for a new report),
// so that the writers' opens fail and Finish gives the reason. The table at
// the head of resultfile.cpp tells which way a file is written and when. When
// `path` is a symbolic link that the kernel lets this user follow and write
// through, the link's target is replaced and the link keeps pointing where it
// did (a link that points nowhere creates its target, where the kernel's own
// create through the link succeeds).
class ResultFile {
 public:
  explicit ResultFile(std::string path);
  ~ResultFile();  // drops a staging file that Finish did not put in place
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& write_path() const { return write_path_; }
  // How the file is written, as chosen so far (Finish may still turn a
  // rename into a copy in place).
  WriteWay way() const { return choice_.way; }
  Staging staging() const { return choice_.staging; }

  // Ends the writing. When `written` is ok, makes the system store the staged
  // bytes (errors of earlier writes that a file system defers to the flush
  // come out here), then renames the staging file over the file it replaces
  // with that file's owner, group, mode, ACL and extended attributes, or
  // copies it into that file under its lock (into the file that has the
  // name by then, where another run renamed its own over it), after
  // reserving the space it needs there; and returns the outcome. Otherwise drops the staging file,
  // so that an earlier file stays as it was, and returns `written`. A failure
  // names the path whose step failed (failed_path): the replaced file, or
  // `path`; a copy that failed after it changed the earlier file says so in
  // its error ("; the earlier file is now incomplete"). KVX_ASSERT: called
  // once.
  WriteOutcome Finish(const WriteOutcome& written);

 private:
  void MakeStaging(Staging place);
  WriteOutcome PutInPlace();
  WriteOutcome Rename();
  // The copy into the file in place (copy_in_place.h), under its lock, into
  // the file that has the name by then.
  WriteOutcome CopyInPlace();
  void DropCreatedTarget();
  void Release();
  const std::string& NamedPath() const { return choice_.names_target ? target_ : path_; }

  std::string path_;
  std::string
      target_;  // the file that is replaced: path_, or a link chain's end; empty when it has none
  std::string target_name_;   // target_'s name in folder_fd_
  std::string write_path_;    // the staging file's path, path_, or empty when refused
  std::string staging_name_;  // the staging file's name in folder_fd_; empty when it has none
  WriteFacts facts_;
  WriteChoice choice_;
  int folder_fd_ = -1;   // the folder of target_ and of a staging file beside it
  int staging_fd_ = -1;  // the staging file (locked when it has a name); -1 when there is none
  int opened_fd_ = -1;   // the existing file as the kernel opened it for writing
  bool created_target_ = false;  // a link's missing target, created here
  bool finished_ = false;
  WriteOutcome open_failed_;     // why the kernel did not open the existing file
  WriteOutcome folder_failed_;   // why the folder of a new file did not open
  WriteOutcome beside_failed_;   // why no staging file could be made beside the file
  WriteOutcome staging_failed_;  // why the first other staging place that was tried failed
};

// Creates `folder` (one level) when it does not exist and checks that a file
// can be created and written in it: a probe file, created exclusively under a
// name of its own, gets one byte, then is removed. Returns the system's error
// text of the step that failed: the folder cannot be made, no file can be
// created in it (a plain file of that name gives "Not a directory"), or the
// byte cannot be written (a full disk).
WriteOutcome MakeWritableFolder(const std::string& folder);

// Writing result files so that a failure is never silent, a report is always
// whole, and a report is replaced only where its writer could write it.
//
// The report writers (reports.h) write by path, each through a CheckedOutput
// that streams into the file and tells the first step that failed. The path
// they are given comes from a ResultFile, which holds the one descriptor that
// every byte of the report goes through:
// - usually a temporary file of its own beside the report, created
//   exclusively and locked, which replaces the report by rename only once it
//   is complete, with the owner, group and permission bits of the file it
//   replaces. A failed write therefore never leaves a truncated report, and
//   runs at once in one folder never write or remove each other's files;
// - the report itself, as the kernel opened it for writing, where a rename
//   could not keep what an ordinary write keeps: a second hard link, an owner
//   or mode that the new file cannot be given, a file that is not a regular
//   file or a mount point of its own.
// A report (or a link's target) that the kernel does not let its writer open
// for writing is refused with the system's reason and left untouched.
//
// The accumulation table grows by AppendWholeText, one whole line per run or
// none. MakeWritableFolder checks the results folder before the analysis.
//
// Temporary files and probes are named ".kvx-tmp-" and twelve random letters
// or digits. A regular file of that name that belongs to the user who runs the
// engine and that no live run holds locked was left by a run that was killed;
// it is removed the first time this process makes a file in that folder.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

class DescriptorBuffer;

// The outcome of writing one file: `error` is empty when the file was opened,
// written and closed without error, else the system's error text (such as
// "No space left on device").
struct WriteOutcome {
  std::string error;
  // The path whose step failed, when ResultFile::Finish reports the failure:
  // the file's own path, or a symbolic link's resolved target. Empty
  // otherwise; the caller then names the file it wrote.
  std::string failed_path = {};
  bool ok() const { return error.empty(); }
};

// The first failure of two steps that write one file: `first` when it failed,
// else `second`.
inline WriteOutcome FirstFailure(const WriteOutcome& first, const WriteOutcome& second) {
  return first.ok() ? second : first;
}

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

// Appends `text` to the file at `path` (created when missing, with the mode
// 0666 less the umask) as one piece, under an exclusive advisory lock (flock)
// on the file so that runs at once append one after the other. When the file
// does not end in a line end (a run was killed while appending), a line end
// goes first, so that `text` starts a line of its own. When a write fails,
// what this call wrote is cut off again, but only while the lock is held and
// the file still ends where this call's write ended; where no lock can be
// taken nothing is cut. Returns the system's error text of the step that
// failed.
WriteOutcome AppendWholeText(const std::string& path, const std::string& text);

// A result file that replaces an earlier one only when it is complete, and
// only where its writer could write that file. Its writers write write_path():
// - a temporary file of its own (mode 0600 while it is written) beside the
//   file that the result replaces: the file at `path`, or,
//   when `path` is a symbolic link that the kernel lets this user follow and
//   write through, the link's target (a link that points nowhere creates its
//   target, where the kernel's own create through the link succeeds), so that
//   the link keeps pointing where it did;
// - `path` itself, written in place (emptied, then written) through the
//   descriptor that the kernel granted, when a rename could not keep what an
//   ordinary write keeps: the file is not a regular file (a device such as
//   /dev/null), has a second hard link, or has an owner, group or permission
//   bits that the new file cannot be given; when `path` is a link whose
//   target's folder takes no new file; and, at Finish, when the rename is
//   refused because the file is a mount point (EBUSY) or on another file
//   system (EXDEV), the complete temporary file is copied into it;
// - an empty path when the file cannot be written at all: the kernel refuses
//   to open it for writing (a read-only report, a link that may not be
//   followed) or no temporary file can be created beside a file that is not
//   a link. The writers' opens fail and Finish gives the reason.
// The temporary file is locked from its creation until Finish or the
// destructor has put it in place or removed it; a file written in place is
// locked while it is written.
class ResultFile {
 public:
  explicit ResultFile(std::string path);
  ~ResultFile();  // removes a temporary file that Finish did not put in place
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& write_path() const { return write_path_; }

  // Ends the writing. When `written` is ok, gives the temporary file the
  // permission bits of the file it replaces (a new file 0666 less the umask,
  // where the file system keeps modes), renames it over that file and
  // returns the outcome; otherwise
  // removes it, so that an earlier file stays as it was, and returns
  // `written`. A failure names the path whose step failed (failed_path): the
  // replaced file, or `path` for a file written in place or refused.
  // KVX_ASSERT: called once.
  WriteOutcome Finish(const WriteOutcome& written);

 private:
  void Refuse(const WriteOutcome& why);
  void WriteInPlace();
  void Release();
  WriteOutcome CopyInPlace();
  WriteOutcome CloseGranted();

  std::string path_;
  std::string target_;       // the file that is replaced: path_, or a link's target
  std::string write_path_;   // the temporary file, path_ in place, empty when refused
  std::string target_name_;  // target_'s name in folder_fd_
  std::string temporary_name_;
  int folder_fd_ = -1;     // the folder of target_ and of the temporary file
  int temporary_fd_ = -1;  // the temporary file, locked; -1 when there is none
  int granted_fd_ = -1;    // the existing file as the kernel opened it for writing
  mode_t mode_ = 0;        // the permission bits of the file that is replaced
  bool in_place_ = false;
  bool new_file_ = false;        // nothing stood at target_: it gets a new file's mode
  bool created_target_ = false;  // a link's missing target, created here
  bool finished_ = false;
  WriteOutcome refused_;  // why the file cannot be written at all
};

// Creates `folder` (one level) when it does not exist and checks that a file
// can be created and written in it: a probe file, created exclusively under a
// name of its own, gets one byte, then is removed. Returns the system's error
// text of the step that failed: the folder cannot be made, no file can be
// created in it (a plain file of that name gives "Not a directory"), or the
// byte cannot be written (a full disk).
WriteOutcome MakeWritableFolder(const std::string& folder);

// Test seam: the source of the twelve random letters or digits of each
// temporary file's name. An empty function restores the random source.
void SetTemporaryNameSource(std::function<std::string()> source);

// Writing result files so that a failure is never silent and a report is
// always whole.
//
// The report writers (reports.h) write by path, each through a CheckedOutput
// that streams into the file and tells the first step that failed. The path
// they are given comes from a ResultFile: a temporary file of its own beside
// the report, created exclusively and locked, which replaces the report by
// rename only once it is complete. A failed write therefore never leaves a
// truncated report, and runs at once in one folder never write or remove each
// other's files. The accumulation table grows by AppendWholeText, one whole
// line per run or none. MakeWritableFolder checks the results folder before
// the analysis.
//
// Temporary files and probes are named ".kvx-" and six random letters or
// digits. A file of that name that no live run holds locked is left over by a
// run that was killed; it is removed before the next one is created there.
#pragma once

#include <fstream>
#include <ostream>
#include <string>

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

// A file opened for writing (appending when `append`, else created or
// emptied) whose writers stream straight into it, so that a large report is
// never held in memory. A file that cannot be opened leaves the stream failed,
// so that writing to it does nothing; Close tells the first step that failed.
class CheckedOutput {
 public:
  CheckedOutput(const std::string& path, bool append);
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;

  std::ostream& stream() { return out_; }

  // Flushes and closes the file: ok when it was opened, written and closed
  // without error, else the system's error text of the step that failed.
  // Call it once.
  WriteOutcome Close();

 private:
  std::ofstream out_;
  WriteOutcome opened_;
};

// Opens `path` (appending when `append`, else creating or emptying it),
// writes `text` and closes the file, checking each step. Never throws for a
// file problem.
WriteOutcome WriteText(const std::string& path, const std::string& text, bool append);

// Appends `text` to the file at `path` (created when missing, with the mode
// 0666 less the umask) as one piece: under an exclusive advisory lock (flock)
// on the file, so that runs at once append one after the other, and every
// byte or none, the file being cut back to its size before when a write
// fails. Returns the system's error text of the step that failed.
WriteOutcome AppendWholeText(const std::string& path, const std::string& text);

// A result file that replaces an earlier one only when it is complete. Its
// writers write write_path():
// - a temporary file of its own (mode 0600 while it is written) beside the
//   file that the result replaces: the file at `path`, or, when `path` is a
//   symbolic link, the end of its chain of links (a link that points nowhere
//   names a new file there), so that the link keeps pointing where it did;
// - the file itself, written in place, when it exists and is not a regular
//   file (a device such as /dev/null, also reached through a link), and when
//   `path` is a link and no file can be created beside its target;
// - an empty path when no temporary file can be created beside a file that is
//   not a link: the writers' opens fail and Finish gives the reason.
// The temporary file is locked from its creation until Finish or the
// destructor has put it in place or removed it.
class ResultFile {
 public:
  explicit ResultFile(std::string path);
  ~ResultFile();  // removes a temporary file that Finish did not put in place
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& write_path() const { return write_path_; }

  // Ends the writing. When `written` is ok, gives the temporary file the
  // permission bits of the file it replaces (for a new file 0666 less the
  // umask), renames it over that file and returns the outcome; otherwise
  // removes it, so that an earlier file stays as it was, and returns
  // `written`. A failure names the path whose step failed (failed_path): the
  // replaced file, or `path` for a file written in place. Call it once.
  WriteOutcome Finish(const WriteOutcome& written);

 private:
  std::string path_;
  std::string target_;      // the file that the temporary file replaces
  std::string write_path_;  // the temporary file, or path_ when written in place
  int fd_ = -1;             // the temporary file, locked; -1 when there is none
  WriteOutcome created_;    // why no temporary file could be created
};

// Creates `folder` (one level) when it does not exist and checks that a file
// can be created and written in it: a probe file, created exclusively under a
// name of its own, gets one byte, then is removed. Returns the system's error
// text of the step that failed: the folder cannot be made, no file can be
// created in it (a plain file of that name gives "Not a directory"), or the
// byte cannot be written (a full disk).
WriteOutcome MakeWritableFolder(const std::string& folder);

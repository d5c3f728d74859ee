// Writing result files so that a failure is never silent.
//
// WriteText writes a whole text to a file and tells whether the file was
// opened, written and closed without error, with the system's error text when
// it was not. ResultFile lets the writers of one report fill a temporary file
// beside it that replaces the report only once it is complete, so that a
// failed write never leaves a truncated report where a complete one stood.
// MakeWritableFolder makes sure that files can be created in a folder.
#pragma once

#include <fstream>
#include <ostream>
#include <string>

// The outcome of writing one file: `error` is empty when the file was opened,
// written and closed without error, else the system's error text (such as
// "No space left on device").
struct WriteOutcome {
  std::string error;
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

// A result file that replaces an earlier one only when it is complete. Its
// writers write writePath(): a temporary file beside the file (the file's
// path followed by ".tmp", removed first if it is left over), or the file
// itself when it exists and is not a regular file (a symbolic link, a device),
// which is written in place so that a link keeps pointing where it did.
class ResultFile {
 public:
  explicit ResultFile(std::string path);
  ~ResultFile();  // removes a temporary file that Finish did not put in place
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& writePath() const { return write_path_; }

  // Ends the writing. When `written` is ok, renames the temporary file over
  // the file and returns the outcome of the rename; otherwise removes the
  // temporary file, so that an earlier file stays as it was, and returns
  // `written`. Call it once.
  WriteOutcome Finish(const WriteOutcome& written);

 private:
  std::string path_;
  std::string write_path_;
  bool pending_ = false;  // a temporary file may exist and is not in place yet
};

// Creates `folder` (one level) when it does not exist and checks that a file
// can be created in it, with a probe file that is removed again. Returns the
// system's error text of the step that failed: the folder cannot be made, or
// no file can be created in it (a plain file of that name gives "Not a
// directory").
WriteOutcome MakeWritableFolder(const std::string& folder);

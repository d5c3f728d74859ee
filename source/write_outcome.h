// The outcome of writing one result file, which every writer of one returns:
// the report writers (reports.h), the result files (resultfile.h) and the
// units they are built from. Never an exception: a file problem is told by
// the system's error text of the step that failed.
#pragma once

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

// Text helpers and log files shared by the whole engine.
//
// errormsg is the only writer of the log files (kErrorLog and the others
// below, all in the working directory) and the one way in which a numerical or
// user-model error ends the process. Callers warn and fail through the small
// helpers over it (ShowAndLog, AppendToLog, FatalError, LogFatalError,
// QuennetFatalError). NtoS, get_words and trim_left turn numbers into text and
// split data lines; IsFolder and CouldNotOpenText serve the two file readers.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

// Writes `message` and a line end to `logfile` (appending when `append`, else
// emptying it first) and flushes; a log that cannot be opened is skipped
// silently. With `fatal` the process then ends with status `code`, except that
// a status the shell would read as success (0 or a multiple of 256) becomes 1:
// a fatal error must never look like a completed run. Prints nothing itself.
void errormsg(int code, const std::string& logfile, const std::string& message, bool append,
              bool fatal);

// Status with which a fatal errormsg(code, ...) ends the process.
int fatal_exit_status(int code);

// The log files. kErrorLog holds the last fatal error alone; the others keep
// growing over runs.
inline constexpr char kErrorLog[] = "Dalvex_ERROR.log";
inline constexpr char kWarningLog[] = "Dalvex_WARNING.log";
inline constexpr char kDataWarningLog[] = "Dalvex_Data_WARNING.log";
inline constexpr char kOdWarningLog[] = "Dalvex_odWARNING.log";
inline constexpr char kRndWarningLog[] = "Dalvex_rndWARNING.log";
inline constexpr char kQuennetLog[] = "Quennet.err";  // fatal errors of the incomplete beta

// Appends `message` to the warning log `log`; prints nothing.
void AppendToLog(const std::string& log, const std::string& message);

// Prints `message` and a line end on standard output (flushed), then appends
// `message` to the warning log `log`.
void ShowAndLog(const std::string& log, const std::string& message);

// Rewrites kErrorLog with `message` and ends the process with `status` as a
// fatal errormsg does; prints nothing, for callers that show a console line of
// their own (or none).
[[noreturn]] void LogFatalError(int status, const std::string& message);

// Prints `message` and a line end on standard output (flushed), then
// LogFatalError(status, message).
[[noreturn]] void FatalError(int status, const std::string& message);

// Appends `message` to kQuennetLog and ends the process with `status` as a
// fatal errormsg does; prints nothing.
[[noreturn]] void QuennetFatalError(int status, const std::string& message);

// Test and fuzzing seam: when set, a fatal errormsg calls this hook (after
// writing the log) instead of ending the process; the hook must not return
// (it throws). The program itself never sets it.
using ErrormsgFatalHook = void (*)(int status, const std::string& message);
extern ErrormsgFatalHook errormsg_fatal_hook;

// A number as text in the default stream format: doubles in general notation
// with six significant digits (0.05, 1e-06, 1.23457e+06), integers in plain
// decimal.
template <typename T>
std::string NtoS(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Writes `value` to `out` exactly as `out << value` does. A stream in fixed
// notation with no width, no showpos, showpoint or uppercase flag and the
// classic locale gets the digits from std::to_chars, which gives those of the
// stream's printf conversion ("%.*f") several times faster; any other stream
// state goes through the stream itself.
void PutDouble(std::ostream& out, double value);

// Writes every value of `values` as PutDouble does, each followed by
// `separator`; a stream in the plain fixed state gets them a buffer at a time.
void PutDoubles(std::ostream& out, const std::vector<double>& values, char separator);

// The words of `line`: maximal runs of bytes that are none of tab, line feed,
// carriage return, space, comma and semicolon. Never returns an empty word.
std::vector<std::string> get_words(const std::string& line);

// Removes from the front of `s` every character that occurs in `chars`.
void trim_left(std::string& s, const std::string& chars);

// Prefix conversion of a word into a number, as the readers and the command
// line use it: leading white space is skipped, an optional sign accepted, and
// the longest leading decimal number is taken (whole numbers stop at the first
// non-digit); trailing characters are ignored and a text without a number
// gives 0. Never fails.
double prefix_double(const std::string& text);
int prefix_int(const std::string& text);

// Whether `name`, a path as a reader opens it, is a folder (through links);
// false when it names nothing or cannot be looked at. A folder opens as an
// input stream on Linux and then reads as an empty file, so the data and
// user-model readers ask first and refuse it as a file they cannot open.
bool IsFolder(const std::string& name);

// The readers' text for a file they cannot open: "Could not open file: " +
// `shown`, followed by ": it is a folder" when `folder`.
std::string CouldNotOpenText(const std::string& shown, bool folder);

// The blank set that the engine trims from file names.
inline const std::string kBlankChars = " \f\n\r\t\v";

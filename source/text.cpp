// Text helpers and the log-file writer.
#include "text.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <system_error>

// Stays null unless a test or fuzzer sets it; errormsg calls it only on the fatal path, after the
// log line is written.
ErrormsgFatalHook errormsg_fatal_hook = nullptr;

// `code % 256 == 0` catches 0, 256, 512 and also -256, which all become 1; any other code passes
// unchanged, e.g. 3 stays 3.
int fatal_exit_status(int code) { return code % 256 == 0 ? 1 : code; }

void errormsg(int code, const std::string& logfile, const std::string& message, bool append,
              bool fatal) {
  {
    // The inner block closes the log before std::exit, which does not run the destructors of local
    // objects, so the message reaches the file.
    std::ofstream log(logfile,
                      append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
    if (log) {
      log << message << '\n';
      log.flush();
    }
  }
  if (!fatal) return;
  const int status = fatal_exit_status(code);
  // The hook gets the adjusted status, e.g. 1 for a code of 256, not the raw code.
  if (errormsg_fatal_hook != nullptr) errormsg_fatal_hook(status, message);
  std::cout.flush();
  std::exit(status);
}

namespace {

// Lets the fatal helpers be [[noreturn]]: the compiler cannot see that a fatal errormsg never
// returns.
[[noreturn]] void EndWithLog(int status, const std::string& log, const std::string& message,
                             bool append) {
  errormsg(status, log, message, append, true);
  std::abort();  // not reached: a fatal errormsg does not return
}

}  // namespace

void AppendToLog(const std::string& log, const std::string& message) {
  errormsg(0, log, message, true, false);
}

void ShowAndLog(const std::string& log, const std::string& message) {
  std::cout << message << std::endl;
  AppendToLog(log, message);
}

void LogFatalError(int status, const std::string& message) {
  // append is false here, so kErrorLog keeps only this message; QuennetFatalError appends instead.
  EndWithLog(status, kErrorLog, message, false);
}

void FatalError(int status, const std::string& message) {
  std::cout << message << std::endl;
  LogFatalError(status, message);
}

void QuennetFatalError(int status, const std::string& message) {
  EndWithLog(status, kQuennetLog, message, true);
}

namespace {

// True when `out` writes a double exactly as std::to_chars does in fixed
// notation at the stream's precision: fixed notation with no flag that
// changes the text, no width, and the classic locale.
bool PlainFixed(std::ostream& out) {
  // Any flag, width or locale that changes the stream's text sends the value through `out <<`, so
  // both paths print the same text.
  const std::ios::fmtflags flags = out.flags();
  return (flags & std::ios::floatfield) == std::ios::fixed &&
         (flags & (std::ios::showpos | std::ios::showpoint | std::ios::uppercase)) == 0 &&
         out.width() == 0 && out.precision() >= 0 && out.getloc() == std::locale::classic();
}

// 512 bytes leave room for 309 integer digits, a sign and a point, i.e. about 200 digits of
// precision. A larger precision makes to_chars fail, and the callers then fall back to the stream.
constexpr std::size_t kDoubleText = 512;  // the largest double has 309 digits before the point

}  // namespace

void PutDouble(std::ostream& out, double value) {
  if (PlainFixed(out)) {
    char text[kDoubleText];
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                      static_cast<int>(out.precision()));
    if (error == std::errc()) {
      out.write(text, end - text);
      return;
    }
  }
  out << value;
}

void PutDoubles(std::ostream& out, const std::vector<double>& values, char separator) {
  if (!PlainFixed(out)) {
    for (const double x : values) {
      out << x;
      out << separator;
    }
    return;
  }
  // The texts are gathered in a buffer and written a buffer at a time.
  const int precision = static_cast<int>(out.precision());
  constexpr std::size_t kBuffer = 1 << 16;
  char buffer[kBuffer];
  std::size_t used = 0;
  for (const double x : values) {
    // Flushing when fewer than kDoubleText + 1 bytes remain guarantees that one value of up to 512
    // characters and its separator always fit.
    if (kBuffer - used < kDoubleText + 1) {
      out.write(buffer, static_cast<std::streamsize>(used));
      used = 0;
    }
    // The window is capped at kDoubleText, so a failure here means the value's text is too long,
    // not that the buffer is full. The buffer is flushed first so the stream's text lands in
    // order.
    const auto [end, error] = std::to_chars(buffer + used, buffer + used + kDoubleText, x,
                                            std::chars_format::fixed, precision);
    if (error == std::errc()) {
      used = end - buffer;
    } else {
      out.write(buffer, static_cast<std::streamsize>(used));
      used = 0;
      out << x;
    }
    // After the stream fallback `used` is 0, so the separator opens the fresh buffer.
    buffer[used++] = separator;
  }
  out.write(buffer, static_cast<std::streamsize>(used));
}

// Runs of separators yield no empty words: "a,,b ;c" gives a, b, c.
std::vector<std::string> get_words(const std::string& line) {
  std::vector<std::string> words;
  std::string current;
  for (char ch : line) {
    const bool separator =
        ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ' || ch == ',' || ch == ';';
    if (separator) {
      if (!current.empty()) {
        words.push_back(current);
        current.clear();
      }
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

void trim_left(std::string& s, const std::string& chars) {
  const auto first = s.find_first_not_of(chars);
  // A string made only of `chars` has no first kept character, so it becomes empty.
  if (first == std::string::npos)
    s.clear();
  else
    s.erase(0, first);
}

double prefix_double(const std::string& text) {
  double value = 0.0;
  std::istringstream in(text);
  in >> value;  // a failed conversion stores 0; an out-of-range one the nearest limit
  return value;
}

int prefix_int(const std::string& text) {
  int value = 0;
  std::istringstream in(text);
  in >> value;
  return value;
}

bool IsFolder(const std::string& name) {
  std::error_code ec;
  // The error_code overload never throws; a path that cannot be examined reads as not a folder.
  return std::filesystem::is_directory(name, ec);
}

std::string CouldNotOpenText(const std::string& shown, bool folder) {
  return "Could not open file: " + shown + (folder ? ": it is a folder" : "");
}

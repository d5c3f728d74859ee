// Checked writing of result files, replacement by rename and the check of the
// results folder.
#include "resultfile.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace {

// The system's text for errno `code`, or `fallback` when the failing step
// left no error number.
WriteOutcome Failure(int code, const char* fallback) {
  return WriteOutcome{code != 0 ? std::generic_category().message(code) : std::string(fallback)};
}

}  // namespace

CheckedOutput::CheckedOutput(const std::string& path, bool append) {
  // errno is read right after each step, before anything else can change it.
  errno = 0;
  out_.open(path, append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
  if (!out_.is_open()) {
    opened_ = Failure(errno, "the file cannot be opened");
    out_.setstate(std::ios::badbit);
  }
  errno = 0;
}

WriteOutcome CheckedOutput::Close() {
  if (!opened_.ok()) return opened_;
  // A failed write leaves the stream failed and makes no further system call,
  // so errno still holds the reason of that write.
  if (out_.good()) out_.flush();
  if (!out_) return Failure(errno, "the file cannot be written");
  errno = 0;
  out_.close();
  if (out_.fail()) return Failure(errno, "the file cannot be closed");
  return {};
}

WriteOutcome WriteText(const std::string& path, const std::string& text, bool append) {
  CheckedOutput file(path, append);
  file.stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  return file.Close();
}

ResultFile::ResultFile(std::string path) : path_(std::move(path)) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path_, ec);
  const bool in_place =
      std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
  if (in_place) {
    write_path_ = path_;
    return;
  }
  write_path_ = path_ + ".tmp";
  std::filesystem::remove(write_path_, ec);  // a file left over by an interrupted run
  pending_ = true;
}

ResultFile::~ResultFile() {
  if (!pending_) return;
  std::error_code ec;
  std::filesystem::remove(write_path_, ec);
}

WriteOutcome ResultFile::Finish(const WriteOutcome& written) {
  if (!pending_) return written;
  pending_ = false;
  std::error_code ec;
  if (!written.ok()) {
    std::filesystem::remove(write_path_, ec);
    return written;
  }
  std::filesystem::rename(write_path_, path_, ec);
  if (!ec) return {};
  std::error_code ignored;
  std::filesystem::remove(write_path_, ignored);
  return WriteOutcome{ec.message()};
}

WriteOutcome MakeWritableFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
  // An existing name (a folder or not) is left to the probe, which tells
  // whether files can be created there.
  if (ec && ec != std::errc::file_exists) return WriteOutcome{ec.message()};
  const std::string probe = folder + "/.write_probe.tmp";
  const WriteOutcome made = WriteText(probe, "", false);
  std::filesystem::remove(probe, ec);
  return made;
}

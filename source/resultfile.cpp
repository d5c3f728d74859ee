// Checked writing of result files, temporary files of their own that replace
// a report by rename, whole appends to the accumulation table and the check of
// the results folder.
#include "resultfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The name of every temporary file and probe: the prefix and as many random
// letters and digits as mkstemp draws.
const std::string kTemporaryPrefix = ".kvx-";
constexpr std::size_t kTemporaryRandom = 6;

// The longest chain of symbolic links that is followed, as the system's own.
constexpr int kMaxLinks = 40;

// How often a temporary file is made again when another run's sweep removed
// it between its creation and its lock.
constexpr int kCreationAttempts = 8;

// The system's text for errno `code`, or `fallback` when the failing step
// left no error number.
WriteOutcome Failure(int code, const char* fallback) {
  return WriteOutcome{code != 0 ? std::generic_category().message(code) : std::string(fallback)};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the regular file open as `fd` (not a link to it).
bool NamesOpenFile(const std::string& path, int fd) {
  struct stat named {};
  struct stat held {};
  return lstat(path.c_str(), &named) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
         SameFile(named, held);
}

// Takes the exclusive lock on `fd`, waiting for it. A file system without
// advisory locks counts as locked: no sweep can lock a file there either, so
// none removes it.
void HoldLock(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Whether the exclusive lock on `fd` could be taken at once: false while
// another open file holds it, and where locks cannot be taken at all.
bool TryLock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool IsTemporaryName(const std::string& name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryRandom) return false;
  if (name.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) != 0) return false;
  for (std::size_t i = kTemporaryPrefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

// Removes from `folder` the temporary files that runs which were killed left
// behind: regular files of the temporary name that no live run holds locked.
// A link is never followed, nothing but a regular file is opened, and a name
// is removed only while its file is locked here and still under that name.
// Each folder is swept once per process; what runs killed later leave there
// is the next run's to sweep.
void SweepLeftovers(const fs::path& folder) {
  static std::set<std::string> swept;
  std::error_code ec;
  const std::string where = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).string();
  if (ec || swept.count(where) != 0) return;
  DIR* dir = opendir(where.c_str());
  if (dir == nullptr) return;
  swept.insert(where);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir))
    if (IsTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = (folder / name).string();
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (TryLock(fd) && NamesOpenFile(path, fd)) unlink(path.c_str());
    close(fd);
  }
}

// A temporary file of this program's name, open and locked.
struct TemporaryFile {
  std::string path;
  int fd = -1;
};

// Creates a temporary file in `folder` after sweeping the folder's leftovers:
// exclusively (never through a link, never over an existing name), mode 0600,
// and locked. Returns the system's error text when none can be created.
WriteOutcome CreateTemporary(const fs::path& folder, TemporaryFile& made) {
  SweepLeftovers(folder);
  for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
    std::string name = (folder / (kTemporaryPrefix + std::string(kTemporaryRandom, 'X'))).string();
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Failure(errno, "no file can be created");
    // A sweep of another run may have locked and removed the new file before
    // the lock here was taken: then the name no longer refers to it.
    HoldLock(fd);
    if (NamesOpenFile(name, fd)) {
      made = TemporaryFile{std::move(name), fd};
      return {};
    }
    close(fd);
  }
  return WriteOutcome{"the temporary file was removed while it was made"};
}

// Removes the temporary file's name, when it is still the file's, then
// releases the file and its lock. Returns the outcome of closing it.
WriteOutcome RemoveTemporary(TemporaryFile& file) {
  if (file.fd < 0) return {};
  if (NamesOpenFile(file.path, file.fd)) unlink(file.path.c_str());
  const int closed = close(file.fd);
  file.fd = -1;
  return closed == 0 ? WriteOutcome{} : Failure(errno, "the file cannot be closed");
}

// Writes every byte of `text` to `fd`, going on after a partial write.
WriteOutcome WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return Failure(written < 0 ? errno : 0, "the file cannot be written");
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

// The mode of a new file: 0666 less the umask, read by setting it and putting
// it back (the engine runs a single thread).
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Where a result at `path` is written: `target`, the file that it replaces
// (`path` itself, or the end of the chain of links that `path` is; a link
// that points nowhere names a new file), or in place when that end is not a
// regular file or the chain does not end.
struct Destination {
  std::string target;
  bool in_place = false;
};

Destination Resolve(const std::string& path) {
  std::string at = path;
  for (int link = 0; link <= kMaxLinks; ++link) {
    struct stat named {};
    if (lstat(at.c_str(), &named) != 0) return {at, false};
    if (S_ISREG(named.st_mode)) return {at, false};
    if (!S_ISLNK(named.st_mode)) break;
    std::error_code ec;
    const fs::path points_to = fs::read_symlink(at, ec);
    if (ec) break;
    // A relative link is read from the link's folder, without folding ".."
    // by hand: the system resolves it through the folders as they are.
    at = points_to.is_absolute() ? points_to.string()
                                 : (fs::path(at).parent_path() / points_to).string();
  }
  return {path, true};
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

WriteOutcome AppendWholeText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Failure(errno, "the file cannot be opened");
  HoldLock(fd);
  struct stat before {};
  WriteOutcome outcome =
      fstat(fd, &before) == 0 ? WriteAll(fd, text) : Failure(errno, "the file cannot be read");
  // What a failed write left of the text is cut off again (a device has no
  // size to cut back to, and nothing to cut).
  if (!outcome.ok() && S_ISREG(before.st_mode)) {
    while (ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
  }
  if (close(fd) != 0 && outcome.ok()) outcome = Failure(errno, "the file cannot be closed");
  return outcome;
}

ResultFile::ResultFile(std::string path) : path_(std::move(path)) {
  const Destination destination = Resolve(path_);
  if (destination.in_place) {
    write_path_ = path_;
    return;
  }
  target_ = destination.target;
  TemporaryFile made;
  created_ = CreateTemporary(fs::path(target_).parent_path(), made);
  if (created_.ok()) {
    write_path_ = std::move(made.path);
    fd_ = made.fd;
  } else if (target_ != path_) {
    // A link whose target's folder takes no new file: written through the
    // link as before there were temporary files.
    created_ = {};
    write_path_ = path_;
  }
}

ResultFile::~ResultFile() {
  TemporaryFile pending{write_path_, fd_};
  RemoveTemporary(pending);
}

WriteOutcome ResultFile::Finish(const WriteOutcome& written) {
  if (fd_ < 0) {
    // Written in place, or no temporary file could be made.
    WriteOutcome outcome = FirstFailure(created_, written);
    if (!outcome.ok()) outcome.failed_path = path_;
    return outcome;
  }
  TemporaryFile pending{write_path_, fd_};
  fd_ = -1;
  WriteOutcome outcome = written;
  if (outcome.ok()) {
    struct stat replaced {};
    const mode_t mode =
        stat(target_.c_str(), &replaced) == 0 ? (replaced.st_mode & 0777) : NewFileMode();
    if (fchmod(pending.fd, mode) != 0) {
      outcome = Failure(errno, "the file's permissions cannot be set");
    } else if (rename(pending.path.c_str(), target_.c_str()) != 0) {
      outcome = Failure(errno, "the file cannot be renamed");
    } else {
      close(pending.fd);  // the renamed file is complete; this releases its lock
      return {};
    }
  }
  RemoveTemporary(pending);
  outcome.failed_path = target_;
  return outcome;
}

WriteOutcome MakeWritableFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directory(folder, ec);
  // An existing name (a folder or not) is left to the probe, which tells
  // whether files can be created there.
  if (ec && ec != std::errc::file_exists) return WriteOutcome{ec.message()};
  TemporaryFile probe;
  WriteOutcome outcome = CreateTemporary(folder, probe);
  if (!outcome.ok()) return outcome;
  const WriteOutcome written = WriteAll(probe.fd, "\n");
  // Removed while it is still locked here; then its close is checked.
  return FirstFailure(written, RemoveTemporary(probe));
}

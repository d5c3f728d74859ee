// The descriptor helpers of the result files (file_io.h).
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

int WriteFully(int fd, const char* data, std::size_t size, std::size_t& written) {
  while (size > 0) {
    const ssize_t done = Retried([&] { return write(fd, data, size); });
    // A write that returns 0, or -1 with errno left at 0, would otherwise loop forever: for 3
    // bytes and a write of 0 the call returns ENOSPC with `written` unchanged.
    if (done <= 0) return done < 0 && errno != 0 ? errno : ENOSPC;
    data += done;
    size -= static_cast<std::size_t>(done);
    written += static_cast<std::size_t>(done);
  }
  return 0;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  // Called when the put area is full or on a flush; draining first empties it so the character
  // fits at its start. Returning eof after a failed write makes the ostream set badbit.
  if (!Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  // not_eof turns an eof argument, a plain flush, into a success value.
  return traits_type::not_eof(c);
}

std::streamsize DescriptorBuffer::xsputn(const char* s, std::streamsize n) {
  if (error_ != 0) return 0;
  if (n <= 0) return n;
  const auto size = static_cast<std::size_t>(n);
  // With the 65536-byte buffer and 100 bytes free, a 200-byte piece drains the buffer and is then
  // copied in; a 70000-byte piece drains it and goes straight to the descriptor.
  if (size > static_cast<std::size_t>(epptr() - pptr())) {
    if (!Drain()) return 0;
    // What the buffer cannot hold goes out at once.
    if (size >= buffer_.size()) return WriteOut(s, size) ? n : 0;
  }
  std::memcpy(pptr(), s, size);
  pbump(static_cast<int>(size));
  return n;
}

bool DescriptorBuffer::Drain() {
  // After a failure nothing is written, but the buffer is still reset, so later puts find room and
  // are dropped.
  const bool written = error_ == 0 && WriteOut(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  Reset();
  return written;
}

bool DescriptorBuffer::WriteOut(const char* data, std::size_t size) {
  // Written as end_ > limit_ - size so that end_ + size cannot overflow: limit 100, end 90, size
  // 20 gives 90 > 80, ENOMEM, and no byte is written.
  if (size > limit_ || end_ > limit_ - size) {
    error_ = ENOMEM;
    return false;
  }
  std::size_t written = 0;
  error_ = WriteFully(fd_, data, size, written);
  // end_ also counts what a partial write put out before failing.
  end_ += written;
  return error_ == 0;
}

WriteOutcome Failure(int code, const char* fallback) {
  return WriteOutcome{code != 0 ? std::generic_category().message(code) : std::string(fallback)};
}

WriteOutcome WriteAll(int fd, const char* data, std::size_t size, std::size_t& written) {
  const int code = WriteFully(fd, data, size, written);
  return code == 0 ? WriteOutcome{} : Failure(code, "the file cannot be written");
}

WriteOutcome WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  return WriteAll(fd, text.data(), text.size(), written);
}

namespace {

namespace fs = std::filesystem;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int Stored(int fd) {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  const int synced = Retried([fd] { return fdatasync(fd); });
#else
  const int synced = Retried([fd] { return fsync(fd); });
#endif
  // fdatasync, where the system has it, skips metadata not needed to read the data back. EINVAL
  // means the descriptor cannot be synchronized, which counts as success.
  return synced == 0 || errno == EINVAL ? 0 : errno;
}

bool NamesOpenFile(int folder_fd, const std::string& name, int fd) {
  struct stat named {};
  struct stat held {};
  // Device and inode must match, so a name that was replaced or renamed since the open gives
  // false, and AT_SYMLINK_NOFOLLOW makes a link at the name fail too.
  return fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && SameFile(named, held);
}

int OpenRegularFileAt(int folder_fd, const std::string& name, bool& made, WriteOutcome& failed) {
  made = false;
  struct stat named {};
  // Whether the name existed is taken before the open, since openat with O_CREAT does not tell
  // whether it created the file.
  const bool existed = fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = Retried([&] {
    return openat(folder_fd, name.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  });
  // ELOOP is what O_NOFOLLOW gives for a link and ENXIO what O_NONBLOCK gives for a FIFO without a
  // reader; both fall through to the "not a regular file" text.
  if (fd < 0 && errno != ELOOP && errno != ENXIO) {
    failed = Failure(errno, "the file cannot be opened");
    return -1;
  }
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    if (fd >= 0) close(fd);
    failed = WriteOutcome{"its name was given to what is not a regular file"};
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  // O_NONBLOCK was only for the open and is cleared so it does not stay on the descriptor.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  made = !existed;
  return fd;
}

void RemoveIfEmpty(int folder_fd, const std::string& name, int fd) {
  struct stat held {};
  // The name is checked first, so a file that someone else put at the name is left alone.
  if (NamesOpenFile(folder_fd, name, fd) && fstat(fd, &held) == 0 && held.st_size == 0)
    unlinkat(folder_fd, name.c_str(), 0);
}

std::string FolderOf(const std::string& path) {
  const fs::path p(path);
  // "/a" gives "/", "a/b" gives "a", "b" gives ".".
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

std::string Beside(const std::string& path, const std::string& name) {
  const fs::path p(path);
  return p.has_parent_path() ? (p.parent_path() / name).string() : name;
}

std::string FollowLinks(const std::string& path) {
  std::string at = path;
  // kMaxLinks + 1 passes: a chain of 40 links is followed and the 41st lstat finds its end; 41
  // links return empty.
  for (int link = 0; link <= kMaxLinks; ++link) {
    struct stat named {};
    // A failed lstat, such as a dangling end, returns the path reached so far.
    if (lstat(at.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) return at;
    std::error_code ec;
    const fs::path points_to = fs::read_symlink(at, ec);
    if (ec) return {};
    at = points_to.is_absolute() ? points_to.string()
                                 : (fs::path(at).parent_path() / points_to).string();
  }
  return {};
}

int OpenFolder(const std::string& folder) {
#ifdef O_PATH
  return Retried([&] { return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
#else
  return Retried([&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
#endif
}

WriteOutcome Position(int fd, bool append) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Failure(errno, "the file cannot be read");
  // A device or pipe has nothing to empty or seek, so it counts as positioned.
  if (!S_ISREG(st.st_mode)) return {};
  if (!append && Retried([fd] { return ftruncate(fd, 0); }) != 0)
    return Failure(errno, "the file cannot be emptied");
  if (lseek(fd, 0, append ? SEEK_END : SEEK_SET) < 0)
    return Failure(errno, "the file cannot be read");
  return {};
}

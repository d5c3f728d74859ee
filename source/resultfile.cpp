// Checked writing of result files: one descriptor per report, a staging file
// that is renamed over the report or copied into it once complete, whole
// appends to the accumulation table, locks waited for a bounded time, and the
// check of the results folder.
//
// The ways a ResultFile writes a report (Way), and when each is chosen:
//
// | way               | the bytes go into      | at Finish              | chosen when            |
// |-------------------|------------------------|------------------------|------------------------|
// | renamed           | a temporary file       | stored (fdatasync),    | a new report (made as  |
// |                   | beside the target,     | given the owner,       | a plain program makes  |
// |                   | locked from its        | group, mode, ACL and   | a new file); a regular |
// |                   | creation               | extended attributes of | file with one link     |
// |                   |                        | the file it replaces,  |                        |
// |                   |                        | renamed over it        |                        |
// | copied in place   | an anonymous file in   | stored, then copied    | a second hard link; a  |
// |                   | memory; the temporary  | into the file the      | folder that takes no   |
// |                   | file where a rename    | kernel opened, under   | new file; a name that  |
// |                   | turns out impossible   | its lock (waited for   | no longer leads to the |
// |                   | at Finish              | at most                | opened file. At        |
// |                   |                        | kLockWaitSeconds), one | Finish: what the new   |
// |                   |                        | file at a time         | file cannot take,      |
// |                   |                        |                        | EBUSY or EXDEV at the  |
// |                   |                        |                        | rename                 |
// | streamed in place | the file the kernel    | closed, its close      | not a regular file (a  |
// |                   | opened                 | checked                | device, a FIFO)        |
// | refused           | nothing: the write     | the reason             | the kernel will not    |
// |                   | path is empty          |                        | open the existing file |
// |                   |                        |                        | for writing; no file   |
// |                   |                        |                        | can be made for a new  |
// |                   |                        |                        | report                 |
//
// A file in place is locked only while its bytes go in, and no lock is taken
// while another is held, so runs at once can never wait for each other in a
// circle.
#include "resultfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <streambuf>
#include <system_error>
#include <utility>
#include <vector>

#include "kvx_assert.h"

#if defined(__linux__) && __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#define KVX_EXTENDED_ATTRIBUTES 1
#else
#define KVX_EXTENDED_ATTRIBUTES 0
#endif

namespace {

// Calls `call` again while it fails with EINTR (a signal interrupted it) and
// returns its last result. Not for close, which Linux never leaves open.
template <typename Call>
auto Retried(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Writes every byte of `data` to `fd`, going on after a partial or an
// interrupted write, and adds to `written` what was written. Returns 0, or
// the errno of the write that failed; a write that writes nothing without an
// error number has no reason of its own and is told as a full device.
int WriteFully(int fd, const char* data, std::size_t size, std::size_t& written) {
  while (size > 0) {
    const ssize_t done = Retried([&] { return write(fd, data, size); });
    if (done <= 0) return done < 0 && errno != 0 ? errno : ENOSPC;
    data += done;
    size -= static_cast<std::size_t>(done);
    written += static_cast<std::size_t>(done);
  }
  return 0;
}

}  // namespace

// A stream buffer that writes into a descriptor it does not own, in blocks,
// so that a large report streams. After the first failed write it drops what
// it is given and remembers that write's errno.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) { Reset(); }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

  // The errno of the first write that failed; 0 while none has.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (error_ != 0) return 0;
    if (n <= 0) return n;
    const auto size = static_cast<std::size_t>(n);
    if (size > static_cast<std::size_t>(epptr() - pptr())) {
      if (!Drain()) return 0;
      // What the buffer cannot hold goes out at once.
      if (size >= buffer_.size()) return WriteOut(s, size) ? n : 0;
    }
    std::memcpy(pptr(), s, size);
    pbump(static_cast<int>(size));
    return n;
  }

  int sync() override { return Drain() ? 0 : -1; }

 private:
  void Reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  // Writes out what the buffer holds; false once a write has failed.
  bool Drain() {
    const bool written =
        error_ == 0 && WriteOut(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    Reset();
    return written;
  }

  bool WriteOut(const char* data, std::size_t size) {
    std::size_t written = 0;
    error_ = WriteFully(fd_, data, size, written);
    return error_ == 0;
  }

  int fd_;
  int error_ = 0;
  std::array<char, 1 << 16> buffer_{};
};

namespace {

namespace fs = std::filesystem;

// The name of every temporary file and probe: the prefix and twelve letters
// or digits, a name that no person would choose for a file of theirs. The
// first four are the machine's mark, the other eight random.
const std::string kTemporaryPrefix = ".kvx-tmp-";
constexpr std::size_t kTemporaryLetters = 12;
constexpr std::size_t kMarkLetters = 4;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kAlphabetSize = sizeof kAlphabet - 1;

// A leftover that another machine's run made is removed only when it has not
// changed for this long: that run may still be writing it, and a lock taken
// there may not be seen here (NFS mounted with nolock).
constexpr std::time_t kForeignLeftoverAge = 24 * 60 * 60;

// The longest chain of symbolic links that is followed, as the system's own.
constexpr int kMaxLinks = 40;

// How often a temporary file is made again when another run's sweep held or
// removed it between its creation and its lock, and how many names are tried
// when one is taken.
constexpr int kCreationAttempts = 8;
constexpr int kNameAttempts = 100;

// The system's text for errno `code`, or `fallback` when the failing step
// left no error number.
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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in the folder open as `folder_fd` still names the regular
// file open as `fd` (not a link to it).
bool NamesOpenFile(int folder_fd, const std::string& name, int fd) {
  struct stat named {};
  struct stat held {};
  return fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && SameFile(named, held);
}

// Makes the system store what was written to `fd` before the file is trusted:
// on NFS and under disk quotas the errors of earlier writes may come out only
// at the flush. Returns 0, or the errno of the failure. A file that cannot be
// synchronized at all (EINVAL) has nothing to tell.
int Stored(int fd) {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  const int synced = Retried([fd] { return fdatasync(fd); });
#else
  const int synced = Retried([fd] { return fsync(fd); });
#endif
  return synced == 0 || errno == EINVAL ? 0 : errno;
}

// The outcome of taking the exclusive lock on a file.
enum class Lock {
  kHeld,      // taken
  kNoLocks,   // the file system takes no locks: nothing else can hold one either
  kTimedOut,  // another program held it for kLockWaitSeconds
};

// Whether the exclusive lock on `fd` was taken at once. errno tells why not:
// EWOULDBLOCK while another open file holds it, another error where locks
// cannot be taken at all. Every file that is locked is open for writing, so
// the lock also holds where flock is emulated by fcntl locks.
bool TryLock(int fd) {
  return Retried([fd] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0;
}

// Takes the exclusive lock on `fd`, the file at `path`, waiting at most
// kLockWaitSeconds for another program to release it and saying on the
// console, after kLockWaitNotice, which file it waits for. Polled rather than
// waited for, so that the wait has an end.
Lock LockWithin(int fd, const std::string& path) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::chrono::milliseconds pause{1};
  bool told = false;
  for (;;) {
    if (TryLock(fd)) return Lock::kHeld;
    if (errno != EWOULDBLOCK) return Lock::kNoLocks;
    const Clock::duration waited = Clock::now() - start;
    if (waited >= kLockWaitSeconds) return Lock::kTimedOut;
    if (!told && waited >= kLockWaitNotice) {
      std::cout << "\nKvx: waiting for another program to release its lock on " << path
                << " (at most " << kLockWaitSeconds.count() << " seconds)\n"
                << std::flush;
      told = true;
    }
    const timespec step{0, static_cast<long>(pause.count()) * 1000 * 1000};
    nanosleep(&step, nullptr);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

WriteOutcome LockTimedOut() {
  return WriteOutcome{"another program held its lock for " +
                      std::to_string(kLockWaitSeconds.count()) + " seconds"};
}

// The files that this process's live ResultFiles write, by write path. A
// CheckedOutput on a write path streams into its descriptor instead of opening
// the file again: where flock is emulated by fcntl locks, closing any
// descriptor of a file releases the process's lock on it.
struct HeldFile {
  std::string write_path;
  int fd;
  dev_t device;
  ino_t inode;
};

std::vector<HeldFile>& HeldFiles() {
  static std::vector<HeldFile> held;
  return held;
}

void Hold(const std::string& write_path, int fd) {
  struct stat st {};
  KVX_ASSERT(fstat(fd, &st) == 0);
  for (const HeldFile& file : HeldFiles()) KVX_ASSERT(file.write_path != write_path);
  HeldFiles().push_back(HeldFile{write_path, fd, st.st_dev, st.st_ino});
}

void Unhold(int fd) {
  std::vector<HeldFile>& held = HeldFiles();
  for (auto file = held.begin(); file != held.end(); ++file) {
    if (file->fd == fd) {
      held.erase(file);
      return;
    }
  }
}

// Lets go of the descriptor `fd` of a live ResultFile or a temporary file:
// no longer held, closed (which releases its lock) and set to -1. Returns the
// outcome of the close.
WriteOutcome Closed(int& fd) {
  Unhold(fd);
  const int closed = close(fd);
  fd = -1;
  return closed == 0 ? WriteOutcome{} : Failure(errno, "the file cannot be closed");
}

int HeldDescriptor(const std::string& write_path) {
  for (const HeldFile& file : HeldFiles())
    if (file.write_path == write_path) return file.fd;
  return -1;
}

// Whether a live ResultFile of this process writes the file `st` describes.
bool HeldHere(const struct stat& st) {
  for (const HeldFile& file : HeldFiles())
    if (file.device == st.st_dev && file.inode == st.st_ino) return true;
  return false;
}

std::function<std::string()>& NameSource() {
  static std::function<std::string()> source;
  return source;
}

// `count` random letters or digits, from a generator of this file's own: the
// run's random generator draws the resamples and must not be touched.
std::string RandomLetters(std::size_t count) {
  static std::mt19937_64 generator = [] {
    std::uint64_t entropy = 0;
    try {
      std::random_device device;
      entropy = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (const std::exception&) {
      // No system source of randomness: the process and the clock still
      // make the names of runs at once differ.
    }
    const auto now = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    std::seed_seq seeds{entropy, now, static_cast<std::uint64_t>(getpid())};
    return std::mt19937_64(seeds);
  }();
  std::string letters(count, 'x');
  for (char& c : letters) c = kAlphabet[generator() % kAlphabetSize];
  return letters;
}

std::string NextTemporaryName() {
  return kTemporaryPrefix +
         (NameSource() ? NameSource()()
                       : TemporaryNameMark() + RandomLetters(kTemporaryLetters - kMarkLetters));
}

bool IsTemporaryName(const std::string& name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryLetters) return false;
  if (name.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) != 0) return false;
  for (std::size_t i = kTemporaryPrefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

// Whether a run of this machine made the temporary file `name`.
bool MadeOnThisMachine(const std::string& name) {
  return name.compare(kTemporaryPrefix.size(), kMarkLetters, TemporaryNameMark()) == 0;
}

// Opens a folder for the *at calls. O_PATH, where the system has it, needs
// no read permission, so a folder that only takes files (mode 0333) works as
// it does for calls by path.
int OpenFolder(const std::string& folder) {
#ifdef O_PATH
  return Retried([&] { return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
#else
  return Retried([&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
#endif
}

// The folder that holds `path` ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const fs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// `name` in the folder that holds `path`, spelled as `path` spells its folder.
std::string Beside(const std::string& path, const std::string& name) {
  const fs::path p(path);
  return p.has_parent_path() ? (p.parent_path() / name).string() : name;
}

// Whether the regular file `name` in the folder open as `folder_fd` is a
// leftover that may be removed: owned by the user who runs the engine and
// open here as `fd`, still under that name.
bool IsOwnLeftover(int folder_fd, const std::string& name, int fd) {
  struct stat held {};
  return fstat(fd, &held) == 0 && held.st_uid == geteuid() && NamesOpenFile(folder_fd, name, fd);
}

// Removes from the folder open as `folder_fd` the temporary files that runs
// which were killed left behind: regular files of the temporary name, owned by
// the user who runs the engine, that no live run holds locked, and that this
// machine made or that have not changed for kForeignLeftoverAge. A link is
// never followed, nothing but a regular file is opened (for writing, so that
// the lock test also holds where flock is emulated by fcntl locks), and a name
// is removed only while its file is locked here and still under that name.
// Each folder is swept once per process, before its first temporary file;
// what runs killed later leave there is the next run's to sweep.
void SweepLeftovers(int folder_fd) {
  static std::set<std::pair<dev_t, ino_t>> swept;
  struct stat folder {};
  if (fstat(folder_fd, &folder) != 0 || !swept.insert({folder.st_dev, folder.st_ino}).second)
    return;
  const int listing =
      Retried([&] { return openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (listing < 0) return;  // a folder that cannot be read has no leftovers to find
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir))
    if (IsTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
  closedir(dir);
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : names) {
    struct stat named {};
    if (fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode) || named.st_uid != geteuid() || HeldHere(named))
      continue;
    if (!MadeOnThisMachine(name) && now - named.st_mtime < kForeignLeftoverAge) continue;
    const int fd = Retried([&] {
      return openat(folder_fd, name.c_str(),
                    O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (fd < 0) continue;
    if (TryLock(fd) && IsOwnLeftover(folder_fd, name, fd)) unlinkat(folder_fd, name.c_str(), 0);
    close(fd);
  }
}

// A temporary file of this program's name in a folder, open and locked.
struct TemporaryFile {
  std::string name;
  int fd = -1;
  int error = 0;  // the errno of a creation that failed
};

// Removes the temporary file's name, when it is still the file's, then
// releases the file and its lock. Returns the outcome of closing it.
WriteOutcome RemoveTemporary(int folder_fd, TemporaryFile& file) {
  if (file.fd < 0) return {};
  if (NamesOpenFile(folder_fd, file.name, file.fd)) unlinkat(folder_fd, file.name.c_str(), 0);
  return Closed(file.fd);
}

// Creates a temporary file in the folder open as `folder_fd` after sweeping
// the folder's leftovers: exclusively (never through a link, never over an
// existing name), with the creation mode `mode` (which the umask or the
// folder's default ACL narrow, as for any new file), and locked. The lock is
// taken at once or not at all: only another run's sweep can hold a file this
// new, and that sweep removes it, so another file is made. Returns the
// system's error text, and sets `made.error`, when none can be created.
WriteOutcome CreateTemporary(int folder_fd, mode_t mode, TemporaryFile& made) {
  SweepLeftovers(folder_fd);
  for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
    TemporaryFile file;
    for (int tried = 0; file.fd < 0; ++tried) {
      if (tried == kNameAttempts) {
        made.error = EEXIST;
        return Failure(EEXIST, "no file can be created");
      }
      file.name = NextTemporaryName();
      file.fd = Retried([&] {
        return openat(folder_fd, file.name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
      });
      if (file.fd < 0 && errno != EEXIST) {
        made.error = errno;
        return Failure(errno, "no file can be created");
      }
    }
    const bool held_elsewhere = !TryLock(file.fd) && errno == EWOULDBLOCK;
    // A sweep of another run may also have removed the new file already.
    if (!held_elsewhere && NamesOpenFile(folder_fd, file.name, file.fd)) {
      made = std::move(file);
      return {};
    }
    RemoveTemporary(folder_fd, file);
  }
  made.error = ENOENT;
  return WriteOutcome{"the temporary file was removed while it was made"};
}

// Whether a creation that failed with `code` means that the folder takes no
// new file from this user, while a file in it may still be written.
bool FolderTakesNoFile(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// A staging file without a name, in memory where the system can make one
// (else in the system's temporary folder, removed at once): for a report that
// is copied into its file once complete. Returns -1 with errno set when none
// can be made.
int AnonymousFile() {
#if defined(__linux__) && defined(MFD_CLOEXEC)
  const int memory = memfd_create("kvx-report", MFD_CLOEXEC);
  if (memory >= 0 || errno != ENOSYS) return memory;
#endif
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return -1;
  const int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
  std::fclose(file);
  return fd;
}

// The extended attributes of a file by name, the access ACL among them
// (system.posix_acl_access).
using ExtendedAttributes = std::map<std::string, std::string>;

#if KVX_EXTENDED_ATTRIBUTES
// Reads the extended attribute `name` of the file open as `fd` into `value`.
// Returns 0, or the errno of the failure.
int ReadAttribute(int fd, const char* name, std::string& value) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return errno;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: the value grew meanwhile
  }
}
#endif

// Reads the extended attributes of the file open as `fd` into `attributes`.
// False where they cannot be read; a file system that keeps none has none.
bool ReadAttributes(int fd, ExtendedAttributes& attributes) {
  attributes.clear();
#if KVX_EXTENDED_ATTRIBUTES
  std::string names;
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
  }
  // The list holds each name followed by a NUL.
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value;
    const int code = ReadAttribute(fd, name.c_str(), value);
    if (code == ENODATA) continue;  // removed meanwhile
    if (code != 0) return false;
    attributes[name] = std::move(value);
  }
#else
  static_cast<void>(fd);
#endif
  return true;
}

// Gives the temporary file `fd` the extended attributes of `old_fd` and no
// others, changing only what differs. Returns whether it has them.
bool TakeExtendedAttributes(int fd, int old_fd) {
  ExtendedAttributes wanted;
  ExtendedAttributes held;
  if (!ReadAttributes(old_fd, wanted) || !ReadAttributes(fd, held)) return false;
  if (held == wanted) return true;
#if KVX_EXTENDED_ATTRIBUTES
  for (const auto& [name, value] : held)
    if (wanted.count(name) == 0 && fremovexattr(fd, name.c_str()) != 0) return false;
  for (const auto& [name, value] : wanted) {
    const auto found = held.find(name);
    if ((found == held.end() || found->second != value) &&
        fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
      return false;
  }
  return ReadAttributes(fd, held) && held == wanted;
#else
  return false;
#endif
}

// Gives the temporary file `fd` what the file open as `old_fd`, which it
// replaces, has: owner, group, permission bits, ACL and extended attributes,
// asking only for what differs (on FAT, where every file has the mount's owner
// and mode, nothing is asked). Returns whether it has them all; a refusal only
// makes the answer false.
bool TakeAttributes(int fd, int old_fd) {
  struct stat old {};
  struct stat now {};
  if (fstat(old_fd, &old) != 0 || fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    const uid_t owner = now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t group = now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (fchown(fd, owner, group) != 0 || fstat(fd, &now) != 0) return false;
  }
  // After the owner, which may clear the set-user and set-group bits; before
  // the ACL, whose entries a change of mode would rewrite.
  const mode_t mode = old.st_mode & 07777;
  if ((now.st_mode & 07777) != mode && fchmod(fd, mode) != 0) return false;
  if (!TakeExtendedAttributes(fd, old_fd)) return false;
  return fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
         (now.st_mode & 07777) == mode;
}

// The end of the chain of links that starts at `path`, read link by link (a
// relative link from its own folder, ".." not folded by hand: the system
// resolves it through the folders as they are); `path` itself when it is not
// a link, and empty when the chain does not end within kMaxLinks.
std::string FollowLinks(const std::string& path) {
  std::string at = path;
  for (int link = 0; link <= kMaxLinks; ++link) {
    struct stat named {};
    if (lstat(at.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) return at;
    std::error_code ec;
    const fs::path points_to = fs::read_symlink(at, ec);
    if (ec) return {};
    at = points_to.is_absolute() ? points_to.string()
                                 : (fs::path(at).parent_path() / points_to).string();
  }
  return {};
}

// Empties the regular file open as `fd` and puts its offset at the start, or
// puts it at the end when `append`; a device or pipe has neither.
WriteOutcome Position(int fd, bool append) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Failure(errno, "the file cannot be read");
  if (!S_ISREG(st.st_mode)) return {};
  if (!append && Retried([fd] { return ftruncate(fd, 0); }) != 0)
    return Failure(errno, "the file cannot be emptied");
  if (lseek(fd, 0, append ? SEEK_END : SEEK_SET) < 0)
    return Failure(errno, "the file cannot be read");
  return {};
}

}  // namespace

CheckedOutput::CheckedOutput(const std::string& path, bool append) : out_(nullptr) {
  fd_ = HeldDescriptor(path);
  if (fd_ >= 0) {
    opened_ = Position(fd_, append);
  } else {
    fd_ = Retried([&] {
      return open(path.c_str(),
                  O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    });
    if (fd_ < 0) {
      opened_ = Failure(errno, "the file cannot be opened");
    } else {
      owned_ = true;
    }
  }
  if (!opened_.ok()) return;  // the stream stays failed: it has no buffer
  buffer_ = std::make_unique<DescriptorBuffer>(fd_);
  out_.rdbuf(buffer_.get());
}

CheckedOutput::~CheckedOutput() {
  if (owned_ && fd_ >= 0) close(fd_);
}

WriteOutcome CheckedOutput::Close() {
  KVX_ASSERT(!closed_);
  closed_ = true;
  if (!opened_.ok()) return opened_;
  out_.flush();
  WriteOutcome outcome;
  if (buffer_->error() != 0 || !out_)
    outcome = Failure(buffer_->error(), "the file cannot be written");
  if (owned_) {
    if (close(fd_) != 0 && outcome.ok()) outcome = Failure(errno, "the file cannot be closed");
    fd_ = -1;
  }
  return outcome;
}

WriteOutcome WriteText(const std::string& path, const std::string& text, bool append) {
  CheckedOutput file(path, append);
  file.stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  return file.Close();
}

WriteOutcome AppendWholeText(const std::string& path, const std::string& text) {
  // Opened for reading too, to see how the table ends; a table that may only
  // be written is appended to without that look.
  bool readable = true;
  int fd = Retried(
      [&] { return open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666); });
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = Retried([&] {
      return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    });
  }
  if (fd < 0) return Failure(errno, "the file cannot be opened");
  const Lock lock = LockWithin(fd, path);
  struct stat before {};
  if (lock == Lock::kTimedOut || fstat(fd, &before) != 0) {
    const WriteOutcome failed =
        lock == Lock::kTimedOut ? LockTimedOut() : Failure(errno, "the file cannot be read");
    close(fd);
    return failed;
  }
  const bool regular = S_ISREG(before.st_mode);
  // A run killed while it appended left a line without its end: this line
  // starts after a line end of its own, so that it stays whole.
  char last = '\n';
  if (regular && readable && before.st_size > 0 &&
      Retried([&] { return pread(fd, &last, 1, before.st_size - 1); }) != 1)
    last = '\n';
  const std::string line = last == '\n' ? text : "\n" + text;
  std::size_t written = 0;
  WriteOutcome outcome = WriteAll(fd, line.data(), line.size(), written);
  // What a failed write left of the line is cut off again, but only while the
  // lock keeps other runs out and the table still ends where this write ended:
  // never another run's lines, and never where no lock could be taken.
  if (!outcome.ok() && lock == Lock::kHeld && regular && written > 0) {
    struct stat after {};
    if (fstat(fd, &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(written))
      Retried([&] { return ftruncate(fd, before.st_size); });
  }
  if (close(fd) != 0 && outcome.ok()) outcome = Failure(errno, "the file cannot be closed");
  return outcome;
}

ResultFile::ResultFile(std::string path) : path_(std::move(path)), target_(path_) {
  struct stat named {};
  struct stat opened {};
  new_file_ = lstat(path_.c_str(), &named) != 0;
  if (!new_file_) {
    // What stands there is written only as the kernel lets this user write
    // it, opened as a plain program opens a file it writes (with O_CREAT, so
    // that the kernel's rules for files and FIFOs that another user planted
    // in a sticky folder apply): a report its owner made read-only, a link
    // that may not be followed or a target that may not be written is refused
    // here. A link that points nowhere creates its target, where the kernel's
    // own create through the link succeeds.
    struct stat pointed {};
    const bool dangling =
        S_ISLNK(named.st_mode) && stat(path_.c_str(), &pointed) != 0 && errno == ENOENT;
    opened_fd_ = Retried(
        [&] { return open(path_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666); });
    if (opened_fd_ < 0) {
      Refuse(Failure(errno, "the file cannot be opened"));
      return;
    }
    created_target_ = dangling;
    if (fstat(opened_fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      StreamInPlace();
      return;
    }
    if (S_ISLNK(named.st_mode)) target_ = FollowLinks(path_);
    if (target_.empty()) {
      target_ = path_;
      StageAnonymously();
      return;
    }
  }
  folder_fd_ = OpenFolder(FolderOf(target_));
  target_name_ = fs::path(target_).filename().string();
  if (folder_fd_ < 0) {
    if (new_file_) {
      Refuse(Failure(errno, "no file can be created"));
    } else {
      StageAnonymously();
    }
    return;
  }
  if (!new_file_ &&
      (opened.st_nlink != 1 || !NamesOpenFile(folder_fd_, target_name_, opened_fd_))) {
    // A second hard link stays a link of the report only when the report is
    // written in place. A name read by hand that no longer leads to the file
    // the kernel opened (a link re-pointed meanwhile) must not be renamed
    // over: it may be a file the kernel never let this user write.
    if (opened.st_nlink == 1) target_ = path_;
    StageAnonymously();
    return;
  }
  TemporaryFile made;
  const WriteOutcome created = CreateTemporary(folder_fd_, new_file_ ? 0666 : 0600, made);
  if (!created.ok()) {
    // A folder that takes no new file from this user, while the report in it
    // may be written, gets the report in place, as a plain program writes it.
    // A full disk or no inode left keeps the earlier report: copying in place
    // there could leave it cut.
    if (new_file_ || !FolderTakesNoFile(made.error)) {
      Refuse(created);
    } else {
      StageAnonymously();
    }
    return;
  }
  staging_name_ = made.name;
  staging_fd_ = made.fd;
  write_path_ = Beside(target_, staging_name_);
  Hold(write_path_, staging_fd_);
}

ResultFile::~ResultFile() {
  if (!finished_) Release();
}

void ResultFile::Refuse(const WriteOutcome& why) {
  way_ = Way::kRefused;
  refused_ = why;
  write_path_.clear();
  target_ = path_;
}

void ResultFile::StreamInPlace() {
  way_ = Way::kStreamedInPlace;
  target_ = write_path_ = path_;
  Hold(write_path_, opened_fd_);
}

void ResultFile::StageAnonymously() {
  staging_fd_ = AnonymousFile();
  if (staging_fd_ < 0) {
    Refuse(Failure(errno, "no file can be created"));
    return;
  }
  way_ = Way::kCopiedInPlace;
  write_path_ = path_;
  Hold(write_path_, staging_fd_);
}

WriteOutcome ResultFile::PutInPlace() {
  if (way_ == Way::kStreamedInPlace) return Closed(opened_fd_);
  if (const int code = Stored(staging_fd_); code != 0)
    return Failure(code, "the file cannot be written");
  return way_ == Way::kRenamed ? Rename() : CopyInPlace();
}

WriteOutcome ResultFile::Rename() {
  if (!new_file_ && !TakeAttributes(staging_fd_, opened_fd_)) {
    // What the new file cannot take, the earlier file keeps when it is
    // written in place.
    way_ = Way::kCopiedInPlace;
    return CopyInPlace();
  }
  if (renameat(folder_fd_, staging_name_.c_str(), folder_fd_, target_name_.c_str()) == 0) {
    staging_name_.clear();
    created_target_ = false;
    return Closed(staging_fd_);
  }
  // A file that is a mount point of its own (a bind-mounted file) or lies on
  // another file system cannot be replaced: it is written in place.
  const int code = errno;
  if ((code == EBUSY || code == EXDEV) && opened_fd_ >= 0) {
    way_ = Way::kCopiedInPlace;
    return CopyInPlace();
  }
  return Failure(code, "the file cannot be renamed");
}

WriteOutcome ResultFile::CopyInPlace() {
  // Nothing of the file is touched until its lock is held; a lock that
  // another program keeps leaves the file as it was.
  if (LockWithin(opened_fd_, path_) == Lock::kTimedOut) return LockTimedOut();
  WriteOutcome outcome = Position(opened_fd_, false);
  std::vector<char> block(1 << 16);
  off_t at = 0;
  while (outcome.ok()) {
    const ssize_t got = Retried([&] { return pread(staging_fd_, block.data(), block.size(), at); });
    if (got < 0) {
      outcome = Failure(errno, "the file cannot be read");
      break;
    }
    if (got == 0) break;
    std::size_t written = 0;
    outcome = WriteAll(opened_fd_, block.data(), static_cast<std::size_t>(got), written);
    at += got;
  }
  created_target_ = created_target_ && !outcome.ok();
  return FirstFailure(outcome, Closed(opened_fd_));  // the close releases the lock
}

void ResultFile::Release() {
  if (staging_fd_ >= 0) {
    TemporaryFile staging{staging_name_, staging_fd_};
    if (staging_name_.empty()) {
      Closed(staging.fd);
    } else {
      RemoveTemporary(folder_fd_, staging);
    }
    staging_fd_ = -1;
  }
  if (created_target_ && folder_fd_ >= 0 && opened_fd_ >= 0) {
    // The target that a link's creation made, still empty: the report did
    // not come to be, so neither does its file.
    struct stat held {};
    if (NamesOpenFile(folder_fd_, target_name_, opened_fd_) && fstat(opened_fd_, &held) == 0 &&
        held.st_size == 0)
      unlinkat(folder_fd_, target_name_.c_str(), 0);
  }
  if (opened_fd_ >= 0) Closed(opened_fd_);
  if (folder_fd_ >= 0) close(folder_fd_);
  folder_fd_ = -1;
}

WriteOutcome ResultFile::Finish(const WriteOutcome& written) {
  KVX_ASSERT(!finished_);
  finished_ = true;
  WriteOutcome outcome = FirstFailure(refused_, written);
  if (outcome.ok()) outcome = PutInPlace();
  Release();
  if (!outcome.ok()) outcome.failed_path = target_;
  return outcome;
}

WriteOutcome MakeWritableFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directory(folder, ec);
  // An existing name (a folder or not) is left to the probe, which tells
  // whether files can be created there.
  if (ec && ec != std::errc::file_exists) return WriteOutcome{ec.message()};
  const int folder_fd = OpenFolder(folder);
  if (folder_fd < 0) return Failure(errno, "the folder cannot be opened");
  TemporaryFile probe;
  WriteOutcome outcome = CreateTemporary(folder_fd, 0600, probe);
  if (outcome.ok()) {
    const WriteOutcome written = WriteAll(probe.fd, "\n");
    // Removed while it is still locked here; then its close is checked.
    outcome = FirstFailure(written, RemoveTemporary(folder_fd, probe));
  }
  close(folder_fd);
  return outcome;
}

const std::string& TemporaryNameMark() {
  // FNV-1a over the host name and the machine id, written in four letters or
  // digits: two machines that share a folder mark their files apart.
  static const std::string mark = [] {
    std::string identity;
    struct utsname host {};
    if (uname(&host) == 0) identity = host.nodename;
    identity += '\n';
    if (std::FILE* id = std::fopen("/etc/machine-id", "re")) {
      std::array<char, 128> line{};
      if (std::fgets(line.data(), static_cast<int>(line.size()), id) != nullptr)
        identity += line.data();
      std::fclose(id);
    }
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : identity) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ULL;
    }
    std::string letters(kMarkLetters, 'x');
    for (char& c : letters) {
      c = kAlphabet[hash % kAlphabetSize];
      hash /= kAlphabetSize;
    }
    return letters;
  }();
  return mark;
}

void SetTemporaryNameSource(std::function<std::string()> source) {
  NameSource() = std::move(source);
}

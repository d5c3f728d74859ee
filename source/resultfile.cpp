// Checked writing of result files: one descriptor per report, a staging file
// that is renamed over the report or copied into it once complete, whole
// appends to the accumulation table, locks waited for while their holder
// makes progress, and the check of the results folder.
//
// The ways a ResultFile writes a report (WriteWay):
//
// | way               | the bytes go into                  | at Finish                            |
// |-------------------|------------------------------------|--------------------------------------|
// | renamed           | a temporary file beside the        | stored (fdatasync), given the owner, |
// |                   | target, locked from its creation   | group, mode, ACL and extended        |
// |                   |                                    | attributes of the file it replaces,  |
// |                   |                                    | renamed over it                      |
// | copied in place   | a temporary file beside the        | stored; then, under the file's lock  |
// |                   | target; else an unnamed file in    | (its name still leading to it), the  |
// |                   | $TMPDIR (else /tmp); else a file   | growth reserved, the file emptied,   |
// |                   | in memory; in memory, or in a      | its whole size reserved again and    |
// |                   | $TMPDIR held in memory (tmpfs), of | the copy written in, its close       |
// |                   | at most a quarter of the memory    | checked; one file at a time          |
// |                   | the run may use                    |                                      |
// | streamed in place | the file the kernel opened         | closed, its close checked            |
// | refused           | nothing: the write path is empty   | the reason                           |
//
// How the way is chosen (ChooseWriteWay, from what the constructor learns),
// from the first row that fits:
//
// | what stands at the path                                | the way           | staged in      |
// |--------------------------------------------------------|-------------------|----------------|
// | nothing, in a folder that cannot be opened             | refused           |                |
// | nothing; a file can be made beside it                  | renamed           | beside         |
// | nothing; no file can be made beside it                 | refused           |                |
// | what the kernel will not open for writing              | refused           |                |
// | not a regular file (a device, a FIFO)                  | streamed in place |                |
// | a regular file whose name leads to it (its link chain  |                   |                |
// | resolved, its folder opened):                          |                   |                |
// | - with one link, and a file made beside it             | renamed           | beside         |
// | - with a second hard link, and a file made beside it   | copied in place   | beside         |
// | - no file beside it on a full disk (ENOSPC, EDQUOT, no | refused           |                |
// |   inode left): a copy in place there could cut it      |                   |                |
// | - no file beside it in a folder that takes none from   | copied in place   | $TMPDIR, else  |
// |   this user (EACCES, EPERM, EROFS)                     |                   | memory         |
// | a regular file whose name cannot be followed to it: a  | copied in place   | $TMPDIR, else  |
// | link chain that does not end, a folder that cannot be  |                   | memory         |
// | opened, a name that no longer leads to the opened file |                   |                |
// | (a link re-pointed meanwhile)                          |                   |                |
// | either of the last two, with no file in $TMPDIR and    | refused           |                |
// | none in memory                                         |                   |                |
//
// At Finish a file to be renamed is copied in place instead, from beside,
// when the new file cannot take the owner, group, mode, ACL or extended
// attributes of the one it replaces, or when the rename fails with EBUSY or
// EXDEV (a mount point of its own, another file system).
//
// A copy in place, once the file's lock is held:
//
// | step                                   | when it cannot be done                       |
// |----------------------------------------|----------------------------------------------|
// | the name still leads to the opened     | the file now at the name is opened (never    |
// | file (for a name that led to it at     | through a link, never a non-regular file)    |
// | the start)                             | and locked instead; the fourth such move     |
// |                                        | loses the report                             |
// | the space beyond the earlier file's    | ENOSPC, EDQUOT, EFBIG: lost, the earlier     |
// | size reserved (fallocate, KEEP_SIZE)   | file untouched and cut back to its own size, |
// |                                        | which gives back what the reservation took;  |
// |                                        | no reservation on this file system: its free |
// |                                        | space (fstatvfs) must hold the whole report  |
// | the file emptied, its whole new size   | lost, with "; the earlier file is now        |
// | reserved again (a copy-on-write file   | incomplete"; the file ends where the new     |
// | system needs fresh blocks), the staged | bytes end                                    |
// | bytes written in, the file closed      |                                              |
//
// A run killed during a copy therefore leaves the earlier file, or the
// beginning of the new one, visibly short, never new bytes followed by the
// earlier file's. The lock of a file in place is waited for while its holder
// keeps changing the file, with a word on the console after kLockWaitNotice
// and again every kLockWaitRepeat, and given up after kLockWaitSeconds
// without a change. A file in place is locked only while its bytes go in,
// and no lock is taken while another is held, so runs at once can never wait
// for each other in a circle.
#include "resultfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <streambuf>
#include <system_error>
#include <utility>
#include <vector>

#include "kvx_assert.h"
#include "memory_limits.h"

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
  // `start` is the descriptor's offset, and the file may grow to `limit`
  // bytes: a write beyond fails with ENOMEM (a staging file in memory).
  DescriptorBuffer(int fd, std::uint64_t start, std::uint64_t limit)
      : fd_(fd), end_(start), limit_(limit) {
    Reset();
  }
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
    if (size > limit_ || end_ > limit_ - size) {
      error_ = ENOMEM;
      return false;
    }
    std::size_t written = 0;
    error_ = WriteFully(fd_, data, size, written);
    end_ += written;
    return error_ == 0;
  }

  int fd_;
  std::uint64_t end_;    // where the next byte goes
  std::uint64_t limit_;  // the largest size the file may reach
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
  kTimedOut,  // another process held it for kLockWaitSeconds without changing the file
};

// Whether the exclusive lock on `fd` was taken at once. errno tells why not:
// EWOULDBLOCK while another open file holds it, another error where locks
// cannot be taken at all. Every file that is locked is open for writing, so
// the lock also holds where flock is emulated by fcntl locks.
bool TryLock(int fd) {
  return Retried([fd] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0;
}

// SIGALRM's handler while a lock is waited for: it does nothing, and the
// blocking flock that the signal interrupts returns with EINTR.
extern "C" void WakeFromLockWait(int) {}

// The real-time timer and SIGALRM, lent to one wait for a lock and given back
// as they were: while it lives, SIGALRM is unblocked and handled by
// WakeFromLockWait, without SA_RESTART.
class AlarmClock {
 public:
  AlarmClock() {
    struct sigaction wake {};
    wake.sa_handler = WakeFromLockWait;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGALRM, &wake, &saved_action_);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, &saved_mask_);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, &saved_timer_);
  }
  ~AlarmClock() {
    Stop();
    sigaction(SIGALRM, &saved_action_, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    setitimer(ITIMER_REAL, &saved_timer_, nullptr);
  }
  AlarmClock(const AlarmClock&) = delete;
  AlarmClock& operator=(const AlarmClock&) = delete;

  // Rings after `delay`, then every 50 ms until stopped: a ring that comes
  // before the call it is to end has begun to wait is followed by another.
  void RingIn(std::chrono::microseconds delay) {
    const auto at_least = std::max(delay, std::chrono::microseconds{1000});
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(at_least.count() / 1000000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(at_least.count() % 1000000);
    timer.it_interval.tv_usec = 50 * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  void Stop() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }

 private:
  struct sigaction saved_action_ {};
  sigset_t saved_mask_{};
  itimerval saved_timer_{};
};

// What shows that the holder of a file's lock makes progress: the file's
// size, modification and change times.
struct FileState {
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileState& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileState StateOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  return FileState{st.st_size, st.st_mtim, st.st_ctim};
}

// How often the console says again that a lock is still waited for: every
// kLockWaitRepeat, or every kLockRepeatVariable seconds where that is set to
// a positive whole number (a test's short interval).
std::chrono::seconds LockRepeatInterval() {
  const char* seam = std::getenv(kLockRepeatVariable);
  if (seam == nullptr) return kLockWaitRepeat;
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(seam, &end, 10);
  if (errno != 0 || end == seam || *end != '\0' || seconds <= 0) return kLockWaitRepeat;
  return std::chrono::seconds{seconds};
}

// Takes the exclusive lock on `fd`, the file at `path`. While another process
// holds it, the run waits in a blocking flock, so that the kernel hands the
// lock on as soon as it is released and waiters are served in about the
// order in which they came (a waiter that only polled would lose its turn to
// every blocked one). The wait is given up only when the file has not
// changed (size, modification or change time) for kLockWaitSeconds: the
// engine's own runs that copy into the file one after another keep changing
// it, a stuck holder does not. After kLockWaitNotice the console says which
// file the run waits for, and then again at every LockRepeatInterval of the
// wait, with how long it has lasted, so that a wait without end is never
// taken for a hang. A timer ends the blocking call at each look.
Lock LockWithin(int fd, const std::string& path) {
  if (TryLock(fd)) return Lock::kHeld;
  if (errno != EWOULDBLOCK) return Lock::kNoLocks;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const std::chrono::seconds repeat = LockRepeatInterval();
  Clock::time_point unchanged_since = start;
  Clock::time_point next_notice = start + kLockWaitNotice;
  FileState seen = StateOf(fd);
  bool told = false;
  AlarmClock alarm;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const FileState state = StateOf(fd);
    if (!(state == seen)) {
      seen = state;
      unchanged_since = now;
    }
    if (now - unchanged_since >= kLockWaitSeconds) return Lock::kTimedOut;
    if (now >= next_notice) {
      if (!told) {
        std::cout << "\nKvx: waiting for the lock on " << path
                  << ", which another process holds (given up after " << kLockWaitSeconds.count()
                  << " seconds with no change to the file)\n";
      } else {
        std::cout << "\nKvx: still waiting for the lock on " << path << " after "
                  << std::chrono::duration_cast<std::chrono::seconds>(now - start).count()
                  << " seconds; the process that holds it keeps changing the file\n";
      }
      std::cout << std::flush;
      told = true;
      while (next_notice <= now) next_notice += repeat;
    }
    const Clock::time_point next = std::min(unchanged_since + kLockWaitSeconds, next_notice);
    alarm.RingIn(std::chrono::duration_cast<std::chrono::microseconds>(next - now));
    const int locked = flock(fd, LOCK_EX);
    const int code = errno;
    alarm.Stop();
    if (locked == 0) return Lock::kHeld;
    if (code != EINTR) return Lock::kNoLocks;
  }
}

WriteOutcome LockTimedOut() {
  return WriteOutcome{"its lock was held for " + std::to_string(kLockWaitSeconds.count()) +
                      " seconds with no change to the file"};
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
  std::uint64_t limit;  // the largest size its writers may give it
};

constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

std::vector<HeldFile>& HeldFiles() {
  static std::vector<HeldFile> held;
  return held;
}

void Hold(const std::string& write_path, int fd, std::uint64_t limit = kNoSizeLimit) {
  struct stat st {};
  KVX_ASSERT(fstat(fd, &st) == 0);
  for (const HeldFile& file : HeldFiles()) KVX_ASSERT(file.write_path != write_path);
  HeldFiles().push_back(HeldFile{write_path, fd, st.st_dev, st.st_ino, limit});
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

const HeldFile* HeldAt(const std::string& write_path) {
  for (const HeldFile& file : HeldFiles())
    if (file.write_path == write_path) return &file;
  return nullptr;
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

// Creates a file of a new temporary name (set in `name`) in the folder open as
// `folder_fd`, exclusively: never through a link, never over an existing
// name, another name drawn while one is taken. Returns its descriptor, or -1
// with errno set (EEXIST when kNameAttempts names were all taken).
int CreateExclusively(int folder_fd, mode_t mode, std::string& name) {
  for (int tried = 0; tried < kNameAttempts; ++tried) {
    name = NextTemporaryName();
    const int fd = Retried([&] {
      return openat(folder_fd, name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    });
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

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
    file.fd = CreateExclusively(folder_fd, mode, file.name);
    if (file.fd < 0) {
      made.error = errno;
      return Failure(errno, "no file can be created");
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

// The folder in which a report that cannot be staged beside its file is
// staged: $TMPDIR, else /tmp.
std::string SystemTemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// A staging file without a name in the system's temporary folder: made with
// O_TMPFILE where its file system has it, else created exclusively under a
// temporary name and removed at once, so that nothing is left there when the
// run is killed. Returns -1 with errno set when none can be made.
int TemporaryFolderFile() {
  const std::string folder = SystemTemporaryFolder();
#ifdef O_TMPFILE
  const int unnamed =
      Retried([&] { return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  // Older kernels and some file systems have no O_TMPFILE (EISDIR, EOPNOTSUPP).
  if (unnamed >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return unnamed;
#endif
  const int folder_fd = OpenFolder(folder);
  if (folder_fd < 0) return -1;
  std::string name;
  const int fd = CreateExclusively(folder_fd, 0600, name);
  if (fd >= 0) unlinkat(folder_fd, name.c_str(), 0);
  const int code = errno;
  close(folder_fd);
  errno = code;
  return fd;
}

// A staging file in memory, where no file can be made anywhere. Returns -1
// with errno set when the system has none (ENOSYS).
int MemoryFile() {
#if defined(__linux__) && defined(MFD_CLOEXEC)
  return memfd_create("kvx-report", MFD_CLOEXEC);
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The largest report staged in memory: a quarter of the memory the process
// may use, so that a report in memory can never take the memory that the run,
// or the machine, needs.
std::uint64_t MemoryStagingLimit() { return UsableMemory(ProcessMemoryLimits()) / 4; }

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

// Reserves the space of bytes [from, to) of the regular file open as `fd`
// without changing its size or a byte of it (fallocate with
// FALLOC_FL_KEEP_SIZE), so that writing them cannot run out of space. Returns
// whether the space is reserved; `refused` holds the reason where the file
// system reserves space but not this much (a full disk, a quota, a file size
// limit). A refused reservation gives back what it took: ext4 keeps the
// blocks it found before it ran out, past the file's end, where they would
// hold the disk's space through later runs; cutting the file to its own size
// again frees them. A file system that reserves none leaves both empty.
struct Reservation {
  bool reserved = false;
  WriteOutcome refused;
};
Reservation ReserveSpace(int fd, off_t from, off_t to) {
  if (to <= from) return Reservation{true, {}};
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  if (Retried([&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from); }) == 0)
    return Reservation{true, {}};
  const int code = errno;
  if (code == ENOSPC || code == EDQUOT || code == EFBIG) {
    struct stat st {};
    if (fstat(fd, &st) == 0) Retried([&] { return ftruncate(fd, st.st_size); });
    return Reservation{false, Failure(code, "no space can be reserved")};
  }
#else
  static_cast<void>(fd);
#endif
  return Reservation{};
}

// Whether the file system of the file open as `fd` has `size` bytes free
// for this user, as far as it tells (fstatvfs): the check of a file system
// that reserves no space. One that tells nothing is taken at its word.
bool HasRoomFor(int fd, off_t size) {
  struct statvfs st {};
  if (fstatvfs(fd, &st) != 0 || st.f_frsize == 0) return true;
  const auto free_bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  return static_cast<unsigned long long>(size) <= free_bytes;
}

// Whether the file open as `fd` lies on a file system held in memory
// (tmpfs, ramfs), whose pages count against the memory of the run.
bool HeldInMemory(int fd) {
#if defined(__linux__)
  constexpr unsigned long kTmpfs = 0x01021994;
  constexpr unsigned long kRamfs = 0x858458f6;
  struct statfs st {};
  if (fstatfs(fd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type);
  return type == kTmpfs || type == kRamfs;
#else
  static_cast<void>(fd);
  return false;
#endif
}

// How many times a copy in place follows its name to the file that took it
// meanwhile (another run renamed its report over it) before it gives the
// report up: a name that keeps changing under every lock is not waited for.
constexpr int kNameMoves = 3;

// What the error of a copy in place adds once it has changed the earlier file.
const char kEarlierIncomplete[] = "; the earlier file is now incomplete";

}  // namespace

CheckedOutput::CheckedOutput(const std::string& path, bool append) : out_(nullptr) {
  std::uint64_t limit = kNoSizeLimit;
  std::uint64_t start = 0;
  if (const HeldFile* held = HeldAt(path)) {
    fd_ = held->fd;
    limit = held->limit;
    opened_ = Position(fd_, append);
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    start = at > 0 ? static_cast<std::uint64_t>(at) : 0;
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
  buffer_ = std::make_unique<DescriptorBuffer>(fd_, start, limit);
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

namespace {

// Whether the staging place of a choice is where the bytes go, or the place
// to try before the choice can be made.
enum class Place { kChosen, kToTry };

WriteChoice Choice(WriteWay way, Place is, Staging place, bool names_target) {
  WriteChoice choice;
  choice.way = way;
  (is == Place::kChosen ? choice.staging : choice.try_next) = place;
  choice.names_target = names_target;
  return choice;
}

WriteChoice Refused(Refusal why) {
  WriteChoice choice;
  choice.refusal = why;
  return choice;
}

}  // namespace

WriteChoice ChooseWriteWay(const WriteFacts& f) {
  if (!f.exists) {
    // A new file, made as a plain program makes one: beside its name, or not.
    if (!f.folder_opened) return Refused(Refusal::kFolder);
    if (f.beside == Attempt::kUntried)
      return Choice(WriteWay::kRenamed, Place::kToTry, Staging::kBeside, false);
    if (f.beside != Attempt::kDone) return Refused(Refusal::kBeside);
    WriteChoice renamed = Choice(WriteWay::kRenamed, Place::kChosen, Staging::kBeside, false);
    renamed.try_rename = f.rename == Attempt::kUntried;
    return renamed;
  }
  if (!f.opened) return Refused(Refusal::kOpen);
  if (!f.regular) return Choice(WriteWay::kStreamedInPlace, Place::kChosen, Staging::kNone, false);
  // The file is replaced, or staged for, beside its name only when that name
  // is known to lead to the file that the kernel opened.
  const bool trusted = f.resolved && f.folder_opened && f.names_opened;
  if (trusted) {
    const WriteWay way = f.single_link ? WriteWay::kRenamed : WriteWay::kCopiedInPlace;
    if (f.beside == Attempt::kUntried) return Choice(way, Place::kToTry, Staging::kBeside, true);
    // A full disk or no inode left keeps the earlier file: no other place is
    // tried, since a copy in place there could leave it cut.
    if (f.beside == Attempt::kFailed) return Refused(Refusal::kBeside);
    if (f.beside == Attempt::kDone) {
      const WriteChoice copied =
          Choice(WriteWay::kCopiedInPlace, Place::kChosen, Staging::kBeside, true);
      if (!f.single_link) return copied;
      // What the new file cannot take, or a name that cannot be renamed over
      // (a mount point of its own, another file system), the earlier file
      // keeps when it is written in place.
      if (f.attributes == Attempt::kFailed || (f.rename == Attempt::kFailed && f.rename_busy))
        return copied;
      WriteChoice renamed = Choice(WriteWay::kRenamed, Place::kChosen, Staging::kBeside, true);
      renamed.take_attributes = f.attributes == Attempt::kUntried;
      renamed.try_rename = !renamed.take_attributes && f.rename == Attempt::kUntried;
      return renamed;
    }
    // kNoNewFile: the folder takes no new file from this user, while the file
    // in it may be written: staged elsewhere and copied in, as a plain
    // program writes it.
  }
  if (f.temporary_folder == Attempt::kUntried)
    return Choice(WriteWay::kCopiedInPlace, Place::kToTry, Staging::kTemporaryFolder, trusted);
  if (f.temporary_folder == Attempt::kDone)
    return Choice(WriteWay::kCopiedInPlace, Place::kChosen, Staging::kTemporaryFolder, trusted);
  if (f.memory == Attempt::kUntried)
    return Choice(WriteWay::kCopiedInPlace, Place::kToTry, Staging::kMemory, trusted);
  if (f.memory == Attempt::kDone)
    return Choice(WriteWay::kCopiedInPlace, Place::kChosen, Staging::kMemory, trusted);
  return Refused(Refusal::kStaging);
}

ResultFile::ResultFile(std::string path) : path_(std::move(path)), target_(path_) {
  struct stat named {};
  struct stat opened {};
  facts_.exists = lstat(path_.c_str(), &named) == 0;
  if (facts_.exists) {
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
    facts_.opened = opened_fd_ >= 0;
    if (!facts_.opened) {
      open_failed_ = Failure(errno, "the file cannot be opened");
    } else {
      created_target_ = dangling;
      facts_.regular = fstat(opened_fd_, &opened) == 0 && S_ISREG(opened.st_mode);
      facts_.single_link = facts_.regular && opened.st_nlink == 1;
      if (facts_.regular && S_ISLNK(named.st_mode)) target_ = FollowLinks(path_);
      facts_.resolved = !target_.empty();
    }
  }
  if (!facts_.exists || (facts_.regular && facts_.resolved)) {
    folder_fd_ = OpenFolder(FolderOf(target_));
    facts_.folder_opened = folder_fd_ >= 0;
    if (!facts_.folder_opened) {
      folder_failed_ = Failure(errno, "no file can be created");
    } else {
      target_name_ = fs::path(target_).filename().string();
      // A name read by hand that no longer leads to the file the kernel
      // opened (a link re-pointed meanwhile) must not be renamed over, nor
      // staged beside: it may be a file the kernel never let this user write.
      facts_.names_opened = facts_.exists && NamesOpenFile(folder_fd_, target_name_, opened_fd_);
    }
  }
  for (choice_ = ChooseWriteWay(facts_); choice_.try_next != Staging::kNone;
       choice_ = ChooseWriteWay(facts_))
    MakeStaging(choice_.try_next);
  switch (choice_.way) {
    case WriteWay::kRefused:
      break;
    case WriteWay::kStreamedInPlace:
      write_path_ = path_;
      Hold(write_path_, opened_fd_);
      break;
    case WriteWay::kRenamed:
    case WriteWay::kCopiedInPlace: {
      write_path_ = choice_.staging == Staging::kBeside ? Beside(target_, staging_name_) : path_;
      // A staging file in memory, or in a $TMPDIR held in memory (tmpfs,
      // whose pages the run's memory limit counts), takes no more than its
      // share of memory: a larger report is lost with the reason, never grown
      // until the system ends the run.
      const bool in_memory =
          choice_.staging == Staging::kMemory ||
          (choice_.staging == Staging::kTemporaryFolder && HeldInMemory(staging_fd_));
      Hold(write_path_, staging_fd_, in_memory ? MemoryStagingLimit() : kNoSizeLimit);
      break;
    }
  }
}

ResultFile::~ResultFile() {
  if (!finished_) Release();
}

void ResultFile::MakeStaging(Staging place) {
  KVX_ASSERT(staging_fd_ < 0 && place != Staging::kNone);
  switch (place) {
    case Staging::kBeside: {
      TemporaryFile made;
      const WriteOutcome created = CreateTemporary(folder_fd_, facts_.exists ? 0600 : 0666, made);
      if (created.ok()) {
        staging_name_ = made.name;
        staging_fd_ = made.fd;
        facts_.beside = Attempt::kDone;
      } else {
        beside_failed_ = created;
        facts_.beside = FolderTakesNoFile(made.error) ? Attempt::kNoNewFile : Attempt::kFailed;
      }
      return;
    }
    case Staging::kTemporaryFolder:
    case Staging::kMemory: {
      const bool memory = place == Staging::kMemory;
      staging_fd_ = memory ? MemoryFile() : TemporaryFolderFile();
      const Attempt made = staging_fd_ >= 0 ? Attempt::kDone : Attempt::kFailed;
      // The first place that failed tells the reason of a refusal.
      if (made == Attempt::kFailed && staging_failed_.ok())
        staging_failed_ = Failure(errno, "no file can be created");
      (memory ? facts_.memory : facts_.temporary_folder) = made;
      return;
    }
    case Staging::kNone:
      break;
  }
}

WriteOutcome ResultFile::PutInPlace() {
  if (choice_.way == WriteWay::kStreamedInPlace) return Closed(opened_fd_);
  if (const int code = Stored(staging_fd_); code != 0)
    return Failure(code, "the file cannot be written");
  if (choice_.take_attributes) {
    facts_.attributes = TakeAttributes(staging_fd_, opened_fd_) ? Attempt::kDone : Attempt::kFailed;
    choice_ = ChooseWriteWay(facts_);
  }
  if (choice_.try_rename) {
    const WriteOutcome renamed = Rename();
    if (facts_.rename == Attempt::kDone || choice_.way == WriteWay::kRenamed) return renamed;
  }
  KVX_ASSERT(choice_.way == WriteWay::kCopiedInPlace);
  return CopyInPlace();
}

WriteOutcome ResultFile::Rename() {
  if (renameat(folder_fd_, staging_name_.c_str(), folder_fd_, target_name_.c_str()) == 0) {
    facts_.rename = Attempt::kDone;
    choice_ = ChooseWriteWay(facts_);
    staging_name_.clear();
    created_target_ = false;
    return Closed(staging_fd_);
  }
  const int code = errno;
  facts_.rename = Attempt::kFailed;
  facts_.rename_busy = code == EBUSY || code == EXDEV;
  choice_ = ChooseWriteWay(facts_);
  return Failure(code, "the file cannot be renamed");
}

WriteOutcome ResultFile::CopyInPlace() {
  // Nothing of the file is touched until its lock is held; a lock that
  // another process keeps without changing the file leaves it as it was.
  // Once it is held, the name must still lead to the file: another run may
  // have renamed its report over the name meanwhile, and the report of the
  // run that finishes last is to stand there, so it goes into the file that
  // now has the name.
  for (int moved = 0;; ++moved) {
    if (LockWithin(opened_fd_, path_) == Lock::kTimedOut) return LockTimedOut();
    if (!choice_.names_target || NamesOpenFile(folder_fd_, target_name_, opened_fd_)) break;
    if (moved == kNameMoves)
      return WriteOutcome{"its name was given to another file " + std::to_string(kNameMoves + 1) +
                          " times while it was written"};
    if (WriteOutcome reopened = OpenNameAgain(); !reopened.ok()) return reopened;
  }
  struct stat staged {};
  struct stat earlier {};
  if (fstat(staging_fd_, &staged) != 0 || fstat(opened_fd_, &earlier) != 0)
    return Failure(errno, "the file cannot be read");
  // The space the new content needs beyond the earlier file's size is
  // reserved before a byte changes: where the disk cannot give it, the
  // earlier file stays exactly as it was. A file system that reserves no
  // space must show the whole new size free.
  const Reservation growth = ReserveSpace(opened_fd_, earlier.st_size, staged.st_size);
  if (!growth.refused.ok()) return growth.refused;
  if (!growth.reserved && !HasRoomFor(opened_fd_, staged.st_size))
    return Failure(ENOSPC, "no space can be reserved");
  // Then the file is emptied, as a plain program's write empties it, and the
  // whole new size is reserved again before the first byte goes in: a file
  // system that writes in place gives back the blocks just freed, a
  // copy-on-write one gives fresh blocks. A run killed from here on leaves
  // the beginning of the new report, visibly short, never new bytes followed
  // by the earlier report's.
  WriteOutcome outcome = Position(opened_fd_, false);
  const bool emptied = outcome.ok();
  const bool changed = emptied && earlier.st_size > 0;  // the earlier bytes are gone
  if (emptied) outcome = ReserveSpace(opened_fd_, 0, staged.st_size).refused;
  std::vector<char> block(1 << 16);
  off_t copied = 0;
  while (outcome.ok()) {
    const ssize_t got =
        Retried([&] { return pread(staging_fd_, block.data(), block.size(), copied); });
    if (got < 0) {
      outcome = Failure(errno, "the file cannot be read");
      break;
    }
    if (got == 0) break;
    std::size_t written = 0;
    outcome = WriteAll(opened_fd_, block.data(), static_cast<std::size_t>(got), written);
    // The staged bytes are stored already: their pages need not stay in memory.
    posix_fadvise(staging_fd_, copied, got, POSIX_FADV_DONTNEED);
    copied += static_cast<off_t>(written);
  }
  // Where nothing stood in the file before (a link's target made by this
  // run, an empty file), a failed copy empties it again, as it was.
  const bool had_content = !created_target_ && earlier.st_size > 0;
  if (!outcome.ok()) {
    // The file ends where the new bytes end, and holds no reserved space
    // past that end.
    if (emptied) Retried([&] { return ftruncate(opened_fd_, had_content ? copied : 0); });
    if (changed && had_content) outcome.error += kEarlierIncomplete;
    DropCreatedTarget();
  }
  created_target_ = false;
  WriteOutcome closed = Closed(opened_fd_);  // the close releases the lock
  if (!closed.ok() && outcome.ok() && changed && had_content) closed.error += kEarlierIncomplete;
  return FirstFailure(outcome, closed);
}

WriteOutcome ResultFile::OpenNameAgain() {
  // The file that the run opened has lost its name: it is let go, lock and
  // all, and what stands at the name now is opened as the constructor opens
  // a file (with O_CREAT, so that the kernel's rules for a file another user
  // planted in a sticky folder apply), but never through a link or into
  // what is not a regular file (O_NONBLOCK: a FIFO with no reader is
  // refused, not waited for).
  DropCreatedTarget();
  Closed(opened_fd_);
  struct stat named {};
  const bool existed = fstatat(folder_fd_, target_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = Retried([&] {
    return openat(folder_fd_, target_name_.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  });
  if (fd < 0 && errno != ELOOP && errno != ENXIO)
    return Failure(errno, "the file cannot be opened");
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    if (fd >= 0) close(fd);
    return WriteOutcome{"its name was given to what is not a regular file"};
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  opened_fd_ = fd;
  created_target_ = !existed;
  return {};
}

void ResultFile::DropCreatedTarget() {
  if (!created_target_ || folder_fd_ < 0 || opened_fd_ < 0) return;
  // The target that a link's creation made, still empty: the report did not
  // come to be, so neither does its file.
  struct stat held {};
  if (NamesOpenFile(folder_fd_, target_name_, opened_fd_) && fstat(opened_fd_, &held) == 0 &&
      held.st_size == 0)
    unlinkat(folder_fd_, target_name_.c_str(), 0);
  created_target_ = false;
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
  DropCreatedTarget();
  if (opened_fd_ >= 0) Closed(opened_fd_);
  if (folder_fd_ >= 0) close(folder_fd_);
  folder_fd_ = -1;
}

WriteOutcome ResultFile::Finish(const WriteOutcome& written) {
  KVX_ASSERT(!finished_);
  finished_ = true;
  WriteOutcome refused;
  switch (choice_.refusal) {
    case Refusal::kNone:
      break;
    case Refusal::kOpen:
      refused = open_failed_;
      break;
    case Refusal::kFolder:
      refused = folder_failed_;
      break;
    case Refusal::kBeside:
      refused = beside_failed_;
      break;
    case Refusal::kStaging:
      refused = beside_failed_.ok() ? staging_failed_ : beside_failed_;
      break;
  }
  WriteOutcome outcome = FirstFailure(refused, written);
  if (outcome.ok()) outcome = PutInPlace();
  Release();
  if (!outcome.ok()) outcome.failed_path = NamedPath();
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

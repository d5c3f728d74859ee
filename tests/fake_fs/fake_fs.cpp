// A library that the end-to-end tests preload (LD_PRELOAD) into the engine to
// give it the file systems that this machine does not have, and to stop it at
// the moments a test must look at. It changes nothing unless KVX_FAKE_FS or
// one of the other variables below is set. KVX_FAKE_FS holds words separated
// by commas:
// - "no-attributes": fchmod and fchown fail with EPERM, as on FAT or exFAT
//   for a user who is not the mount's owner;
// - "no-flock": flock fails with ENOLCK, as on NFS mounted with nolock;
// - "flock-excludes-nothing": flock succeeds at once for every operation and
//   takes no lock, as on NFS mounted with nolock seen from another machine:
//   the lock excludes nothing;
// - "fcntl-flock": flock is carried out with whole-file fcntl locks, as the
//   Linux NFS client does: an exclusive lock needs a descriptor open for
//   writing (EBADF otherwise), and closing any descriptor of a file releases
//   the process's lock on it;
// - "unlink-before-lock": every other exclusive flock, blocking or not, of a
//   file whose name starts with ".kvx-" (the 1st, 3rd, ...) first removes
//   the file's name, as another run's sweep could between its creation and
//   its lock;
// - "deferred-quota", with KVX_FAKE_FS_QUOTA=<bytes>: a quota that only the
//   flush reports, as on NFS or under disk quotas. write and pwrite to regular
//   files share one total of <bytes> for the whole process; a call that goes
//   beyond it stores what still fits (maybe nothing) and returns the whole
//   size asked for. From then on fsync, fdatasync and close of any descriptor
//   of a file that lost bytes this way fail with EDQUOT (close still closes
//   it). Writes to pipes, terminals and other files that are not regular
//   count for nothing.
// - "slow-in-place", with KVX_FAKE_FS_SLOW_MS=<milliseconds> (default 1000):
//   every write to a regular file that has more than one hard link and whose
//   name does not start with ".kvx-" waits that long first, as a copy into a
//   large report on a slow file system (FUSE, NFS) takes that long;
// - "no-fallocate": fallocate fails with EOPNOTSUPP, as on file systems that
//   reserve no space (exFAT through FUSE, some network file systems);
// - "no-memfd": memfd_create fails with ENOSYS, as on kernels without it;
// - "no-statfs": statfs, fstatfs, statvfs and fstatvfs fail with ENOSYS, as
//   on file systems that tell neither their kind nor their free space (some
//   FUSE file systems).
// KVX_FAKE_FS_FALLOCATE_ERROR=<EDQUOT|EFBIG|ENOSPC|EOPNOTSUPP|EIO>: every
// fallocate fails with that error, as under a quota, beyond a file size limit,
// on a full disk, where the file system reserves nothing or on a disk error.
// KVX_FAKE_FS_FALLOCATE_AFTER_EMPTYING=<EDQUOT|EFBIG|ENOSPC|EOPNOTSUPP>: every
// fallocate of a file that this process emptied (ftruncate to 0) fails with
// that error, as where emptying gave back no space (the blocks are shared
// with a copy, or another writer took them at once).
// KVX_FAKE_FS_FTRUNCATE_EIO=<name>: every ftruncate of a file called <name>
// fails with EIO, as a disk error would fail it.
// KVX_FAKE_FS_WRITE_LIMIT=<name>:<bytes>: a file called <name> takes no byte
// at or beyond offset <bytes>: a write or pwrite that reaches there writes
// what fits before it, and one that starts there fails with EFBIG, as under a
// file size limit (ulimit -f) that spares every other file.
// KVX_FAKE_FS_TMPFILE_ERROR=<EISDIR|EOPNOTSUPP>: an open with O_TMPFILE fails
// with that error, as on kernels older than O_TMPFILE (EISDIR) and file
// systems without it (EOPNOTSUPP).
// KVX_FAKE_FS_NO_NEW_FILE=<folder>[:<folder>...]: an open or openat that
// would make a new file in one of these folders (O_CREAT of a name that does
// not exist, O_TMPFILE) fails with EACCES, as in a folder that the user may
// not write; files that exist there are opened as usual.
// KVX_FAKE_FS_PAUSE=<folder>: the first rename of a ".kvx-" file writes
// <folder>/paused (holding the renamed file's path) and waits until
// <folder>/resume exists (two minutes at most). With
// KVX_FAKE_FS_PAUSE_WRITE=<name> too, the pause is taken at the first write
// to a file called <name> instead (paused holding that file's path), and no
// rename pauses; with KVX_FAKE_FS_PAUSE_WRITE_SKIP=<n> as well, the first <n>
// writes to such a file go through and the pause is taken at the next, in
// the middle of a copy.
// KVX_FAKE_FS_OTHER_APPEND=<name> with KVX_FAKE_FS_OTHER_TEXT=<text>: just
// before the first write to a file called <name>, <text> is appended to it
// through a descriptor of its own, as a run that takes no lock would append.
// KVX_FAKE_FS_RENAME_OVER=<name>: just before every exclusive flock of a file
// called <name>, a new file holding "planted <n>\n" is renamed over that
// name, as another run that finishes its report at that moment renames it:
// the name never leads to the file that is being locked.
// KVX_FAKE_FS_HOST=<name>: uname and gethostname give <name> as the node
// name, so that one machine can play two.
// KVX_FAKE_FS_MACHINE_ID=<id>: fopen and fopen64 of /etc/machine-id for
// reading give a stream in memory that holds <id> and a line end, so that
// two machines can share a host name and differ in their machine ids.
// KVX_FAKE_FS_REPOINT=<link>:<target>: just after the first open() of a path
// whose last component is that of <link> succeeds, the symbolic link <link>
// is replaced by one that points at <target> (made as <link>.repointing and
// renamed over it, so atomically; the run aborts if that fails), as another
// user could re-point it between the engine's open and its next look at the
// name. Only open() and open64() count, not openat().
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>

namespace {

bool HasWord(const char* word) {
  const char* words = std::getenv("KVX_FAKE_FS");
  if (words == nullptr) return false;
  const std::string list = std::string(",") + words + ",";
  return list.find(std::string(",") + word + ",") != std::string::npos;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The real rename, which the library's own renames use so as not to pause.
int RealRename(const char* from, const char* to) {
  static const auto real = Next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

// The path of the file open as `fd`, empty when it cannot be read.
std::string PathOf(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t got = readlink(link.c_str(), buffer, sizeof buffer - 1);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsEngineTemporary(const std::string& path) { return BaseName(path).rfind(".kvx-", 0) == 0; }

int FcntlLock(int fd, int operation) {
  struct flock lock {};
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  switch (operation & ~LOCK_NB) {
    case LOCK_EX:
      lock.l_type = F_WRLCK;
      break;
    case LOCK_SH:
      lock.l_type = F_RDLCK;
      break;
    default:
      lock.l_type = F_UNLCK;
      break;
  }
  const int result = fcntl(fd, (operation & LOCK_NB) != 0 ? F_SETLK : F_SETLKW, &lock);
  if (result != 0 && (errno == EACCES || errno == EAGAIN)) errno = EWOULDBLOCK;
  return result;
}

// Whether the one pause of KVX_FAKE_FS_PAUSE has been taken.
bool paused = false;

// Takes the pause of KVX_FAKE_FS_PAUSE, if it is set and not taken yet:
// writes <folder>/paused holding `path` (whole, through a ".part" file and a
// rename) and waits until <folder>/resume exists, two minutes at most.
void PauseOnce(const std::string& path) {
  const char* folder = std::getenv("KVX_FAKE_FS_PAUSE");
  if (folder == nullptr || paused) return;
  paused = true;
  const std::string marker = std::string(folder) + "/paused";
  const std::string partial = marker + ".part";
  if (FILE* out = std::fopen(partial.c_str(), "w")) {
    std::fputs(path.c_str(), out);
    std::fclose(out);
    RealRename(partial.c_str(), marker.c_str());
  }
  const std::string resume = std::string(folder) + "/resume";
  const timespec step{0, 10 * 1000 * 1000};
  for (int waited = 0; waited < 12000 && access(resume.c_str(), F_OK) != 0; ++waited)
    nanosleep(&step, nullptr);
}

void PauseAtRename(const std::string& from) {
  if (std::getenv("KVX_FAKE_FS_PAUSE_WRITE") == nullptr && IsEngineTemporary(from)) PauseOnce(from);
}

std::string InFolder(int folder_fd, const char* name) {
  if (name[0] == '/' || folder_fd == AT_FDCWD) return name;
  return PathOf(folder_fd) + "/" + name;
}

// The files (device and inode) that lost bytes beyond the deferred quota.
std::set<std::pair<dev_t, ino_t>>& OverQuota() {
  // Never destroyed: a close during the process's exit may still look.
  static auto* files = new std::set<std::pair<dev_t, ino_t>>;
  return *files;
}

// Whether `fd` is a descriptor of a file that lost bytes beyond the quota.
bool LostBytes(int fd) {
  if (OverQuota().empty()) return false;
  struct stat st {};
  const int saved = errno;
  const bool lost = fstat(fd, &st) == 0 && OverQuota().count({st.st_dev, st.st_ino}) != 0;
  errno = saved;
  return lost;
}

// Runs the real fsync or fdatasync `sync` on `fd`; a file that lost bytes
// beyond the quota fails it with EDQUOT, as the flush reports them.
int SyncWithinQuota(int (*sync)(int), int fd) {
  const int result = sync(fd);
  if (result != 0 || !LostBytes(fd)) return result;
  errno = EDQUOT;
  return -1;
}

// The deferred quota: whether it is on, and its bytes left. One for every
// kind of write (a static of WithinQuota would be one per instance).
struct Quota {
  bool on;
  unsigned long long left;
};
Quota& DeferredQuota() {
  static Quota quota = [] {
    const char* bytes = std::getenv("KVX_FAKE_FS_QUOTA");
    return Quota{HasWord("deferred-quota"),
                 bytes != nullptr ? std::strtoull(bytes, nullptr, 10) : 0};
  }();
  return quota;
}

// Writes `size` bytes to `fd` with `store` (the real call, given how many of
// them to store) under the deferred quota, when it is on.
template <typename Store>
ssize_t WithinQuota(int fd, std::size_t size, Store store) {
  Quota& quota = DeferredQuota();
  struct stat st {};
  if (!quota.on || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return store(size);
  const std::size_t fits = static_cast<std::size_t>(std::min<unsigned long long>(size, quota.left));
  const ssize_t stored = fits > 0 ? store(fits) : 0;
  if (stored < 0) return stored;
  quota.left -= static_cast<unsigned long long>(stored);
  // A short write of the real call is passed on as it is: nothing was lost.
  if (fits == size || static_cast<std::size_t>(stored) < fits) return stored;
  OverQuota().insert({st.st_dev, st.st_ino});
  return static_cast<ssize_t>(size);
}

// Re-points the link of KVX_FAKE_FS_REPOINT, once, when `path` (just opened)
// has the link's last component.
void RepointAfterOpen(const char* path) {
  static bool repointed = false;
  const char* setting = std::getenv("KVX_FAKE_FS_REPOINT");
  if (setting == nullptr || repointed) return;
  const char* colon = std::strchr(setting, ':');
  if (colon == nullptr) return;
  const std::string link(setting, colon);
  if (BaseName(path) != BaseName(link)) return;
  repointed = true;
  const std::string beside = link + ".repointing";
  unlink(beside.c_str());
  if (symlink(colon + 1, beside.c_str()) != 0 || RealRename(beside.c_str(), link.c_str()) != 0)
    std::abort();
}

// The stream of KVX_FAKE_FS_MACHINE_ID for an fopen of `path` with `mode`,
// or `real`'s stream when the variable is unset or the call opens anything
// else than /etc/machine-id for reading.
FILE* MachineIdOr(FILE* (*real)(const char*, const char*), const char* path, const char* mode) {
  const char* id = std::getenv("KVX_FAKE_FS_MACHINE_ID");
  if (id == nullptr || path == nullptr || std::strcmp(path, "/etc/machine-id") != 0 ||
      mode[0] != 'r' || std::strchr(mode, '+') != nullptr)
    return real(path, mode);
  // Never destroyed, and never changed once made: every stream reads it.
  static std::string* const text = new std::string(std::string(id) + "\n");
  return fmemopen(text->data(), text->size(), "r");
}

bool NeedsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The real path of `folder`, or `folder` itself when it cannot be resolved.
std::string RealFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  return realpath(folder.c_str(), resolved) != nullptr ? std::string(resolved) : folder;
}

// Whether an open of `path` (in the folder open as `folder_fd`) with `flags`
// would make a new file in a folder that KVX_FAKE_FS_NO_NEW_FILE lists.
bool RefusedAsNewFile(int folder_fd, const char* path, int flags) {
  const char* list = std::getenv("KVX_FAKE_FS_NO_NEW_FILE");
  if (list == nullptr || path == nullptr) return false;
  std::string folder;
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    folder = InFolder(folder_fd, path);
  } else if ((flags & O_CREAT) != 0) {
    struct stat st {};
    const int saved = errno;
    const bool exists = fstatat(folder_fd, path, &st, 0) == 0;
    errno = saved;
    if (exists) return false;
    const std::string full = InFolder(folder_fd, path);
    const std::size_t slash = full.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
  } else {
    return false;
  }
  const std::string real = RealFolder(folder);
  std::string folders = list;
  for (std::size_t at = 0; at <= folders.size();) {
    const std::size_t colon = std::min(folders.find(':', at), folders.size());
    if (colon > at && RealFolder(folders.substr(at, colon - at)) == real) return true;
    at = colon + 1;
  }
  return false;
}

// Waits KVX_FAKE_FS_SLOW_MS before a write to `fd` under "slow-in-place", when
// `fd` is a regular file with more than one hard link, not a temporary file.
void SlowInPlace(int fd) {
  static const bool slow = HasWord("slow-in-place");
  if (!slow) return;
  const int saved = errno;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
      !IsEngineTemporary(PathOf(fd))) {
    const char* setting = std::getenv("KVX_FAKE_FS_SLOW_MS");
    const long ms = setting != nullptr ? std::atol(setting) : 1000;
    timespec step{ms / 1000, (ms % 1000) * 1000 * 1000};
    while (nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
  }
  errno = saved;
}

using OpenFunction = int (*)(const char*, int, ...);

// Renames a new file over the name of `fd` when KVX_FAKE_FS_RENAME_OVER names
// its file.
void RenameOverBeforeLock(int fd) {
  static const char* name = std::getenv("KVX_FAKE_FS_RENAME_OVER");
  static int planted = 0;
  if (name == nullptr) return;
  const int saved = errno;
  const std::string path = PathOf(fd);
  if (BaseName(path) == name) {
    const std::string beside = path + ".planted";
    if (FILE* out = std::fopen(beside.c_str(), "w")) {
      std::fprintf(out, "planted %d\n", ++planted);
      std::fclose(out);
      RealRename(beside.c_str(), path.c_str());
    }
  }
  errno = saved;
}

// Opens `path` with `real`, then re-points the link if it is time to.
int OpenThen(OpenFunction real, const char* path, int flags, mode_t mode) {
  const int fd = real(path, flags, mode);
  if (fd >= 0) {
    const int saved = errno;
    RepointAfterOpen(path);
    errno = saved;
  }
  return fd;
}

using OpenAtFunction = int (*)(int, const char*, int, ...);

// The error that the variable `name` names (one of those the header lists),
// or 0 when it is unset or names none.
int ErrorNamed(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  const std::pair<const char*, int> known[] = {{"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},
                                               {"ENOSPC", ENOSPC}, {"EOPNOTSUPP", EOPNOTSUPP},
                                               {"EISDIR", EISDIR}, {"EIO", EIO}};
  for (const auto& [text, code] : known)
    if (std::strcmp(value, text) == 0) return code;
  return 0;
}

// The files (device and inode) that this process emptied with ftruncate.
std::set<std::pair<dev_t, ino_t>>& Emptied() {
  static auto* files = new std::set<std::pair<dev_t, ino_t>>;
  return *files;
}

// The error that a fallocate of `fd` fails with, or 0: "no-fallocate",
// KVX_FAKE_FS_FALLOCATE_ERROR, or KVX_FAKE_FS_FALLOCATE_AFTER_EMPTYING for a
// file this process emptied.
int FallocateRefusal(int fd) {
  static const int refusal =
      HasWord("no-fallocate") ? EOPNOTSUPP : ErrorNamed("KVX_FAKE_FS_FALLOCATE_ERROR");
  static const int after_emptying = ErrorNamed("KVX_FAKE_FS_FALLOCATE_AFTER_EMPTYING");
  if (refusal != 0 || after_emptying == 0) return refusal;
  struct stat st {};
  return fstat(fd, &st) == 0 && Emptied().count({st.st_dev, st.st_ino}) != 0 ? after_emptying : 0;
}

// Runs the real ftruncate or ftruncate64 `cut`: fails with EIO for a file of
// KVX_FAKE_FS_FTRUNCATE_EIO, and records a file emptied for
// KVX_FAKE_FS_FALLOCATE_AFTER_EMPTYING.
template <typename Cut>
int Truncated(int fd, off64_t length, Cut cut) {
  static const char* failing = std::getenv("KVX_FAKE_FS_FTRUNCATE_EIO");
  if (failing != nullptr && BaseName(PathOf(fd)) == failing) {
    errno = EIO;
    return -1;
  }
  const int result = cut();
  struct stat st {};
  if (result == 0 && length == 0 &&
      std::getenv("KVX_FAKE_FS_FALLOCATE_AFTER_EMPTYING") != nullptr && fstat(fd, &st) == 0)
    Emptied().insert({st.st_dev, st.st_ino});
  return result;
}

// How many of `size` bytes that go to `fd` at offset `at` KVX_FAKE_FS_WRITE_LIMIT
// lets through: `size` for any other file.
std::size_t WithinWriteLimit(int fd, off64_t at, std::size_t size) {
  static const char* setting = std::getenv("KVX_FAKE_FS_WRITE_LIMIT");
  if (setting == nullptr) return size;
  const char* colon = std::strrchr(setting, ':');
  if (colon == nullptr || BaseName(PathOf(fd)) != std::string(setting, colon)) return size;
  const off64_t limit = std::atoll(colon + 1);
  return at >= limit ? 0 : std::min<std::size_t>(size, static_cast<std::size_t>(limit - at));
}

// Whether "no-statfs" makes the statfs calls fail, with errno set if so.
bool StatfsRefused() {
  static const bool refused = HasWord("no-statfs");
  if (refused) errno = ENOSYS;
  return refused;
}

// The error of KVX_FAKE_FS_TMPFILE_ERROR for an open with `flags`, or 0.
int TmpfileRefusal(int flags) {
  static const int refusal = ErrorNamed("KVX_FAKE_FS_TMPFILE_ERROR");
  return (flags & O_TMPFILE) == O_TMPFILE ? refusal : 0;
}

// Opens with `open` unless KVX_FAKE_FS_NO_NEW_FILE refuses the new file
// (EACCES).
template <typename Open>
int OpenUnlessRefused(int folder_fd, const char* path, int flags, Open open) {
  if (const int refusal = TmpfileRefusal(flags); refusal != 0) {
    errno = refusal;
    return -1;
  }
  if (!RefusedAsNewFile(folder_fd, path, flags)) return open();
  errno = EACCES;
  return -1;
}

}  // namespace

extern "C" {

int flock(int fd, int operation) {
  static const auto real = Next<int (*)(int, int)>("flock");
  static const bool no_flock = HasWord("no-flock");
  static const bool excludes_nothing = HasWord("flock-excludes-nothing");
  static const bool fcntl_flock = HasWord("fcntl-flock");
  static const bool unlink_first = HasWord("unlink-before-lock");
  static int exclusive_waits = 0;
  if (unlink_first && (operation & ~LOCK_NB) == LOCK_EX) {
    const std::string path = PathOf(fd);
    if (IsEngineTemporary(path) && exclusive_waits++ % 2 == 0) unlink(path.c_str());
  }
  if ((operation & ~LOCK_NB) == LOCK_EX) RenameOverBeforeLock(fd);
  if (excludes_nothing) return 0;
  if (no_flock) {
    errno = ENOLCK;
    return -1;
  }
  if (fcntl_flock) return FcntlLock(fd, operation);
  return real(fd, operation);
}

int fchmod(int fd, mode_t mode) {
  static const auto real = Next<int (*)(int, mode_t)>("fchmod");
  static const bool refused = HasWord("no-attributes");
  if (refused) {
    errno = EPERM;
    return -1;
  }
  return real(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  static const auto real = Next<int (*)(int, uid_t, gid_t)>("fchown");
  static const bool refused = HasWord("no-attributes");
  if (refused) {
    errno = EPERM;
    return -1;
  }
  return real(fd, owner, group);
}

int rename(const char* from, const char* to) {
  PauseAtRename(from);
  return RealRename(from, to);
}

int renameat(int from_fd, const char* from, int to_fd, const char* to) {
  static const auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
  PauseAtRename(InFolder(from_fd, from));
  return real(from_fd, from, to_fd, to);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  static const char* pause_at = std::getenv("KVX_FAKE_FS_PAUSE_WRITE");
  static const char* other = std::getenv("KVX_FAKE_FS_OTHER_APPEND");
  static bool appended = false;
  static const char* skip = std::getenv("KVX_FAKE_FS_PAUSE_WRITE_SKIP");
  static long to_skip = skip != nullptr ? std::atol(skip) : 0;
  if (pause_at != nullptr && !paused && std::getenv("KVX_FAKE_FS_PAUSE") != nullptr) {
    const std::string path = PathOf(fd);
    if (BaseName(path) == pause_at && to_skip-- <= 0) PauseOnce(path);
  }
  if (other != nullptr && !appended && BaseName(PathOf(fd)) == other) {
    appended = true;
    const char* text = std::getenv("KVX_FAKE_FS_OTHER_TEXT");
    // The real open, so that this descriptor never re-points a link.
    static const auto real_open = Next<OpenFunction>("open");
    const int own = real_open(PathOf(fd).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (own >= 0 && text != nullptr) {
      if (real(own, text, std::strlen(text)) < 0) std::abort();
    }
    if (own >= 0) close(own);
  }
  SlowInPlace(fd);
  const std::size_t fits = WithinWriteLimit(fd, lseek64(fd, 0, SEEK_CUR), size);
  if (fits == 0 && size > 0) {
    errno = EFBIG;
    return -1;
  }
  return WithinQuota(fd, fits, [&](std::size_t part) { return real(fd, data, part); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const std::size_t fits = WithinWriteLimit(fd, offset, size);
  if (fits == 0 && size > 0) {
    errno = EFBIG;
    return -1;
  }
  return WithinQuota(fd, fits, [&](std::size_t part) { return real(fd, data, part, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  const std::size_t fits = WithinWriteLimit(fd, offset, size);
  if (fits == 0 && size > 0) {
    errno = EFBIG;
    return -1;
  }
  return WithinQuota(fd, fits, [&](std::size_t part) { return real(fd, data, part, offset); });
}

int ftruncate(int fd, off_t length) {
  static const auto real = Next<int (*)(int, off_t)>("ftruncate");
  return Truncated(fd, length, [&] { return real(fd, length); });
}

int ftruncate64(int fd, off64_t length) {
  static const auto real = Next<int (*)(int, off64_t)>("ftruncate64");
  return Truncated(fd, length, [&] { return real(fd, length); });
}

int statfs(const char* path, struct statfs* st) {
  static const auto real = Next<int (*)(const char*, struct statfs*)>("statfs");
  return StatfsRefused() ? -1 : real(path, st);
}

int fstatfs(int fd, struct statfs* st) {
  static const auto real = Next<int (*)(int, struct statfs*)>("fstatfs");
  return StatfsRefused() ? -1 : real(fd, st);
}

int statvfs(const char* path, struct statvfs* st) {
  static const auto real = Next<int (*)(const char*, struct statvfs*)>("statvfs");
  return StatfsRefused() ? -1 : real(path, st);
}

int fstatvfs(int fd, struct statvfs* st) {
  static const auto real = Next<int (*)(int, struct statvfs*)>("fstatvfs");
  return StatfsRefused() ? -1 : real(fd, st);
}

int fstatfs64(int fd, struct statfs64* st) {
  static const auto real = Next<int (*)(int, struct statfs64*)>("fstatfs64");
  return StatfsRefused() ? -1 : real(fd, st);
}

int fstatvfs64(int fd, struct statvfs64* st) {
  static const auto real = Next<int (*)(int, struct statvfs64*)>("fstatvfs64");
  return StatfsRefused() ? -1 : real(fd, st);
}

int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  return SyncWithinQuota(real, fd);
}

int fdatasync(int fd) {
  static const auto real = Next<int (*)(int)>("fdatasync");
  return SyncWithinQuota(real, fd);
}

int close(int fd) {
  static const auto real = Next<int (*)(int)>("close");
  const bool lost = LostBytes(fd);
  const int result = real(fd);
  if (result != 0 || !lost) return result;
  errno = EDQUOT;
  return -1;
}

int uname(struct utsname* name) {
  static const auto real = Next<int (*)(struct utsname*)>("uname");
  const char* host = std::getenv("KVX_FAKE_FS_HOST");
  const int result = real(name);
  if (result == 0 && host != nullptr) {
    const std::size_t length = std::min(std::strlen(host), sizeof name->nodename - 1);
    std::memcpy(name->nodename, host, length);
    name->nodename[length] = '\0';
  }
  return result;
}

// As glibc's: the name is cut to `size` bytes, and fails with ENAMETOOLONG,
// when it does not fit with its terminating null.
int gethostname(char* name, size_t size) {
  static const auto real = Next<int (*)(char*, size_t)>("gethostname");
  const char* host = std::getenv("KVX_FAKE_FS_HOST");
  if (host == nullptr) return real(name, size);
  const std::size_t needed = std::strlen(host) + 1;
  std::memcpy(name, host, std::min(size, needed));
  if (needed > size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

FILE* fopen(const char* path, const char* mode) {
  static const auto real = Next<FILE* (*)(const char*, const char*)>("fopen");
  return MachineIdOr(real, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static const auto real = Next<FILE* (*)(const char*, const char*)>("fopen64");
  return MachineIdOr(real, path, mode);
}

// glibc's open and openat take the mode only when the flags create a file.
#define KVX_MODE_OF(flags, mode) \
  mode_t mode = 0;               \
  if (NeedsMode(flags)) {        \
    va_list more;                \
    va_start(more, flags);       \
    mode = va_arg(more, mode_t); \
    va_end(more);                \
  }

int open(const char* path, int flags, ...) {
  KVX_MODE_OF(flags, mode)
  static const auto real = Next<OpenFunction>("open");
  return OpenUnlessRefused(AT_FDCWD, path, flags,
                           [&] { return OpenThen(real, path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  KVX_MODE_OF(flags, mode)
  static const auto real = Next<OpenFunction>("open64");
  return OpenUnlessRefused(AT_FDCWD, path, flags,
                           [&] { return OpenThen(real, path, flags, mode); });
}

int openat(int folder_fd, const char* path, int flags, ...) {
  KVX_MODE_OF(flags, mode)
  static const auto real = Next<OpenAtFunction>("openat");
  return OpenUnlessRefused(folder_fd, path, flags,
                           [&] { return real(folder_fd, path, flags, mode); });
}

int openat64(int folder_fd, const char* path, int flags, ...) {
  KVX_MODE_OF(flags, mode)
  static const auto real = Next<OpenAtFunction>("openat64");
  return OpenUnlessRefused(folder_fd, path, flags,
                           [&] { return real(folder_fd, path, flags, mode); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  static const auto real = Next<int (*)(int, int, off_t, off_t)>("fallocate");
  if (const int refusal = FallocateRefusal(fd); refusal != 0) {
    errno = refusal;
    return -1;
  }
  return real(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  static const auto real = Next<int (*)(int, int, off64_t, off64_t)>("fallocate64");
  if (const int refusal = FallocateRefusal(fd); refusal != 0) {
    errno = refusal;
    return -1;
  }
  return real(fd, mode, offset, length);
}

int memfd_create(const char* name, unsigned int flags) {
  static const auto real = Next<int (*)(const char*, unsigned int)>("memfd_create");
  static const bool refused = HasWord("no-memfd");
  if (refused) {
    errno = ENOSYS;
    return -1;
  }
  return real(name, flags);
}

}  // extern "C"

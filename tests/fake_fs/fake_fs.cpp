// A library that the end-to-end tests preload (LD_PRELOAD) into the engine to
// give it the file systems that this machine does not have, and to stop it at
// the moments a test must look at. It changes nothing unless KVX_FAKE_FS or
// one of the other variables below is set. KVX_FAKE_FS holds words separated
// by commas:
// - "no-attributes": fchmod and fchown fail with EPERM, as on FAT or exFAT
//   for a user who is not the mount's owner;
// - "no-flock": flock fails with ENOLCK, as on NFS mounted with nolock;
// - "fcntl-flock": flock is carried out with whole-file fcntl locks, as the
//   Linux NFS client does: an exclusive lock needs a descriptor open for
//   writing (EBADF otherwise), and closing any descriptor of a file releases
//   the process's lock on it;
// - "unlink-before-lock": every other blocking exclusive flock of a file whose
//   name starts with ".kvx-" (the 1st, 3rd, ...) first removes the file's
//   name, as another run's sweep could between its creation and its lock.
// KVX_FAKE_FS_PAUSE=<folder>: the first rename of a ".kvx-" file writes
// <folder>/paused (holding the renamed file's path) and waits until
// <folder>/resume exists (two minutes at most).
// KVX_FAKE_FS_OTHER_APPEND=<name> with KVX_FAKE_FS_OTHER_TEXT=<text>: just
// before the first write to a file called <name>, <text> is appended to it
// through a descriptor of its own, as a run that takes no lock would append.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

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

void PauseAtRename(const std::string& from) {
  static bool paused = false;
  const char* folder = std::getenv("KVX_FAKE_FS_PAUSE");
  if (folder == nullptr || paused || !IsEngineTemporary(from)) return;
  paused = true;
  const std::string marker = std::string(folder) + "/paused";
  const std::string partial = marker + ".part";
  if (FILE* out = std::fopen(partial.c_str(), "w")) {
    std::fputs(from.c_str(), out);
    std::fclose(out);
    std::rename(partial.c_str(), marker.c_str());
  }
  const std::string resume = std::string(folder) + "/resume";
  const timespec step{0, 10 * 1000 * 1000};
  for (int waited = 0; waited < 12000 && access(resume.c_str(), F_OK) != 0; ++waited)
    nanosleep(&step, nullptr);
}

std::string InFolder(int folder_fd, const char* name) {
  if (name[0] == '/' || folder_fd == AT_FDCWD) return name;
  return PathOf(folder_fd) + "/" + name;
}

}  // namespace

extern "C" {

int flock(int fd, int operation) {
  static const auto real = Next<int (*)(int, int)>("flock");
  static const bool no_flock = HasWord("no-flock");
  static const bool fcntl_flock = HasWord("fcntl-flock");
  static const bool unlink_first = HasWord("unlink-before-lock");
  static int exclusive_waits = 0;
  if (unlink_first && operation == LOCK_EX) {
    const std::string path = PathOf(fd);
    if (IsEngineTemporary(path) && exclusive_waits++ % 2 == 0) unlink(path.c_str());
  }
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
  static const auto real = Next<int (*)(const char*, const char*)>("rename");
  PauseAtRename(from);
  return real(from, to);
}

int renameat(int from_fd, const char* from, int to_fd, const char* to) {
  static const auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
  PauseAtRename(InFolder(from_fd, from));
  return real(from_fd, from, to_fd, to);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  static const char* other = std::getenv("KVX_FAKE_FS_OTHER_APPEND");
  static bool appended = false;
  if (other != nullptr && !appended && BaseName(PathOf(fd)) == other) {
    appended = true;
    const char* text = std::getenv("KVX_FAKE_FS_OTHER_TEXT");
    const int own = open(PathOf(fd).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (own >= 0 && text != nullptr) {
      if (real(own, text, std::strlen(text)) < 0) std::abort();
    }
    if (own >= 0) close(own);
  }
  return real(fd, data, size);
}

}  // extern "C"

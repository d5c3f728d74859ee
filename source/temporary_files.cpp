// The temporary files of the result files (temporary_files.h): names,
// exclusive creation, the staging places and the sweep of leftovers.
#include "temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "file_io.h"
#include "file_locks.h"
#include "held_files.h"
#include "memory_limits.h"

namespace {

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

// How often a temporary file is made again when another run's sweep held or
// removed it between its creation and its lock, and how many names are tried
// when one is taken.
constexpr int kCreationAttempts = 8;
constexpr int kNameAttempts = 100;

std::function<std::string()>& NameSource() {
  static std::function<std::string()> source;
  return source;
}

}  // namespace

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

namespace {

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

// The folder in which a report that cannot be staged beside its file is
// staged: $TMPDIR, else /tmp.
std::string SystemTemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

}  // namespace

WriteOutcome RemoveTemporary(int folder_fd, TemporaryFile& file) {
  if (file.fd < 0) return {};
  if (NamesOpenFile(folder_fd, file.name, file.fd)) unlinkat(folder_fd, file.name.c_str(), 0);
  return Closed(file.fd);
}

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

WriteOutcome ProbeFolder(int folder_fd) {
  TemporaryFile probe;
  WriteOutcome outcome = CreateTemporary(folder_fd, 0600, probe);
  if (!outcome.ok()) return outcome;
  const WriteOutcome written = WriteAll(probe.fd, "\n");
  return FirstFailure(written, RemoveTemporary(folder_fd, probe));
}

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

int MemoryFile() {
#if defined(__linux__) && defined(MFD_CLOEXEC)
  return memfd_create("kvx-report", MFD_CLOEXEC);
#else
  errno = ENOSYS;
  return -1;
#endif
}

std::uint64_t MemoryStagingLimit() { return UsableMemory(ProcessMemoryLimits()) / 4; }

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

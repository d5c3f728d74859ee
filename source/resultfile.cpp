// Checked writing of result files: one descriptor per report, temporary files
// of their own that replace a report by rename where that keeps what an
// ordinary write keeps, writing in place otherwise, whole appends to the
// accumulation table and the check of the results folder.
#include "resultfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <streambuf>
#include <system_error>
#include <utility>
#include <vector>

#include "kvx_assert.h"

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
    while (size > 0) {
      const ssize_t written = write(fd_, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        // A write that writes nothing without an error number has no reason
        // of its own to give; it is told as a full device.
        error_ = written < 0 && errno != 0 ? errno : ENOSPC;
        return false;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  int fd_;
  int error_ = 0;
  std::array<char, 1 << 16> buffer_{};
};

namespace {

namespace fs = std::filesystem;

// The name of every temporary file and probe: the prefix and twelve random
// letters or digits, a name that no person would choose for a file of theirs.
const std::string kTemporaryPrefix = ".kvx-tmp-";
constexpr std::size_t kTemporaryRandom = 12;

// The longest chain of symbolic links that is followed, as the system's own.
constexpr int kMaxLinks = 40;

// How often a temporary file is made again when another run's sweep removed
// it between its creation and its lock, and how many names are tried when
// one is taken.
constexpr int kCreationAttempts = 8;
constexpr int kNameAttempts = 100;

// The system's text for errno `code`, or `fallback` when the failing step
// left no error number.
WriteOutcome Failure(int code, const char* fallback) {
  return WriteOutcome{code != 0 ? std::generic_category().message(code) : std::string(fallback)};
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

// Takes the exclusive lock on `fd`, waiting for it. Returns false where the
// file system takes no advisory locks; nothing else can lock the file there
// either. Every locked file is open for writing, so the lock also holds where
// flock is emulated by fcntl locks (which need a descriptor open for writing).
bool HoldLock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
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

// Locks the regular file `fd` that is written in place, so that runs at once
// write it one after the other. One that this process already writes is not
// locked again: the lock would wait for itself.
void LockInPlace(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !HeldHere(st)) HoldLock(fd);
}

std::function<std::string()>& NameSource() {
  static std::function<std::string()> source;
  return source;
}

// Twelve random letters or digits, from a generator of this file's own: the
// run's random generator draws the resamples and must not be touched.
std::string RandomLetters() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
  std::string letters(kTemporaryRandom, 'x');
  for (char& c : letters) c = kAlphabet[generator() % (sizeof kAlphabet - 1)];
  return letters;
}

std::string NextTemporaryName() {
  return kTemporaryPrefix + (NameSource() ? NameSource()() : RandomLetters());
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

// Opens a folder for the *at calls. O_PATH, where the system has it, needs
// no read permission, so a folder that only takes files (mode 0333) works as
// it does for calls by path.
int OpenFolder(const std::string& folder) {
#ifdef O_PATH
  return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
// the user who runs the engine, that no live run holds locked. A link is never
// followed, nothing but a regular file is opened (for writing, so that the
// lock test also holds where flock is emulated by fcntl locks), and a name is
// removed only while its file is locked here and still under that name. Each
// folder is swept once per process, before its first temporary file; what
// runs killed later leave there is the next run's to sweep.
void SweepLeftovers(int folder_fd) {
  static std::set<std::pair<dev_t, ino_t>> swept;
  struct stat folder {};
  if (fstat(folder_fd, &folder) != 0 || !swept.insert({folder.st_dev, folder.st_ino}).second)
    return;
  const int listing = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  for (const std::string& name : names) {
    struct stat named {};
    if (fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode) || named.st_uid != geteuid() || HeldHere(named))
      continue;
    const int fd =
        openat(folder_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    if (TryLock(fd) && IsOwnLeftover(folder_fd, name, fd)) unlinkat(folder_fd, name.c_str(), 0);
    close(fd);
  }
}

// A temporary file of this program's name in a folder, open and locked.
struct TemporaryFile {
  std::string name;
  int fd = -1;
};

// Creates a temporary file in the folder open as `folder_fd` after sweeping
// the folder's leftovers: exclusively (never through a link, never over an
// existing name), mode 0600, and locked. Returns the system's error text when
// none can be created.
WriteOutcome CreateTemporary(int folder_fd, TemporaryFile& made) {
  SweepLeftovers(folder_fd);
  for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
    std::string name;
    int fd = -1;
    for (int tried = 0; fd < 0; ++tried) {
      if (tried == kNameAttempts) return Failure(EEXIST, "no file can be created");
      name = NextTemporaryName();
      fd = openat(folder_fd, name.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return Failure(errno, "no file can be created");
    }
    // A sweep of another run may have locked and removed the new file before
    // the lock here was taken: then the name no longer refers to it.
    HoldLock(fd);
    if (NamesOpenFile(folder_fd, name, fd)) {
      made = TemporaryFile{std::move(name), fd};
      return {};
    }
    close(fd);
  }
  return WriteOutcome{"the temporary file was removed while it was made"};
}

// Removes the temporary file's name, when it is still the file's, then
// releases the file and its lock. Returns the outcome of closing it.
WriteOutcome RemoveTemporary(int folder_fd, TemporaryFile& file) {
  if (file.fd < 0) return {};
  if (NamesOpenFile(folder_fd, file.name, file.fd)) unlinkat(folder_fd, file.name.c_str(), 0);
  const int closed = close(file.fd);
  file.fd = -1;
  return closed == 0 ? WriteOutcome{} : Failure(errno, "the file cannot be closed");
}

// Writes every byte of `data` to `fd`, going on after a partial write, and
// adds to `written` what was written.
WriteOutcome WriteAll(int fd, const char* data, std::size_t size, std::size_t& written) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return Failure(done < 0 ? errno : 0, "the file cannot be written");
    data += done;
    size -= static_cast<std::size_t>(done);
    written += static_cast<std::size_t>(done);
  }
  return {};
}

WriteOutcome WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  return WriteAll(fd, text.data(), text.size(), written);
}

// The mode of a new file: 0666 less the umask, read by setting it and putting
// it back (the engine runs a single thread).
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Whether an fchmod or fchown failed because the file system keeps no such
// attribute or this user may not set it, as on FAT and exFAT, where every
// file has the owner and mode of the mount. That is no failure of the report.
bool AttributeRefused(int code) { return code == EPERM || code == ENOTSUP || code == EOPNOTSUPP; }

// Gives the temporary file `fd` the owner and group of `old` and checks that
// it can take its permission bits, as far as the file system and this user's
// rights allow; the bits themselves go on at the rename, so that the file is
// private (0600) while it is written. Returns whether it can have all three;
// a refusal only makes the answer false.
bool TakeAttributes(int fd, const struct stat& old) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    const uid_t owner = now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t group = now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (fchown(fd, owner, group) != 0) return false;
  }
  // After the owner, which may clear the set-user and set-group bits.
  const mode_t mode = old.st_mode & 07777;
  const bool kept = fchmod(fd, mode) == 0 && fstat(fd, &now) == 0 && now.st_uid == old.st_uid &&
                    now.st_gid == old.st_gid && (now.st_mode & 07777) == mode;
  if (kept && fchmod(fd, 0600) != 0) return false;
  return kept;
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
  if (!append && ftruncate(fd, 0) != 0) return Failure(errno, "the file cannot be emptied");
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
    fd_ = open(path.c_str(),
               O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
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
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  }
  if (fd < 0) return Failure(errno, "the file cannot be opened");
  const bool locked = HoldLock(fd);
  struct stat before {};
  if (fstat(fd, &before) != 0) {
    const WriteOutcome failed = Failure(errno, "the file cannot be read");
    close(fd);
    return failed;
  }
  const bool regular = S_ISREG(before.st_mode);
  // A run killed while it appended left a line without its end: this line
  // starts after a line end of its own, so that it stays whole.
  char last = '\n';
  if (regular && readable && before.st_size > 0 && pread(fd, &last, 1, before.st_size - 1) != 1)
    last = '\n';
  const std::string line = last == '\n' ? text : "\n" + text;
  std::size_t written = 0;
  WriteOutcome outcome = WriteAll(fd, line.data(), line.size(), written);
  // What a failed write left of the line is cut off again, but only while the
  // lock keeps other runs out and the table still ends where this write ended:
  // never another run's lines, and never where no lock could be taken.
  if (!outcome.ok() && locked && regular && written > 0) {
    struct stat after {};
    if (fstat(fd, &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(written)) {
      while (ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
      }
    }
  }
  if (close(fd) != 0 && outcome.ok()) outcome = Failure(errno, "the file cannot be closed");
  return outcome;
}

ResultFile::ResultFile(std::string path) : path_(std::move(path)), target_(path_) {
  struct stat named {};
  struct stat held {};
  if (lstat(path_.c_str(), &named) != 0) {
    // Nothing stands at `path`: a new file, whose folder the temporary file's
    // creation checks.
    new_file_ = true;
  } else {
    // What stands there is written only as the kernel lets this user write
    // it: a report its owner made read-only, a link that may not be followed
    // or a target that may not be written is refused here.
    granted_fd_ = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (granted_fd_ < 0 && errno == ENOENT && S_ISLNK(named.st_mode)) {
      // A link that points nowhere: its target is created through the link,
      // where the kernel's own create through it succeeds.
      granted_fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
      created_target_ = granted_fd_ >= 0;
    }
    if (granted_fd_ < 0) {
      Refuse(Failure(errno, "the file cannot be opened"));
      return;
    }
    if (fstat(granted_fd_, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1) {
      WriteInPlace();
      return;
    }
    if (S_ISLNK(named.st_mode)) target_ = FollowLinks(path_);
    if (target_.empty()) {
      WriteInPlace();
      return;
    }
  }
  const bool link = target_ != path_;
  folder_fd_ = OpenFolder(FolderOf(target_));
  target_name_ = fs::path(target_).filename().string();
  if (folder_fd_ < 0) {
    if (link) {
      WriteInPlace();
    } else {
      Refuse(Failure(errno, "no file can be created"));
    }
    return;
  }
  if (!new_file_) {
    // The name read by hand must still lead to the file the kernel opened, in
    // the folder that was opened, or the rename could replace another file.
    struct stat found {};
    if (fstatat(folder_fd_, target_name_.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(found, held)) {
      WriteInPlace();
      return;
    }
  }
  TemporaryFile made;
  const WriteOutcome created = CreateTemporary(folder_fd_, made);
  if (!created.ok()) {
    // A link whose target's folder takes no new file is written through, as
    // before there were temporary files; a report that is not a link is lost.
    if (link) {
      WriteInPlace();
    } else {
      Refuse(created);
    }
    return;
  }
  temporary_name_ = made.name;
  temporary_fd_ = made.fd;
  mode_ = held.st_mode & 07777;
  if (!new_file_ && !TakeAttributes(temporary_fd_, held)) {
    WriteInPlace();
    return;
  }
  write_path_ = Beside(target_, temporary_name_);
  Hold(write_path_, temporary_fd_);
}

ResultFile::~ResultFile() {
  if (!finished_) Release();
}

void ResultFile::Refuse(const WriteOutcome& why) {
  refused_ = why;
  write_path_.clear();
  target_ = path_;
}

void ResultFile::WriteInPlace() {
  if (temporary_fd_ >= 0) {
    TemporaryFile unused{temporary_name_, temporary_fd_};
    RemoveTemporary(folder_fd_, unused);
    temporary_fd_ = -1;
    temporary_name_.clear();
  }
  if (folder_fd_ >= 0) close(folder_fd_);
  folder_fd_ = -1;
  in_place_ = true;
  target_ = write_path_ = path_;
  LockInPlace(granted_fd_);
  Hold(write_path_, granted_fd_);
}

WriteOutcome ResultFile::CopyInPlace() {
  LockInPlace(granted_fd_);
  WriteOutcome outcome = Position(granted_fd_, false);
  std::vector<char> block(1 << 16);
  off_t at = 0;
  while (outcome.ok()) {
    const ssize_t got = pread(temporary_fd_, block.data(), block.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failure(errno, "the file cannot be read");
    if (got == 0) break;
    std::size_t written = 0;
    outcome = WriteAll(granted_fd_, block.data(), static_cast<std::size_t>(got), written);
    at += got;
  }
  return outcome;
}

WriteOutcome ResultFile::CloseGranted() {
  Unhold(granted_fd_);
  const int closed = close(granted_fd_);
  granted_fd_ = -1;
  return closed == 0 ? WriteOutcome{} : Failure(errno, "the file cannot be closed");
}

void ResultFile::Release() {
  if (temporary_fd_ >= 0) {
    Unhold(temporary_fd_);
    TemporaryFile pending{temporary_name_, temporary_fd_};
    if (temporary_name_.empty()) {
      close(temporary_fd_);  // renamed into place: this releases its lock
    } else {
      RemoveTemporary(folder_fd_, pending);
    }
    temporary_fd_ = -1;
  }
  if (created_target_ && folder_fd_ >= 0 && granted_fd_ >= 0) {
    // The target that a link's creation made, still empty: the report did
    // not come to be, so neither does its file.
    struct stat held {};
    if (NamesOpenFile(folder_fd_, target_name_, granted_fd_) && fstat(granted_fd_, &held) == 0 &&
        held.st_size == 0)
      unlinkat(folder_fd_, target_name_.c_str(), 0);
  }
  if (granted_fd_ >= 0) {
    Unhold(granted_fd_);
    close(granted_fd_);
    granted_fd_ = -1;
  }
  if (folder_fd_ >= 0) close(folder_fd_);
  folder_fd_ = -1;
}

WriteOutcome ResultFile::Finish(const WriteOutcome& written) {
  KVX_ASSERT(!finished_);
  finished_ = true;
  WriteOutcome outcome = FirstFailure(refused_, written);
  if (!refused_.ok() || in_place_) {
    if (in_place_) outcome = FirstFailure(outcome, CloseGranted());
    Release();
    if (!outcome.ok()) outcome.failed_path = path_;
    return outcome;
  }
  if (outcome.ok()) {
    // The mode goes on only now: the temporary file stays private while it
    // is written. A file system that keeps no modes leaves a new file as it
    // is; the mode of a file it replaces was found settable when it was made.
    bool in_place = false;
    if (fchmod(temporary_fd_, new_file_ ? NewFileMode() : mode_) != 0) {
      if (!new_file_ && granted_fd_ >= 0) {
        in_place = true;
      } else if (!AttributeRefused(errno)) {
        outcome = Failure(errno, "the file's permissions cannot be set");
      }
    }
    if (outcome.ok() && !in_place) {
      if (renameat(folder_fd_, temporary_name_.c_str(), folder_fd_, target_name_.c_str()) == 0) {
        temporary_name_.clear();
        created_target_ = false;
        Release();
        return {};
      }
      // A file that is a mount point of its own (a bind-mounted file) or
      // lies on another file system cannot be replaced: it is written in
      // place.
      const int code = errno;
      in_place = (code == EBUSY || code == EXDEV) && granted_fd_ >= 0;
      if (!in_place) outcome = Failure(code, "the file cannot be renamed");
    }
    if (in_place) {
      outcome = CopyInPlace();
      outcome = FirstFailure(outcome, CloseGranted());
      created_target_ = false;
    }
  }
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
  WriteOutcome outcome = CreateTemporary(folder_fd, probe);
  if (outcome.ok()) {
    const WriteOutcome written = WriteAll(probe.fd, "\n");
    // Removed while it is still locked here; then its close is checked.
    outcome = FirstFailure(written, RemoveTemporary(folder_fd, probe));
  }
  close(folder_fd);
  return outcome;
}

void SetTemporaryNameSource(std::function<std::string()> source) {
  NameSource() = std::move(source);
}

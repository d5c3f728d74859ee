// The copy of a complete report into the file in place: ResultFile's way for
// a file that cannot be renamed over (a second hard link, a folder that takes
// no new file, a name that cannot be followed, attributes the new file cannot
// take). The staged bytes go into the very file the kernel opened, under its
// lock, after the space they need is reserved there.
//
// A copy in place, once the file's lock is held:
//
// | step                                   | when it cannot be done                       |
// |----------------------------------------|----------------------------------------------|
// | the name still leads to the opened     | the file now at the name is opened instead   |
// | file (for a name that led to it at     | (made where the name is free) and locked; a  |
// | the start)                             | link, what is not a regular file, a file     |
// |                                        | that cannot be opened, or the fourth such    |
// |                                        | move loses the report                        |
// | the space beyond the earlier file's    | ENOSPC, EDQUOT, EFBIG: lost, the earlier     |
// | size reserved (fallocate, KEEP_SIZE),  | file untouched and cut back to its own size, |
// | where the new report is longer         | which gives back what the reservation took;  |
// |                                        | no reservation on this file system (another  |
// |                                        | failure of fallocate): its free space        |
// |                                        | (fstatvfs) must hold the whole report, else  |
// |                                        | lost, the earlier file untouched             |
// | the file emptied, its whole new size   | lost; an earlier file that had content ends  |
// | reserved again (a copy-on-write file   | where the new bytes end, and the error adds  |
// | system needs fresh blocks), the staged | "; the earlier file is now incomplete"; one  |
// | bytes written in, the file closed      | that was empty, or that this run made (a     |
// |                                        | link's target, a name left free), is emptied |
// |                                        | again, and one this run made is removed; a   |
// |                                        | file that cannot be emptied stays as it was  |
//
// A run killed during a copy therefore leaves the earlier file, or the
// beginning of the new one, visibly short, never new bytes followed by the
// earlier file's. The lock of a file in place is waited for while its holder
// keeps changing the file, with a word on the console after kLockWaitNotice
// and again every kLockWaitRepeat, and given up after kLockWaitSeconds
// without a change. A file in place is locked only while its bytes go in,
// and no run waits for a lock while it holds one that a run may wait for
// (the lock of a staging file is only ever tried, never waited for), so runs
// at once can never wait for each other in a circle.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "file_io.h"
#include "file_locks.h"
#include "held_files.h"
#include "resultfile.h"

namespace {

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

// How many times a copy in place follows its name to the file that took it
// meanwhile (another run renamed its report over it) before it gives the
// report up: a name that keeps changing under every lock is not waited for.
constexpr int kNameMoves = 3;

// What the error of a copy in place adds once it has changed the earlier file.
const char kEarlierIncomplete[] = "; the earlier file is now incomplete";

}  // namespace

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

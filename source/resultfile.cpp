// Checked writing of result files: one descriptor per report, a staging file
// that is renamed over the report or copied into it once complete, whole
// appends to the accumulation table, locks waited for while their holder
// makes progress, and the check of the results folder. This file holds the
// policy, which way each report is written; the mechanisms are units of
// their own: temporary_files.h (names, staging places, the sweep of
// leftovers), file_locks.h (locks and their waits), held_files.h (the
// descriptors this process holds), file_attributes.h (what a new file takes
// over from the one it replaces), copy_in_place.h (the copy into a file in
// place, with the table of its steps) and file_io.h (the descriptor helpers
// they share).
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
// |                   | target; else an unnamed file in    | (its name still leading to it), its  |
// |                   | $TMPDIR (else /tmp); else a file   | space made sure of, its earlier      |
// |                   | in memory; in memory, or in a      | bytes turned into zeros and the copy |
// |                   | $TMPDIR held in memory (tmpfs,     | written in (copy_in_place.h), its    |
// |                   | ramfs), of at most a quarter of    | close checked; one file at a time    |
// |                   | the memory the run may use         |                                      |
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
// | - no file beside it for a reason other than the next   | refused           |                |
// |   row's (every name taken, the new file swept away at  |                   |                |
// |   each try, too many open files, an I/O error)         |                   |                |
// | - no file beside it in a folder that takes none from   | copied in place   | $TMPDIR, else  |
// |   this user (EACCES, EPERM, EROFS)                     |                   | memory         |
// | a regular file whose name cannot be followed to it: a  | copied in place   | $TMPDIR, else  |
// | link chain that does not end, a folder that cannot be  |                   | memory         |
// | opened, a name that no longer leads to the opened file |                   |                |
// | (a link re-pointed meanwhile)                          |                   |                |
// | either of the last two, with no file in $TMPDIR and    | refused           |                |
// | none in memory                                         |                   |                |
//
// AttemptAfter tells which errors of a file beside fall in which of these
// rows. The staging place is chosen in the constructor, before the first
// byte, and never again: a place that fills while the report is written (the
// disk beside the file, a $TMPDIR that runs out of space, a file in memory or
// in a $TMPDIR held in memory that reaches its bound) loses the report with
// the write's error, and no other place (memory, for a $TMPDIR) is tried
// then; the earlier file stays as it was.
//
// At Finish a file to be renamed over an earlier one is copied in place
// instead, from beside, when the new file cannot take the owner, group, mode,
// ACL or extended attributes of the one it replaces, or when the rename fails
// with EBUSY or EXDEV (a mount point of its own, another file system). Any
// other failed rename, and any failed rename of a new file, loses the report
// with the rename's error.
#include "resultfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "copy_in_place.h"
#include "file_attributes.h"
#include "file_io.h"
#include "file_locks.h"
#include "held_files.h"
#include "kvx_assert.h"
#include "temporary_files.h"

namespace fs = std::filesystem;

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

Attempt AttemptAfter(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? Attempt::kNoNewFile
                                                             : Attempt::kFailed;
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
        facts_.beside = AttemptAfter(made.error);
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

// How often a copy in place follows its name to the file that took it before
// it gives the report up: a name that changes under every lock is not waited for.
constexpr int kNameMoves = 3;

WriteOutcome ResultFile::CopyInPlace() {
  // Nothing of the file is touched until its lock is held; a lock that
  // another process keeps without changing the file leaves it as it was. No
  // run waits for a lock while it holds one that a run may wait for (that of
  // a staging file is only ever tried), so runs at once never wait for each
  // other in a circle. Once it is held, the name must still lead to the
  // file: another run may have renamed its report over the name meanwhile,
  // and the report of the run that finishes last is to stand there.
  for (int moved = 0;; ++moved) {
    if (LockWithin(opened_fd_, path_) == Lock::kTimedOut) return LockTimedOut();
    if (!choice_.names_target || NamesOpenFile(folder_fd_, target_name_, opened_fd_)) break;
    if (moved == kNameMoves)
      return WriteOutcome{"its name was given to another file " + std::to_string(kNameMoves + 1) +
                          " times while it was written"};
    // The file has lost its name: it is let go, lock and all, and what
    // stands at the name now is opened in its place.
    DropCreatedTarget();
    Closed(opened_fd_);
    WriteOutcome failed;
    opened_fd_ = OpenRegularFileAt(folder_fd_, target_name_, created_target_, failed);
    if (opened_fd_ < 0) return failed;
  }
  const CopyResult copy =
      CopyIntoFile(opened_fd_, staging_fd_, created_target_, DiskOf(opened_fd_));
  if (!copy.outcome.ok()) DropCreatedTarget();
  created_target_ = false;
  WriteOutcome closed = Closed(opened_fd_);  // the close releases the lock
  if (!closed.ok() && copy.outcome.ok() && copy.earlier_changed) closed.error += kEarlierIncomplete;
  return FirstFailure(copy.outcome, closed);
}

void ResultFile::DropCreatedTarget() {
  // The target that a link's creation made, still empty: the report did not
  // come to be, so neither does its file.
  if (created_target_ && folder_fd_ >= 0 && opened_fd_ >= 0)
    RemoveIfEmpty(folder_fd_, target_name_, opened_fd_);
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
  const WriteOutcome outcome = ProbeFolder(folder_fd);
  close(folder_fd);
  return outcome;
}

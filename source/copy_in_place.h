// The copy of a complete report into an existing file in place: the way of
// a file that cannot be renamed over (a second hard link, a folder that
// takes no new file, a name that cannot be followed, attributes the new file
// cannot take). The caller holds the file's lock; this unit makes the file
// ready for the staged bytes, copies them in and cuts the file back where
// the copy fails. It knows nothing of ResultFile.
//
// The space the copy needs is made sure of before a byte of the earlier file
// changes, and the earlier file's own blocks stay the copy's: they are never
// given up for another writer to take while the copy still needs them.
// A copy in place, step by step:
//
// | step                                    | when it cannot be done                      |
// |-----------------------------------------|---------------------------------------------|
// | where every byte written takes a free   | the free space does not hold the whole new  |
// | block (btrfs, and blocks that the file  | size: lost with "No space left on device",  |
// | shares with another, a reflinked copy   | the earlier file untouched (the blocks that |
// | or a snapshot: DiskOf), the room for    | emptying it might give back are not counted |
// | the new size is looked at first         | on: another writer could take them first)   |
// | the space of the growth beyond the      | ENOSPC, EDQUOT, EFBIG: lost, the earlier    |
// | earlier size reserved (fallocate,       | file untouched and cut back to its own      |
// | KEEP_SIZE)                              | size, which gives back what the reservation |
// |                                         | took; no reservation on this file system    |
// |                                         | (another failure): its free space must hold |
// |                                         | the whole new size, else lost, untouched    |
// | the earlier bytes turned into zeros,    | lost with the reason: where nothing had     |
// | the file's own blocks kept, and the     | changed yet (the first cut, the emptying,   |
// | file cut to the new size where it is    | btrfs without fresh blocks after all: its   |
// | longer (Clearing): ext4 by ZERO_RANGE;  | free space is an estimate), the earlier     |
// | XFS without shared blocks, tmpfs and    | file untouched; else it ends where the new  |
// | ramfs by zeros written over them, from  | bytes end (0 B here; a ZERO_RANGE that      |
// | the end, after the cut; btrfs by        | failed leaves it as it is) and the error    |
// | ZERO_RANGE into fresh blocks, all or    | adds "; the earlier file is now incomplete" |
// | none; else emptied, and the new size    |                                             |
// | reserved again                          |                                             |
// | the staged bytes copied in from the     | lost; the file ends where the new bytes     |
// | start                                   | end, "; the earlier file is now incomplete" |
// |                                         | where it had content; one that was empty or |
// |                                         | that this run made is emptied again         |
//
// So a run killed during a copy leaves the earlier file as it was, the
// beginning of the new report followed by zero bytes or by nothing, or,
// while zeros are written over the earlier bytes by hand (XFS, tmpfs,
// ramfs), the beginning of the earlier report followed by zeros (among which
// a piece of it of less than 64 KiB may stand): never new bytes followed by
// earlier ones.
#pragma once

#include <sys/types.h>

#include "write_outcome.h"

// How the earlier bytes of a file give way to a copy: what its file system
// does when they are written over.
enum class Clearing {
  // ext4: FALLOC_FL_ZERO_RANGE turns the file's own blocks into zeros in
  // place (unwritten extents); where it is refused, zeros are written.
  kZeroRange,
  // XFS without shared blocks, tmpfs, ramfs: a write goes into the file's
  // own blocks, so zeros are written over them (XFS's ZERO_RANGE frees the
  // blocks and allocates new ones).
  kZerosWritten,
  // btrfs: ZERO_RANGE gives fresh zeroed blocks, all of them or none
  // (ENOSPC, the file untouched); where it gives none, the copy is lost and
  // the file stays untouched; where it has no ZERO_RANGE, emptied.
  kFreshZeroRange,
  // Any other file system, and XFS blocks shared with another file: emptied,
  // as a plain program's write empties it, then the new size reserved again.
  kEmptied,
};

// What a copy in place must know of the file system of the file it copies
// into, as DiskOf finds it.
struct Disk {
  Clearing clearing = Clearing::kEmptied;
  // Every byte written takes a free block (btrfs; blocks shared with another
  // file): the free space must hold the whole new size before a byte
  // changes, since the blocks that emptying the file would give back are
  // free for any writer to take before the copy could.
  bool fresh_blocks = false;
  bool shared = false;  // some of the file's blocks are shared with another file
  long long free = -1;  // bytes free for this user (fstatvfs); -1: untold
};

// What the file system of the regular file open as `fd` does (fstatfs), its
// free space (fstatvfs), and, where blocks may be shared (XFS, btrfs, any
// other but ext4, tmpfs and ramfs), whether any of the file's blocks are
// shared with another file (FIEMAP).
Disk DiskOf(int fd);

// What a copy in place did to the earlier content of its file.
struct CopyResult {
  WriteOutcome outcome;  // with "; the earlier file is now incomplete" where it changed it
  // Whether the earlier content is gone in part or whole, so that a failure
  // after the copy (its close) says so too.
  bool earlier_changed = false;
};

// Copies the bytes of the regular file open as `staged_fd` into the regular
// file open as `fd` (open for writing, locked by the caller, on the disk
// `disk`), by the steps of the table above, and leaves `fd` open.
// `made_here`: this run made the file, which had no content before. Never
// throws for a file problem.
CopyResult CopyIntoFile(int fd, int staged_fd, bool made_here, const Disk& disk);

// What the error of a copy in place adds once it has changed the earlier file.
inline constexpr char kEarlierIncomplete[] = "; the earlier file is now incomplete";

// Tests of the copy of a report into an existing file in place: the steps of
// the table at the head of copy_in_place.h, row by row, on files in memory
// whose file system a Disk stands for (and whose seals and a file size limit
// play the calls that fail); then, on small disks that root mounts, that the
// copy writes into the earlier file's own blocks where its file system
// writes in place, and that DiskOf finds the blocks a reflinked copy shares.
#include "copy_in_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/small_disk.h"
#include "test_util.h"

namespace {

// A file in memory that holds `text`, open for reading and writing.
int MemoryFileWith(const std::string& text) {
  const int fd = memfd_create("kvx-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return fd;
}

std::string Contents(int fd) {
  struct stat st {};
  fstat(fd, &st);
  std::string text(static_cast<std::size_t>(st.st_size), '?');
  EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

// `n` bytes of lines that begin with `mark`, so that no two contents share
// a byte at the same place by chance.
std::string Lines(char mark, std::size_t n) {
  std::string text;
  for (int line = 0; text.size() < n; ++line)
    text += std::string(1, mark) + " line " + std::to_string(line) + "\n";
  text.resize(n);
  return text;
}

Disk Written() {
  Disk disk;
  disk.clearing = Clearing::kZerosWritten;
  return disk;
}

}  // namespace

TEST(CopyIntoFile, EachRowOfTheStepTableAtTheHeadOfCopyInPlaceH) {
  // The rows of the table, in its order. A file in memory stands for the
  // file that is copied into; Disk tells what its file system would do (a
  // file in memory has no ZERO_RANGE, so the ext4 and btrfs rows take their
  // ways for a file system that refuses it). Its seals refuse the growth
  // (no reservation, and no write beyond its size) and the cut, and a file
  // size limit refuses the reservation and fails the writes past it.
  const std::string earlier = Lines('e', 32768);  // whole pages: a sealed file grows by none
  const std::string same = Lines('n', 32768);
  const std::string longer = Lines('n', 45000);
  const std::string shorter = Lines('n', 12000);
  Disk ext4;
  ext4.clearing = Clearing::kZeroRange;
  Disk btrfs;
  btrfs.clearing = Clearing::kFreshZeroRange;
  btrfs.fresh_blocks = true;
  btrfs.free = 45000;         // the whole new size
  Disk btrfs_short = btrfs;   // the free space and the earlier file's own blocks
  btrfs_short.free = 20000;   // would hold it, but those may go to another writer
  Disk shared = btrfs_short;  // a reflinked copy shares the blocks
  shared.shared = true;
  Disk emptied;  // any other file system
  Disk untold = Written();
  Disk short_of_room = Written();
  short_of_room.free = 44999;  // less than the new size, more than the growth
  const char* const kIncomplete = kEarlierIncomplete;
  struct Row {
    const char* label;
    std::string earlier;
    std::string staged;
    bool made_here;
    Disk disk;
    unsigned seals;        // F_SEAL_* put on the file before the copy
    long long size_limit;  // RLIMIT_FSIZE during the copy; negative: none
    std::string error;     // the outcome's; empty: written
    std::string left;      // what the file holds after the copy
    bool earlier_changed;
  };
  const Row rows[] = {
      {"fresh blocks, the whole new size free", earlier, longer, false, btrfs, 0, -1, "", longer,
       true},
      {"fresh blocks, room only with what emptying would give back", earlier, longer, false,
       btrfs_short, 0, -1, "No space left on device", earlier, false},
      {"fresh blocks shared, no room", earlier, longer, false, shared, 0, -1,
       "No space left on device", earlier, false},
      {"no reservation, the whole size not free", earlier, longer, false, short_of_room,
       F_SEAL_GROW, -1, "No space left on device", earlier, false},
      {"no reservation, free space untold: the growth fails", earlier, longer, false, untold,
       F_SEAL_GROW, -1, std::string("Operation not permitted") + kIncomplete,
       longer.substr(0, earlier.size()), true},
      {"zeros written, a shorter report", earlier, shorter, false, Written(), 0, -1, "", shorter,
       true},
      {"zeros written, a longer report", earlier, longer, false, Written(), 0, -1, "", longer,
       true},
      {"ZERO_RANGE refused: zeros written", earlier, shorter, false, ext4, 0, -1, "", shorter,
       true},
      {"emptied, the new size reserved again", earlier, shorter, false, emptied, 0, -1, "", shorter,
       true},
      {"the first cut refused: nothing changed", earlier, shorter, false, Written(), F_SEAL_SHRINK,
       -1, "Operation not permitted", earlier, false},
      {"the emptying refused: nothing changed", earlier, longer, false, emptied, F_SEAL_SHRINK, -1,
       "Operation not permitted", earlier, false},
      {"the zeros fail in the middle", earlier, same, false, Written(), 0, 20000,
       std::string("File too large") + kIncomplete, "", true},
      {"an empty file, the growth refused by a file size limit", "", longer, false, Written(), 0,
       4096, "File too large", "", false},
      {"a file this run made, no reservation, the growth fails", "", longer, true, untold,
       F_SEAL_GROW, -1, "Operation not permitted", "", false},
      {"an empty file", "", shorter, false, emptied, 0, -1, "", shorter, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const int file = MemoryFileWith(row.earlier);
    const int staged = MemoryFileWith(row.staged);
    if (row.seals != 0) {
      ASSERT_EQ(fcntl(file, F_ADD_SEALS, row.seals), 0) << std::strerror(errno);
    }
    CopyResult copy;
    {
      std::unique_ptr<kvx_test::FileSizeLimit> limit;
      if (row.size_limit >= 0) limit = std::make_unique<kvx_test::FileSizeLimit>(row.size_limit);
      copy = CopyIntoFile(file, staged, row.made_here, row.disk);
    }
    EXPECT_EQ(copy.outcome.error, row.error);
    EXPECT_EQ(copy.earlier_changed, row.earlier_changed);
    const std::string left = Contents(file);
    EXPECT_TRUE(left == row.left) << left.size() << " bytes, not the " << row.left.size()
                                  << " expected";
    close(file);
    close(staged);
  }
}

namespace {

// The physical ranges of the blocks of the file open as `fd`, in order of
// the disk, once stored (FIEMAP); empty where the file system has no FIEMAP.
std::vector<std::pair<std::uint64_t, std::uint64_t>> BlocksOnDisk(int fd) {
  std::vector<std::uint64_t> buffer((sizeof(fiemap) + 256 * sizeof(fiemap_extent)) / 8 + 1);
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 256;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return ranges;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
    ranges.emplace_back(map->fm_extents[i].fe_physical, map->fm_extents[i].fe_length);
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// A file of `size` bytes at `path`, written 64 KiB at a time in turn with
// another file that stays beside it, each piece stored before the next, so
// that its blocks lie in many pieces: a file system that gives it new blocks
// gives it other ones.
int ScatteredFile(const std::string& path, std::size_t size) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int other = open((path + ".other").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string piece = Lines('e', 1 << 16);
  for (std::size_t at = 0; at < size; at += piece.size()) {
    EXPECT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    fsync(fd);
    EXPECT_EQ(write(other, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    fsync(other);
  }
  close(other);
  return fd;
}

}  // namespace

TEST(CopyIntoFile, WritesIntoTheEarlierFilesOwnBlocksWhereItsFileSystemWritesInPlace) {
  // On ext4 (ZERO_RANGE) and XFS (zeros written by hand: its ZERO_RANGE frees
  // the blocks and takes others), a copy of the same size goes into the very
  // blocks of the earlier file, which were never free for another writer.
  // The small disks need root and the file systems' tools.
  kvx_test::DisksMissed missed;
  for (const char* kind : {"ext4", "xfs"}) {
    SCOPED_TRACE(kind);
    kvx_test::TempCwd cwd;
    kvx_test::SmallDisk disk("disk", 8 << 20, 1000, kind);
    if (missed.Missed(kind, disk)) continue;
    const std::size_t size = 1 << 20;
    const int file = ScatteredFile("disk/report.out", size);
    const auto before = BlocksOnDisk(file);
    ASSERT_GT(before.size(), 1u) << "the earlier file lies in one piece";
    const std::string report = Lines('n', size);
    const int staged = MemoryFileWith(report);
    const Disk found = DiskOf(file);
    const CopyResult copy = CopyIntoFile(file, staged, false, found);
    EXPECT_TRUE(copy.outcome.ok()) << copy.outcome.error;
    EXPECT_TRUE(Contents(file) == report);
    EXPECT_EQ(BlocksOnDisk(file), before);
    close(staged);
    close(file);
  }
  missed.Say();
}

TEST(DiskOf, FindsTheBlocksThatAReflinkedCopyShares) {
  // On XFS and btrfs, a copy made with FICLONE (cp --reflink) shares the
  // report's blocks: emptying the report gives none of them back, so every
  // byte of a copy into it takes a free block. Without such a copy, btrfs
  // still writes into fresh blocks, and XFS writes zeros over its own.
  // The small disks need root and the file systems' tools.
  kvx_test::DisksMissed missed;
  for (const char* kind : {"xfs", "btrfs"}) {
    SCOPED_TRACE(kind);
    kvx_test::TempCwd cwd;
    kvx_test::SmallDisk disk("disk", 8 << 20, 1000, kind);
    if (missed.Missed(kind, disk)) continue;
    const std::size_t size = 1 << 20;
    kvx_test::WriteFile("disk/report.out", Lines('e', size));
    const int file = open("disk/report.out", O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(fsync(file), 0);
    const Disk alone = DiskOf(file);
    const bool btrfs = std::string(kind) == "btrfs";
    EXPECT_EQ(alone.fresh_blocks, btrfs);
    EXPECT_FALSE(alone.shared);
    EXPECT_EQ(alone.clearing, btrfs ? Clearing::kFreshZeroRange : Clearing::kZerosWritten);
    const int copy = open("disk/copy.out", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_EQ(ioctl(copy, FICLONE, file), 0) << std::strerror(errno);
    close(copy);
    const Disk shared = DiskOf(file);
    EXPECT_TRUE(shared.fresh_blocks);
    EXPECT_TRUE(shared.shared);
    EXPECT_EQ(shared.clearing, btrfs ? Clearing::kFreshZeroRange : Clearing::kEmptied);
    EXPECT_GT(shared.free, 0);
    close(file);
  }
  missed.Say();
}

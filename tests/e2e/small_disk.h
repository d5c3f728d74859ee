// Small disks for the end-to-end tests of full disks: a tmpfs of a fixed
// size, or an ext4, XFS or btrfs file system made in an image and mounted
// through a loop device. Only root can mount them; a test on a disk that
// cannot be had here says why when it skips.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "test_util.h"

namespace kvx_test {

// A small disk of `bytes` bytes mounted at `folder` (made when missing),
// unmounted on destruction: a tmpfs with at most `inodes` files, a ramfs
// (which has no size: memory, without a bound), or a file system of `kind`
// ("ext4", "xfs", "btrfs") made in an image beside the folder and mounted
// through a loop device (with the smallest size that kind's tools make,
// where `bytes` is less). Only root can mount one, and the other kinds need
// their tools: why() says why there is none.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, long long bytes, long long inodes,
            const std::string& kind = "tmpfs")
      : folder_(std::filesystem::absolute(folder).string()) {
    std::filesystem::create_directories(folder_);
    if (kind == "tmpfs" || kind == "ramfs") {
      const std::string options = kind == "ramfs"
                                      ? "mode=0755"
                                      : "size=" + std::to_string(bytes) +
                                            ",nr_inodes=" + std::to_string(inodes) + ",mode=0755";
      if (mount("kvx-small-disk", folder_.c_str(), kind.c_str(), 0, options.c_str()) != 0) {
        why_ = "no " + kind + " can be mounted here: " + std::strerror(errno);
        return;
      }
      mounted_ = true;
      return;
    }
    if (geteuid() != 0) {
      why_ = "only root can mount a " + kind + " image";
      return;
    }
    // The smallest sizes that mkfs.xfs and mkfs.btrfs accept.
    if (kind == "xfs") bytes = std::max(bytes, 320LL << 20);
    if (kind == "btrfs") bytes = std::max(bytes, 256LL << 20);
    image_ = folder_ + ".img";
    const std::string make = kind == "ext4"    ? "mkfs.ext4 -q -F -m 0"
                             : kind == "xfs"   ? "mkfs.xfs -q -f"
                             : kind == "btrfs" ? "mkfs.btrfs -q -f"
                                               : "";
    EXPECT_FALSE(make.empty()) << kind;
    WriteFile(image_, "");
    if (truncate(image_.c_str(), bytes) != 0 ||
        std::system((make + " " + image_ + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = "no " + kind + " file system can be made here (" + make + ")";
      return;
    }
    if (std::system(("mount -o loop " + image_ + " " + folder_ + " >/dev/null 2>&1").c_str()) !=
        0) {
      why_ = "no " + kind + " image can be mounted here through a loop device";
      return;
    }
    mounted_ = true;
    chmod(folder_.c_str(), 0755);
  }
  ~SmallDisk() {
    if (mounted_ && umount(folder_.c_str()) != 0) umount2(folder_.c_str(), MNT_DETACH);
    if (!image_.empty()) unlink(image_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& why() const { return why_; }

  // Fills the disk until only `left` bytes are free, with a file `filler` in
  // it, and uses up its inodes too when `inodes` is set.
  void FillLeaving(long long left, bool inodes = false) {
    const std::string filler = folder_ + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Taken in ever smaller pieces until not one block more is to be had.
    off_t size = 0;
    for (off_t piece = 1 << 20; piece >= 512;) {
      if (fallocate(fd, 0, size, piece) == 0) {
        size += piece;
      } else {
        piece /= 2;
      }
    }
    ASSERT_GE(size, left) << "the disk is smaller than what is to be left free";
    ASSERT_EQ(ftruncate(fd, size - left), 0);
    ASSERT_EQ(fsync(fd), 0);
    syncfs(fd);
    close(fd);
    for (int i = 0; inodes; ++i) {
      const int made = open((folder_ + "/inode" + std::to_string(i)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (made < 0) break;
      close(made);
    }
  }

  long long Free() const {
    struct statvfs st {};
    return statvfs(folder_.c_str(), &st) == 0
               ? static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize)
               : -1;
  }

 private:
  std::string folder_;
  std::string image_;
  bool mounted_ = false;
  std::string why_;
};

// The small disks that a test which runs on several kinds of them could not
// have, and why: each disk it makes goes through Missed, and Say, at the end
// of the test, tells which kinds it went without.
class DisksMissed {
 public:
  // Whether `disk` (of `kind`) could not be had; if so, notes why.
  bool Missed(const std::string& kind, const SmallDisk& disk) {
    if (disk.why().empty()) {
      ++had_;
      return false;
    }
    why_ += kind + ": " + disk.why() + "; ";
    return true;
  }

  // Says which kinds of disk could not be had and why, and skips the test
  // where it had none, unless `ran_elsewhere` (rows of the test that need
  // no small disk ran).
  void Say(bool ran_elsewhere = false) const {
    if (had_ == 0 && !ran_elsewhere) GTEST_SKIP() << why_;
    if (!why_.empty()) std::cout << "Not on every kind of disk: " << why_ << std::endl;
  }

 private:
  std::string why_;
  int had_ = 0;
};

// The kinds of small disk that the tests of a full disk run on.
inline const char* const kDiskKinds[] = {"tmpfs", "ext4", "xfs", "btrfs"};

// Skips the test where no small disk can be mounted.
#define KVX_NEEDS_SMALL_DISK(disk)                           \
  do {                                                       \
    if (!(disk).why().empty()) GTEST_SKIP() << (disk).why(); \
  } while (false)

}  // namespace kvx_test

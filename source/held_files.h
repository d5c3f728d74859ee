// The files that this process's live ResultFiles write, held open by write
// path. A CheckedOutput on a write path streams into the held descriptor
// instead of opening the file again: where flock is emulated by fcntl locks,
// closing any descriptor of a file releases the process's lock on it. The
// sweep of leftover temporary files asks here, too, whether a file is one of
// this process's own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <string>

#include "write_outcome.h"

// A file that a live ResultFile writes.
struct HeldFile {
  std::string write_path;
  int fd;
  dev_t device;
  ino_t inode;
  std::uint64_t limit;  // the largest size its writers may give it
};

constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// Holds the open file `fd` as the one that writes to `write_path` go into,
// up to `limit` bytes. KVX_ASSERT: `fd` is open, and no other file is held
// for `write_path`.
void Hold(const std::string& write_path, int fd, std::uint64_t limit = kNoSizeLimit);

// Lets go of the descriptor `fd` of a live ResultFile or a temporary file:
// no longer held, closed (which releases its lock) and set to -1. Returns the
// outcome of the close.
WriteOutcome Closed(int& fd);

// The file held for `write_path`, or nullptr when there is none.
const HeldFile* HeldAt(const std::string& write_path);

// Whether a live ResultFile of this process writes the file `st` describes.
bool HeldHere(const struct stat& st);

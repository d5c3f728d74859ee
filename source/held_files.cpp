// The files that this process's live ResultFiles write (held_files.h).
#include "held_files.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "file_io.h"
#include "kvx_assert.h"

namespace {

std::vector<HeldFile>& HeldFiles() {
  // A function-local static, built on first use.
  static std::vector<HeldFile> held;
  return held;
}

void Unhold(int fd) {
  std::vector<HeldFile>& held = HeldFiles();
  // An fd that is not held is skipped, so Closed also serves temporary files that were never held.
  for (auto file = held.begin(); file != held.end(); ++file) {
    if (file->fd == fd) {
      held.erase(file);
      return;
    }
  }
}

}  // namespace

void Hold(const std::string& write_path, int fd, std::uint64_t limit) {
  struct stat st {};
  KVX_ASSERT(fstat(fd, &st) == 0);
  // Checked against every held file before the new one is added.
  for (const HeldFile& file : HeldFiles()) KVX_ASSERT(file.write_path != write_path);
  HeldFiles().push_back(HeldFile{write_path, fd, st.st_dev, st.st_ino, limit});
}

WriteOutcome Closed(int& fd) {
  Unhold(fd);
  const int closed = close(fd);
  fd = -1;
  return closed == 0 ? WriteOutcome{} : Failure(errno, "the file cannot be closed");
}

const HeldFile* HeldAt(const std::string& write_path) {
  for (const HeldFile& file : HeldFiles())
    if (file.write_path == write_path) return &file;
  return nullptr;
}

bool HeldHere(const struct stat& st) {
  for (const HeldFile& file : HeldFiles())
    if (file.device == st.st_dev && file.inode == st.st_ino) return true;
  return false;
}

// The descriptor helpers that the units of the result files share (resultfile,
// copy_in_place, temporary_files, file_locks, held_files): system calls
// retried after a signal, whole writes and the stream buffer that makes them,
// the system's text of a failure, the flush that stores a file, the test that
// a name still leads to an open file, the file that stands at a name opened
// again or removed, the end of a chain of links, folders and their files'
// names for the *at calls, and the offset of a file about to be written.
// Internal to those units.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

#include "write_outcome.h"

// Calls `call` again while it fails with EINTR (a signal interrupted it) and
// returns its last result. Not for close, which Linux never leaves open.
template <typename Call>
auto Retried(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Writes every byte of `data` to `fd`, going on after a partial or an
// interrupted write, and adds to `written` what was written. Returns 0, or
// the errno of the write that failed; a write that writes nothing without an
// error number has no reason of its own and is told as a full device.
int WriteFully(int fd, const char* data, std::size_t size, std::size_t& written);

// A stream buffer that writes into a descriptor it does not own, in blocks,
// so that a large report streams. After the first failed write it drops what
// it is given and remembers that write's errno.
class DescriptorBuffer : public std::streambuf {
 public:
  // `start` is the descriptor's offset, and the file may grow to `limit`
  // bytes: a write beyond fails with ENOMEM (a staging file in memory).
  DescriptorBuffer(int fd, std::uint64_t start, std::uint64_t limit)
      : fd_(fd), end_(start), limit_(limit) {
    Reset();
  }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

  // The errno of the first write that failed; 0 while none has.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override { return Drain() ? 0 : -1; }

 private:
  void Reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  // Writes out what the buffer holds; false once a write has failed.
  bool Drain();

  bool WriteOut(const char* data, std::size_t size);

  int fd_;
  std::uint64_t end_;    // where the next byte goes
  std::uint64_t limit_;  // the largest size the file may reach
  int error_ = 0;
  std::array<char, 1 << 16> buffer_{};
};

// The system's text for errno `code`, or `fallback` when the failing step
// left no error number.
WriteOutcome Failure(int code, const char* fallback);

// WriteFully with the system's text of its failure ("the file cannot be
// written" where the write left no error number).
WriteOutcome WriteAll(int fd, const char* data, std::size_t size, std::size_t& written);
WriteOutcome WriteAll(int fd, const std::string& text);

// Makes the system store what was written to `fd` before the file is trusted:
// on NFS and under disk quotas the errors of earlier writes may come out only
// at the flush. Returns 0, or the errno of the failure. A file that cannot be
// synchronized at all (EINVAL) has nothing to tell.
int Stored(int fd);

// Whether `name` in the folder open as `folder_fd` still names the regular
// file open as `fd` (not a link to it).
bool NamesOpenFile(int folder_fd, const std::string& name, int fd);

// Opens what stands at `name` in the folder open as `folder_fd` for writing,
// as a plain program opens a file it writes (with O_CREAT, so that the
// kernel's rules for a file another user planted in a sticky folder apply),
// but never through a link or into what is not a regular file (O_NONBLOCK:
// a FIFO with no reader is refused, not waited for). Returns the descriptor,
// with `made` telling whether the open created the file; or -1 with the
// reason in `failed`: "its name was given to what is not a regular file", or
// the system's.
int OpenRegularFileAt(int folder_fd, const std::string& name, bool& made, WriteOutcome& failed);

// Removes `name` from the folder open as `folder_fd` while it still names
// the regular file open as `fd` and that file is empty.
void RemoveIfEmpty(int folder_fd, const std::string& name, int fd);

// The longest chain of symbolic links that is followed, as the system's own.
constexpr int kMaxLinks = 40;

// The end of the chain of links that starts at `path`, read link by link (a
// relative link from its own folder, ".." not folded by hand: the system
// resolves it through the folders as they are); `path` itself when it is not
// a link, and empty when the chain does not end within kMaxLinks.
std::string FollowLinks(const std::string& path);

// The folder that holds `path` ("." for a bare name), and `name` in it,
// spelled as `path` spells its folder.
std::string FolderOf(const std::string& path);
std::string Beside(const std::string& path, const std::string& name);

// Opens a folder for the *at calls. O_PATH, where the system has it, needs
// no read permission, so a folder that only takes files (mode 0333) works as
// it does for calls by path. Returns -1 with errno set when it cannot.
int OpenFolder(const std::string& folder);

// Empties the regular file open as `fd` and puts its offset at the start, or
// puts it at the end when `append`; a device or pipe has neither.
WriteOutcome Position(int fd, bool append);

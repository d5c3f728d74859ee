// Owner, group, mode, ACL and extended attributes taken over from the file a
// report replaces (file_attributes.h).
#include "file_attributes.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#if defined(__linux__) && __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#define KVX_EXTENDED_ATTRIBUTES 1
#else
#define KVX_EXTENDED_ATTRIBUTES 0
#endif

namespace {

// The extended attributes of a file by name, the access ACL among them
// (system.posix_acl_access).
using ExtendedAttributes = std::map<std::string, std::string>;

#if KVX_EXTENDED_ATTRIBUTES
// Reads the extended attribute `name` of the file open as `fd` into `value`.
// Returns 0, or the errno of the failure.
int ReadAttribute(int fd, const char* name, std::string& value) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return errno;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: the value grew meanwhile
  }
}
#endif

// Reads the extended attributes of the file open as `fd` into `attributes`.
// False where they cannot be read; a file system that keeps none has none.
bool ReadAttributes(int fd, ExtendedAttributes& attributes) {
  attributes.clear();
#if KVX_EXTENDED_ATTRIBUTES
  std::string names;
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
  }
  // The list holds each name followed by a NUL.
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value;
    const int code = ReadAttribute(fd, name.c_str(), value);
    if (code == ENODATA) continue;  // removed meanwhile
    if (code != 0) return false;
    attributes[name] = std::move(value);
  }
#else
  static_cast<void>(fd);
#endif
  return true;
}

// Gives the temporary file `fd` the extended attributes of `old_fd` and no
// others, changing only what differs. Returns whether it has them.
bool TakeExtendedAttributes(int fd, int old_fd) {
  ExtendedAttributes wanted;
  ExtendedAttributes held;
  if (!ReadAttributes(old_fd, wanted) || !ReadAttributes(fd, held)) return false;
  if (held == wanted) return true;
#if KVX_EXTENDED_ATTRIBUTES
  for (const auto& [name, value] : held)
    if (wanted.count(name) == 0 && fremovexattr(fd, name.c_str()) != 0) return false;
  for (const auto& [name, value] : wanted) {
    const auto found = held.find(name);
    if ((found == held.end() || found->second != value) &&
        fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
      return false;
  }
  return ReadAttributes(fd, held) && held == wanted;
#else
  return false;
#endif
}

}  // namespace

bool TakeAttributes(int fd, int old_fd) {
  struct stat old {};
  struct stat now {};
  if (fstat(old_fd, &old) != 0 || fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    const uid_t owner = now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t group = now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (fchown(fd, owner, group) != 0 || fstat(fd, &now) != 0) return false;
  }
  // After the owner, which may clear the set-user and set-group bits; before
  // the ACL, whose entries a change of mode would rewrite.
  const mode_t mode = old.st_mode & 07777;
  if ((now.st_mode & 07777) != mode && fchmod(fd, mode) != 0) return false;
  if (!TakeExtendedAttributes(fd, old_fd)) return false;
  return fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
         (now.st_mode & 07777) == mode;
}

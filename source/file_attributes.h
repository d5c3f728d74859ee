// What a report that replaces an earlier file takes over from it: owner,
// group, permission bits, ACL and extended attributes, read from the earlier
// file and given to the new one before the rename, so that a rewritten report
// keeps what its owner set on it.
#pragma once

// Gives the temporary file `fd` what the file open as `old_fd`, which it
// replaces, has: owner, group, permission bits, ACL and extended attributes,
// asking only for what differs (on FAT, where every file has the mount's owner
// and mode, nothing is asked). Returns whether it has them all; a refusal only
// makes the answer false.
bool TakeAttributes(int fd, int old_fd);

// The locks of the result files. A file written in place and the
// accumulation table are locked (flock) while their bytes go in; a lock that
// another process holds is waited for while that process keeps changing the
// file, with a word on the console. The descriptors that this process holds
// open for its result files are in held_files.h.
#pragma once

#include <chrono>
#include <string>

#include "write_outcome.h"

// How long a run waits for a lock that another process holds on a file it
// writes in place or appends to while that file does not change, and after how
// long it says on the console which file it waits for. A holder that keeps
// changing the file (the engine's own runs copying into it one after another)
// is waited for as long as it does.
// While the wait lasts, the console says so again every kLockWaitRepeat,
// with how long it has waited. The run looks at the file every kLockWaitLook,
// so a file is given up kLockWaitSeconds after its last change, or at most
// kLockWaitLook later.
constexpr std::chrono::seconds kLockWaitSeconds{10};
constexpr std::chrono::seconds kLockWaitNotice{1};
constexpr std::chrono::seconds kLockWaitRepeat{60};
constexpr std::chrono::seconds kLockWaitLook{1};

// Test seam: a whole number of seconds from 1 to 86400 (a day) in this
// variable, as SeamSetting reads it (test_seams.h), takes the place of
// kLockWaitRepeat.
inline constexpr const char* kLockRepeatVariable = "KVX_TEST_LOCK_REPEAT_SECONDS";

// The outcome of taking the exclusive lock on a file.
enum class Lock {
  kHeld,      // taken
  kNoLocks,   // the file system takes no locks: nothing else can hold one either
  kTimedOut,  // another process held it for kLockWaitSeconds without changing the file
};

// Whether the exclusive lock on `fd` was taken at once. errno tells why not:
// EWOULDBLOCK while another open file holds it, another error where locks
// cannot be taken at all. Every file that is locked is open for writing, so
// the lock also holds where flock is emulated by fcntl locks.
bool TryLock(int fd);

// How often the console says again that a lock is still waited for: every
// kLockWaitRepeat, or every kLockRepeatVariable seconds where that sets 1 to
// 86400 of them (a test's short interval).
std::chrono::seconds LockRepeatInterval();

// Takes the exclusive lock on `fd`, the file at `path`, waiting while another
// process holds it. The wait is given up only when the file has not changed
// (size, modification or change time) for kLockWaitSeconds, as this
// process's own clock measures it from the look that saw the last change: the
// engine's own runs that copy into the file one after another keep changing
// it, a stuck holder does not. After kLockWaitNotice the console says which
// file the run waits for, and then again at every LockRepeatInterval of the
// wait, with how long it has lasted, so that a wait without end is never
// taken for a hang.
Lock LockWithin(int fd, const std::string& path);

// The failure of a file whose lock LockWithin gave up on.
WriteOutcome LockTimedOut();

// The locks of the result files and their waits (file_locks.h).
#include "file_locks.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <optional>

#include "file_io.h"
#include "test_seams.h"

bool TryLock(int fd) {
  return Retried([fd] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0;
}

namespace {

// SIGALRM's handler while a lock is waited for: it does nothing, and the
// blocking flock that the signal interrupts returns with EINTR.
extern "C" void WakeFromLockWait(int) {}

// The real-time timer and SIGALRM, lent to one wait for a lock and given back
// as they were: while it lives, SIGALRM is unblocked and handled by
// WakeFromLockWait, without SA_RESTART.
class AlarmClock {
 public:
  AlarmClock() {
    struct sigaction wake {};
    wake.sa_handler = WakeFromLockWait;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGALRM, &wake, &saved_action_);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, &saved_mask_);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, &saved_timer_);
  }
  ~AlarmClock() {
    Stop();
    sigaction(SIGALRM, &saved_action_, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    setitimer(ITIMER_REAL, &saved_timer_, nullptr);
  }
  AlarmClock(const AlarmClock&) = delete;
  AlarmClock& operator=(const AlarmClock&) = delete;

  // Rings after `delay`, then every 50 ms until stopped: a ring that comes
  // before the call it is to end has begun to wait is followed by another.
  void RingIn(std::chrono::microseconds delay) {
    const auto at_least = std::max(delay, std::chrono::microseconds{1000});
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(at_least.count() / 1000000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(at_least.count() % 1000000);
    timer.it_interval.tv_usec = 50 * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  void Stop() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }

 private:
  struct sigaction saved_action_ {};
  sigset_t saved_mask_{};
  itimerval saved_timer_{};
};

// What shows that the holder of a file's lock makes progress: the file's
// size, modification and change times.
struct FileState {
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileState& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileState StateOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  return FileState{st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

std::chrono::seconds LockRepeatInterval() {
  // At least a second, so that each notice moves the next one past the
  // present; at most a day, so that the wait's clock arithmetic cannot
  // overflow.
  constexpr SeamRange kRepeatRange{1, std::chrono::seconds{std::chrono::days{1}}.count()};
  const std::optional<std::uint64_t> seconds = SeamSetting(kLockRepeatVariable, kRepeatRange);
  if (!seconds) return kLockWaitRepeat;
  return std::chrono::seconds{static_cast<std::chrono::seconds::rep>(*seconds)};
}

// While another process holds the lock, the run waits in a blocking flock, so
// that the kernel hands the lock on as soon as it is released and waiters are
// served in about the order in which they came (a waiter that only polled
// would lose its turn to every blocked one). A timer ends the blocking call at
// each look: every kLockWaitLook, and at each notice.
//
// A change is timed by this process's own steady clock, at the look that sees
// it, and never by the file's times: those are set by the clock of whoever
// wrote the file (on NFS, the server's; on any file system, whatever touch -d
// or utimensat put there), which may stand seconds or years away from ours,
// and comparing them with our clock would give the file up at once or never.
// The file's times serve only to tell that something changed. The change
// happened after the look before, so the file is given up between
// kLockWaitSeconds and kLockWaitSeconds + kLockWaitLook after it, never sooner.
Lock LockWithin(int fd, const std::string& path) {
  if (TryLock(fd)) return Lock::kHeld;
  if (errno != EWOULDBLOCK) return Lock::kNoLocks;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const std::chrono::seconds repeat = LockRepeatInterval();
  Clock::time_point unchanged_since = start;
  Clock::time_point next_notice = start + kLockWaitNotice;
  FileState seen = StateOf(fd);
  bool told = false;
  AlarmClock alarm;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const FileState state = StateOf(fd);
    if (!(state == seen)) {
      seen = state;
      unchanged_since = now;
    }
    if (now - unchanged_since >= kLockWaitSeconds) return Lock::kTimedOut;
    if (now >= next_notice) {
      if (!told) {
        std::cout << "\nKvx: waiting for the lock on " << path
                  << ", which another process holds (given up after " << kLockWaitSeconds.count()
                  << " seconds with no change to the file)\n";
      } else {
        std::cout << "\nKvx: still waiting for the lock on " << path << " after "
                  << std::chrono::duration_cast<std::chrono::seconds>(now - start).count()
                  << " seconds; the process that holds it keeps changing the file\n";
      }
      std::cout << std::flush;
      told = true;
      while (next_notice <= now) next_notice += repeat;
    }
    const Clock::time_point next =
        std::min({now + kLockWaitLook, unchanged_since + kLockWaitSeconds, next_notice});
    alarm.RingIn(std::chrono::duration_cast<std::chrono::microseconds>(next - now));
    const int locked = flock(fd, LOCK_EX);
    const int code = errno;
    alarm.Stop();
    if (locked == 0) return Lock::kHeld;
    if (code != EINTR) return Lock::kNoLocks;
  }
}

WriteOutcome LockTimedOut() {
  return WriteOutcome{"its lock was held for " + std::to_string(kLockWaitSeconds.count()) +
                      " seconds with no change to the file"};
}

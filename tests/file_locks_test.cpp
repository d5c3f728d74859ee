// Tests of the locks of the result files that need no second process: the
// interval of the repeated notice of a lock wait, the minute that the README
// gives and what its test seam sets.
// The waits themselves are tested on the real engine
// (tests/e2e/locks_e2e_test.cpp, tests/e2e/inplace_e2e_test.cpp).
#include "file_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

TEST(LockRepeatInterval, OnlyAPositiveWholeNumberOfSecondsTakesThePlaceOfTheMinute) {
  // A zero or negative interval would never move the next notice past the
  // present, and the wait would hang: anything but a positive whole number
  // leaves kLockWaitRepeat.
  const char* set = std::getenv(kLockRepeatVariable);
  const std::string before = set != nullptr ? set : "";
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::seconds interval;
  };
  const Case cases[] = {
      {nullptr, kLockWaitRepeat},
      {"4", std::chrono::seconds{4}},
      {"600", std::chrono::seconds{600}},
      {"", kLockWaitRepeat},
      {"0", kLockWaitRepeat},
      {"-4", kLockWaitRepeat},
      {"4s", kLockWaitRepeat},
      {"1.5", kLockWaitRepeat},
      {"99999999999999999999", kLockWaitRepeat},  // beyond a long long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr) {
      setenv(kLockRepeatVariable, c.value, 1);
    } else {
      unsetenv(kLockRepeatVariable);
    }
    EXPECT_EQ(LockRepeatInterval(), c.interval);
  }
  if (set != nullptr) {
    setenv(kLockRepeatVariable, before.c_str(), 1);
  } else {
    unsetenv(kLockRepeatVariable);
  }
}

TEST(LockRepeatInterval, IsAMinuteWithNothingSet) {
  // The README tells users that the notice comes again about once a minute:
  // compared with that number, not with the constant that may drift from it.
  const char* set = std::getenv(kLockRepeatVariable);
  const std::string before = set != nullptr ? set : "";
  unsetenv(kLockRepeatVariable);
  EXPECT_EQ(LockRepeatInterval(), std::chrono::seconds{60});
  if (set != nullptr) setenv(kLockRepeatVariable, before.c_str(), 1);
}

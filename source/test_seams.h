// The numbers that the engine's test seams read from the environment
// (the KVX_TEST_* variables): a memory size, a swap size, the interval of a
// repeated notice, which a test sets to stand for a machine or a wait that it
// cannot make. Every seam reads its number here, in one way: plain decimal
// digits whose value lies within the seam's range. Any other value is
// refused, and the engine keeps the figure that the seam stands in for, as
// when the variable is unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The whole numbers that a seam takes, both ends included.
struct SeamRange {
  std::uint64_t least;
  std::uint64_t most;
};

// The number that `text` writes when `text` is one or more decimal digits and
// nothing else (no sign, space, line end, point or suffix) and its value lies
// within `range`; none otherwise, also for a value beyond the largest
// uint64_t. Leading zeros are allowed and read as decimal.
std::optional<std::uint64_t> SeamNumber(std::string_view text, SeamRange range);

// The number that the environment variable `variable` sets, read as SeamNumber
// reads its text; none when the variable is unset or its value is refused.
std::optional<std::uint64_t> SeamSetting(const char* variable, SeamRange range);

// Tests of the one reader of the test seams' numbers: what text it takes and
// what it refuses, and that every KVX_TEST_* seam of the engine reads its
// number through it, within its own range, and keeps the system's figure
// when it refuses one.
#include "test_seams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "file_locks.h"
#include "memory_limits.h"
#include "test_util.h"

TEST(SeamNumber, TakesOnlyPlainDigitsWithinTheRange) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  constexpr SeamRange kDay{1, 86400};
  constexpr SeamRange kAll{0, kMost};
  struct Case {
    const char* text;
    SeamRange range;
    std::optional<std::uint64_t> number;  // none: refused
  };
  const Case cases[] = {
      {"4", kDay, 4},
      {"1", kDay, 1},          // the least
      {"86400", kDay, 86400},  // the most
      {"0004", kDay, 4},       // decimal, not octal
      {"18446744073709551615", kAll, kMost},
      {"0", kAll, 0},
      // Refused: outside the range.
      {"0", kDay, std::nullopt},
      {"86401", kDay, std::nullopt},
      {"9223372036854775807", kDay, std::nullopt},   // would overflow the wait's clock
      {"18446744073709551616", kAll, std::nullopt},  // beyond a uint64_t
      {"99999999999999999999999", kAll, std::nullopt},
      // Refused: not plain digits.
      {"", kAll, std::nullopt},
      {"+4", kAll, std::nullopt},
      {"-4", kAll, std::nullopt},
      {"-0", kAll, std::nullopt},
      {" 4", kAll, std::nullopt},
      {"4 ", kAll, std::nullopt},
      {"\t4", kAll, std::nullopt},
      {"4\n", kAll, std::nullopt},
      {"4x", kAll, std::nullopt},
      {"4s", kAll, std::nullopt},
      {"1.5", kAll, std::nullopt},
      {"1e3", kAll, std::nullopt},
      {"0x10", kAll, std::nullopt},
      {"1,000", kAll, std::nullopt},
      {"1_000", kAll, std::nullopt},
      {"lots", kAll, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\" within " + std::to_string(c.range.least) +
                 " to " + std::to_string(c.range.most));
    EXPECT_EQ(SeamNumber(c.text, c.range), c.number);
  }
  // The text ends where the view ends, not at a later byte.
  EXPECT_EQ(SeamNumber(std::string_view("42x").substr(0, 2), kAll), 42u);
}

namespace {

// A seam of the engine and what its reader reports, as a number.
struct EngineSeam {
  const char* variable;
  std::uint64_t (*reading)();
};

std::uint64_t RepeatSeconds() { return static_cast<std::uint64_t>(LockRepeatInterval().count()); }
std::uint64_t MemoryBytes() { return ProcessMemoryLimits().memory.value_or(0); }
std::uint64_t SwapBytes() { return ProcessMemoryLimits().swap; }

const EngineSeam kRepeat{kLockRepeatVariable, RepeatSeconds};
const EngineSeam kMemory{kMemorySizeVariable, MemoryBytes};
const EngineSeam kSwap{kSwapSizeVariable, SwapBytes};

}  // namespace

TEST(TestSeams, EachSeamTakesItsRangeAndKeepsTheSystemsFigureForARefusedValue) {
  // The lock notice repeats every second to every day; the memory is a byte
  // to 2^62 bytes, the swap none to 2^62 bytes. A refused value leaves what
  // the seam stands in for: the minute between lock notices, the machine's
  // memory and swap.
  const kvx_test::Seam no_memory(kMemorySizeVariable, nullptr), no_swap(kSwapSizeVariable, nullptr),
      no_repeat(kLockRepeatVariable, nullptr);
  ASSERT_EQ(LockRepeatInterval(), std::chrono::seconds{60});
  struct Case {
    const EngineSeam* seam;
    const char* value;
    std::optional<std::uint64_t> taken;  // none: refused
  };
  const Case cases[] = {
      {&kRepeat, "1", 1},
      {&kRepeat, "86400", 86400},
      {&kRepeat, "0", std::nullopt},
      {&kRepeat, "86401", std::nullopt},
      {&kRepeat, "9223372036854775807", std::nullopt},
      {&kRepeat, "+4", std::nullopt},
      {&kRepeat, " 4", std::nullopt},
      {&kRepeat, "4x", std::nullopt},
      {&kRepeat, "", std::nullopt},
      {&kMemory, "1", 1},
      {&kMemory, "4611686018427387904", 4611686018427387904u},  // 2^62
      {&kMemory, "0", std::nullopt},
      {&kMemory, "4611686018427387905", std::nullopt},
      {&kMemory, "18446744073709551616", std::nullopt},
      {&kMemory, "+4", std::nullopt},
      {&kMemory, " 4", std::nullopt},
      {&kMemory, "4x", std::nullopt},
      {&kMemory, "", std::nullopt},
      {&kSwap, "0", 0},
      {&kSwap, "4611686018427387904", 4611686018427387904u},
      {&kSwap, "4611686018427387905", std::nullopt},
      {&kSwap, "+4", std::nullopt},
      {&kSwap, " 4", std::nullopt},
      {&kSwap, "4x", std::nullopt},
      {&kSwap, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seam->variable) + "=\"" + c.value + "\"");
    const std::uint64_t unset = c.seam->reading();
    const kvx_test::Seam set(c.seam->variable, c.value);
    EXPECT_EQ(c.seam->reading(), c.taken.value_or(unset));
  }
}

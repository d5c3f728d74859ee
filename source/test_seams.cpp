// The one reader of the test seams' numbers (test_seams.h).
#include "test_seams.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

std::optional<std::uint64_t> SeamNumber(std::string_view text, SeamRange range) {
  // from_chars alone would take neither a sign nor a leading space either,
  // but the digits are checked first so that the rule does not rest on that.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;  // beyond a uint64_t
  if (value < range.least || value > range.most) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> SeamSetting(const char* variable, SeamRange range) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return SeamNumber(value, range);
}

#include "cellvalues.h"

#include <bit>
#include <cstring>

#include "kvx_assert.h"

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

CellFlags::CellFlags(const std::vector<bool>& flags) : size_(flags.size()) {
  words_.assign((size_ + 63) / 64, Word{0, 0});
  for (std::size_t c = 0; c < size_; ++c) {
    if (c % 64 == 0) words_[c / 64].before = count_;
    if (!flags[c]) continue;
    words_[c / 64].bits |= std::uint64_t{1} << (c % 64);
    ++count_;
  }
}

CellValues CellValues::Compact(const std::vector<double>& values,
                               std::shared_ptr<const CellFlags> flags) {
  KVX_ASSERT(flags != nullptr && flags->size() == values.size());
  const std::size_t K = values.size();
  if (flags->count() == K) return CellValues(values);  // no common value to hold once
  // The unflagged cells, word by word: the first one's value must be that of
  // every other.
  bool found = false;
  double common = 0.0;
  for (std::size_t w = 0; w < flags->words_.size(); ++w) {
    const std::size_t n = K - 64 * w < 64 ? K - 64 * w : 64;
    std::uint64_t unflagged = ~flags->words_[w].bits;
    if (n < 64) unflagged &= (std::uint64_t{1} << n) - 1;
    for (; unflagged != 0; unflagged &= unflagged - 1) {
      const double x = values[64 * w + std::countr_zero(unflagged)];
      if (!found) {
        common = x;
        found = true;
      } else if (!SameBits(x, common)) {
        return CellValues(values);
      }
    }
  }
  CellValues compact;
  compact.size_ = K;
  compact.common_ = common;
  compact.values_.reserve(flags->count());
  for (std::size_t w = 0; w < flags->words_.size(); ++w)
    for (std::uint64_t bits = flags->words_[w].bits; bits != 0; bits &= bits - 1)
      compact.values_.push_back(values[64 * w + std::countr_zero(bits)]);
  compact.flags_ = std::move(flags);
  return compact;
}

std::vector<double> CellValues::Dense() const {
  if (!flags_) return values_;
  std::vector<double> dense(size_);
  for (std::size_t c = 0; c < size_; ++c) dense[c] = (*this)[c];
  return dense;
}

bool operator==(const CellValues& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < b.size(); ++c)
    if (!(a[c] == b[c])) return false;
  return true;
}

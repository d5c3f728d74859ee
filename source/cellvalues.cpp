// A model's cell flags and cell values: making the flag words, and holding a
// model's values compact when its unflagged cells share one value.
#include "cellvalues.h"

#include <bit>
#include <cstring>

#include "kvx_assert.h"

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

CellFlags::CellFlags(const std::vector<bool>& flags) : size_(flags.size()) {
  if (size_ == 0) return;
  const std::shared_ptr<Word[]> made = std::make_shared<Word[]>(words(), Word{0, 0});
  for (std::size_t c = 0; c < size_; ++c) {
    if (c % 64 == 0) made[c / 64].before = count_;
    if (!flags[c]) continue;
    made[c / 64].bits |= std::uint64_t{1} << (c % 64);
    ++count_;
  }
  words_ = made;
}

std::vector<bool> CellFlags::Dense() const {
  std::vector<bool> dense(size_);
  for (std::size_t c = 0; c < size_; ++c) dense[c] = (*this)[c];
  return dense;
}

CellValues CellValues::Compact(const std::vector<double>& values, const CellFlags& flags) {
  KVX_ASSERT(flags.size() == values.size());
  const std::size_t K = values.size();
  if (flags.count() == K) return CellValues(values);  // no common value to hold once
  // The unflagged cells, word by word: the first one's value must be that of
  // every other.
  bool found = false;
  double common = 0.0;
  for (std::size_t w = 0; w < flags.words(); ++w) {
    const std::size_t n = K - 64 * w < 64 ? K - 64 * w : 64;  // the cells of this word
    std::uint64_t unflagged = ~flags.words_[w].bits;
    // In the last word the bits above its n cells belong to no cell: clear them.
    if (n < 64) unflagged &= (std::uint64_t{1} << n) - 1;
    // Each turn takes the lowest set bit (countr_zero counts the zeros below
    // it) and clears it (x & (x - 1)), so the unflagged cells come ascending.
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
  compact.values_.reserve(flags.count());
  flags.ForEachFlagged([&](std::size_t c) { compact.values_.push_back(values[c]); });
  compact.flags_ = flags;
  compact.compact_ = true;
  return compact;
}

std::vector<double> CellValues::Dense() const {
  if (!compact_) return values_;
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

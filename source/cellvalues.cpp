#include "cellvalues.h"

#include <bit>
#include <cstring>

#include "kvx_assert.h"

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

CellValues CellValues::Compact(const std::vector<double>& values, const std::vector<bool>& flags) {
  KVX_ASSERT(flags.size() == values.size());
  const std::size_t K = values.size();
  CellValues compact;
  compact.size_ = K;
  compact.words_.assign((K + 63) / 64, 0);
  compact.before_.assign(compact.words_.size(), 0);
  bool found = false;  // an unflagged cell, whose value compact.common_ then holds
  std::uint32_t count = 0;
  for (std::size_t c = 0; c < K; ++c) {
    if (c % 64 == 0) compact.before_[c / 64] = count;
    if (flags[c]) {
      compact.words_[c / 64] |= std::uint64_t{1} << (c % 64);
      ++count;
    } else if (!found) {
      compact.common_ = values[c];
      found = true;
    } else if (!SameBits(values[c], compact.common_)) {
      return CellValues(values);
    }
  }
  if (!found) return CellValues(values);  // no common value to hold once
  compact.values_.reserve(count);
  for (std::size_t w = 0; w < compact.words_.size(); ++w)
    for (std::uint64_t bits = compact.words_[w]; bits != 0; bits &= bits - 1)
      compact.values_.push_back(values[w * 64 + std::countr_zero(bits)]);
  return compact;
}

std::vector<double> CellValues::Dense() const {
  if (words_.empty()) return values_;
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

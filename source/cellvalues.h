// The K values of one model in the model set: its propensities or its
// variances, one per cell of the table, row-major.
//
// Most models set only their parameter cells and leave every other cell at one
// common value (propensity 1, variance 0). Such values are held compact: the
// common value once, the values of the flagged cells in cell order, and the
// flags as 64-bit words with the number of flags before each word, so that a
// cell is still read in constant time. A model set of thousands of models on a
// large table then holds a small part of the memory that dense lists would
// need. Values whose unflagged cells differ are held dense.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

class CellValues {
 public:
  CellValues() = default;
  // Dense values (implicit, so that a list of values is accepted where the
  // values of a model are expected).
  CellValues(std::vector<double> values) : values_(std::move(values)), size_(values_.size()) {}
  CellValues(std::initializer_list<double> values) : CellValues(std::vector<double>(values)) {}

  // `values` held compact against `flags` (one per value) when every value at
  // an unflagged cell has the bits of the first one, dense otherwise. Either
  // way every cell reads back the very double it had.
  static CellValues Compact(const std::vector<double>& values, const std::vector<bool>& flags);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool compact() const { return !words_.empty(); }

  // REQUIRES: c < size().
  double operator[](std::size_t c) const {
    if (words_.empty()) return values_[c];
    const std::uint64_t word = words_[c >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    if (!(word & bit)) return common_;
    return values_[before_[c >> 6] + std::popcount(word & (bit - 1))];
  }

  // Replaces every value x with f(x). Compact values apply f to the common
  // value once: every cell that holds it gets the same double.
  template <typename F>
  void Transform(F f) {
    if (!words_.empty()) common_ = f(common_);
    for (double& x : values_) x = f(x);
  }

  std::vector<double> Dense() const;

  friend bool operator==(const CellValues& a, const std::vector<double>& b);
  friend bool operator==(const CellValues& a, const CellValues& b) { return a == b.Dense(); }

 private:
  std::vector<double> values_;         // dense: every value; compact: the flagged cells' values
  std::vector<std::uint64_t> words_;   // compact only: the flags, 64 cells a word
  std::vector<std::uint32_t> before_;  // compact only: the flags before each word
  double common_ = 0.0;                // compact only: the value of every unflagged cell
  std::size_t size_ = 0;
};

// The K values of one model in the model set: its mask (CellFlags, which
// cells carry a parameter) and its propensities or its variances (CellValues),
// one per cell of the table, row-major.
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
#include <memory>
#include <utility>
#include <vector>

// A model's parameter-cell flags: its mask. The flags are held as 64-bit
// words, each with the number of flags before it, so that a cell's flag and
// the place of a flagged cell among the flagged cells are both found in
// constant time. The flags never change once made, and copies share one set of
// words: a model's mask in the model set and its compact propensities and
// variances are one object.
// Plain form: the std::vector<bool> it is made from (Dense() gives it back).
class CellFlags {
 public:
  CellFlags() = default;  // no cells
  explicit CellFlags(const std::vector<bool>& flags);

  std::size_t size() const { return size_; }
  std::size_t count() const { return count_; }  // the flagged cells

  // REQUIRES: c < size().
  bool operator[](std::size_t c) const { return words_[c >> 6].bits >> (c & 63) & 1; }

  // Calls f(c) for every flagged cell c, ascending.
  template <typename F>
  void ForEachFlagged(F f) const {
    for (std::size_t w = 0; w < words(); ++w)
      // Each turn takes the lowest set bit and clears it (x & (x - 1)).
      for (std::uint64_t bits = words_[w].bits; bits != 0; bits &= bits - 1)
        f(64 * w + static_cast<std::size_t>(std::countr_zero(bits)));
  }

  std::vector<bool> Dense() const;

  friend bool operator==(const CellFlags& a, const std::vector<bool>& b) { return a.Dense() == b; }

 private:
  friend class CellValues;
  struct Word {
    std::uint64_t bits;    // cell 64 w + b is flagged when bit b is set
    std::uint64_t before;  // the flagged cells before cell 64 w
  };
  std::size_t words() const { return (size_ + 63) / 64; }

  std::shared_ptr<const Word[]> words_;
  std::size_t size_ = 0;
  std::size_t count_ = 0;
};

// A model's K values, compact or dense (above).
// Plain form: the dense values themselves; tests/cellvalues_test.cpp reads
// every layout against them bit for bit.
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
  static CellValues Compact(const std::vector<double>& values, const CellFlags& flags);
  static CellValues Compact(const std::vector<double>& values, const std::vector<bool>& flags) {
    return Compact(values, CellFlags(flags));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool compact() const { return compact_; }

  // REQUIRES: c < size().
  double operator[](std::size_t c) const {
    if (!compact_) return values_[c];
    const CellFlags::Word& word = flags_.words_[c >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    if (!(word.bits & bit)) return common_;
    return values_[word.before + std::popcount(word.bits & (bit - 1))];
  }

  // Calls f(x) with the value x of every cell, in cell order.
  template <typename F>
  void ForEach(F f) const {
    if (!compact_) {
      for (const double x : values_) f(x);
      return;
    }
    const double* next = values_.data();
    for (std::size_t c = 0; c < size_; c += 64) {
      const std::uint64_t bits = flags_.words_[c >> 6].bits;
      const std::size_t n = size_ - c < 64 ? size_ - c : 64;
      for (std::size_t b = 0; b < n; ++b) f((bits >> b & 1) ? *next++ : common_);
    }
  }

  // Replaces every value x with f(x). Compact values apply f to the common
  // value once: every cell that holds it gets the same double.
  template <typename F>
  void Transform(F f) {
    if (compact_) common_ = f(common_);
    for (double& x : values_) x = f(x);
  }

  std::vector<double> Dense() const;

  friend bool operator==(const CellValues& a, const std::vector<double>& b);
  friend bool operator==(const CellValues& a, const CellValues& b) { return a == b.Dense(); }

 private:
  std::vector<double> values_;  // dense: every value; compact: the flagged cells'
  CellFlags flags_;             // compact only: which cells are flagged
  double common_ = 0.0;         // compact only: the value of every unflagged cell
  std::size_t size_ = 0;
  bool compact_ = false;
};

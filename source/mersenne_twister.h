// The 64-bit Mersenne Twister MT19937-64: 312 words of state, the standard
// seeding and the standard tempering. Every output, seeding, discard and
// comparison gives what std::mt19937_64 gives.
//
// Like the standard engine it refreshes its whole state 312 words at a time;
// it also tempers the refreshed block at once, in a branch-free loop that the
// compiler turns into vector code, and keeps the tempered words. A single
// output is then a load from that block, and ForEach hands a long run of
// outputs to a loop body block by block without a check per output.
// Plain form: std::mt19937_64 itself, compared in
// tests/mersenne_twister_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

class MersenneTwister64 {
 public:
  using result_type = std::uint64_t;
  static constexpr std::size_t state_size = 312;
  static constexpr result_type default_seed = 5489u;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }

  explicit MersenneTwister64(result_type value = default_seed) { seed(value); }

  // The standard seeding: word 0 is value, word i is
  // 6364136223846793005 * (word[i-1] ^ (word[i-1] >> 62)) + i; the first output
  // then refreshes the state.
  void seed(result_type value);

  result_type operator()() {
    if (next_ >= state_size) Refresh();
    return tempered_[next_++];
  }

  // Skips z outputs: the state afterwards is that of z calls of operator().
  void discard(unsigned long long z);

  // Calls body(x) for each of the next `count` outputs in order. The outputs
  // and the state afterwards are those of `count` calls of operator().
  template <class Body>
  void ForEach(std::uint64_t count, Body&& body) {
    while (count > 0) {
      if (next_ >= state_size) Refresh();
      const std::size_t left = state_size - next_;
      const std::size_t n = count < left ? static_cast<std::size_t>(count) : left;
      const result_type* block = tempered_ + next_;
      for (std::size_t i = 0; i < n; ++i) body(block[i]);
      next_ += n;
      count -= n;
    }
  }

  // Equal when the state words and the position in them are equal, as for
  // std::mt19937_64: two equal engines give the same outputs from then on.
  friend bool operator==(const MersenneTwister64& a, const MersenneTwister64& b);

 private:
  // Computes the next 312 state words and their tempered outputs; the
  // position goes back to the first of them.
  void Refresh();

  // The state words, and after them room for a copy of the new word 0, which
  // the refresh of the last word reads.
  alignas(64) result_type state_[state_size + 1] = {};
  alignas(64) result_type tempered_[state_size] = {};
  std::size_t next_ = state_size;  // position of the next output in tempered_
};

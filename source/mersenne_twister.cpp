// The refresh, seeding and discard of MersenneTwister64.
#include "mersenne_twister.h"

#include <algorithm>

namespace {

constexpr std::size_t kN = MersenneTwister64::state_size;
constexpr std::size_t kM = 156;                            // shift of the recurrence
constexpr std::uint64_t kMatrix = 0xb5026f5aa96619e9u;     // the twist matrix's last row
constexpr std::uint64_t kUpper = ~std::uint64_t{0} << 31;  // upper 33 bits of a word
constexpr std::uint64_t kLower = ~kUpper;                  // lower 31 bits

// One step of the recurrence: the upper bits of `word` and the lower bits of
// `next`, shifted right and twisted, added (xor) to the word kM places on.
// The matrix is applied through a mask rather than a branch, so that the
// refresh loops have no branch and vectorise.
inline std::uint64_t Twist(std::uint64_t word, std::uint64_t next, std::uint64_t far) {
  const std::uint64_t y = (word & kUpper) | (next & kLower);
  return far ^ (y >> 1) ^ ((std::uint64_t{0} - (y & 1u)) & kMatrix);
}

inline std::uint64_t Temper(std::uint64_t z) {
  z ^= (z >> 29) & 0x5555555555555555u;
  z ^= (z << 17) & 0x71d67fffeda60000u;
  z ^= (z << 37) & 0xfff7eee000000000u;
  return z ^ (z >> 43);
}

}  // namespace

void MersenneTwister64::seed(result_type value) {
  state_[0] = value;
  for (std::size_t i = 1; i < kN; ++i)
    state_[i] = 6364136223846793005u * (state_[i - 1] ^ (state_[i - 1] >> 62)) + i;
  next_ = kN;
}

void MersenneTwister64::Refresh() {
  // Words 0 ... kN-kM-1 read old words only; the later ones read words that
  // this refresh has already replaced, and the last reads the new word 0
  // through its copy after the state.
  for (std::size_t k = 0; k < kN - kM; ++k)
    state_[k] = Twist(state_[k], state_[k + 1], state_[k + kM]);
  state_[kN] = state_[0];
  for (std::size_t k = kN - kM; k < kN; ++k)
    state_[k] = Twist(state_[k], state_[k + 1], state_[k - (kN - kM)]);
  for (std::size_t k = 0; k < kN; ++k) tempered_[k] = Temper(state_[k]);
  next_ = 0;
}

void MersenneTwister64::discard(unsigned long long z) {
  while (z > kN - next_) {
    z -= kN - next_;
    Refresh();
  }
  next_ += static_cast<std::size_t>(z);
}

bool operator==(const MersenneTwister64& a, const MersenneTwister64& b) {
  return a.next_ == b.next_ && std::equal(a.state_, a.state_ + kN, b.state_);
}

// Long check of MersenneTwister64 against std::mt19937_64, run by hand (the
// test suite checks a few million outputs; this checks billions).
//
// Usage: verify_mersenne_twister [outputs per seed] [random seeds]
// For the seeds 5489 and 77777 and for the given number of seeds from
// std::random_device (printed, so that a run can be repeated), it compares
// every output of the two engines, taking them in a mix of single calls and
// ForEach runs of varying length with an occasional discard, and finally the
// 312 outputs that show the state. Prints the number of outputs compared and
// ends with status 0 when every one agreed, 1 otherwise.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "mersenne_twister.h"

namespace {

// Compares `outputs` outputs after seeding both engines with `seed`; returns
// the number of outputs that differed and adds the number compared.
long long Check(std::uint64_t seed, long long outputs, long long& compared) {
  MersenneTwister64 own(seed);
  std::mt19937_64 ref(seed);
  std::uint64_t lengths = seed ^ 0x9e3779b97f4a7c15u;  // a small LCG for run lengths
  long long differ = 0, done = 0;
  while (done < outputs) {
    lengths = lengths * 6364136223846793005u + 1442695040888963407u;
    const long long run =
        std::min<long long>(static_cast<long long>(lengths >> 50), outputs - done);
    switch ((lengths >> 40) % 8) {
      case 0:  // single outputs
        for (long long n = 0; n < run; ++n)
          if (own() != ref()) ++differ;
        break;
      case 1: {  // a short discard
        const unsigned long long z = (lengths >> 20) % 1000;
        own.discard(z);
        ref.discard(z);
        continue;
      }
      default:
        own.ForEach(static_cast<std::uint64_t>(run), [&](std::uint64_t x) {
          if (x != ref()) ++differ;
        });
    }
    done += run;
  }
  for (std::size_t n = 0; n < MersenneTwister64::state_size; ++n)
    if (own() != ref()) ++differ;
  compared += done + static_cast<long long>(MersenneTwister64::state_size);
  return differ;
}

}  // namespace

int main(int argc, char** argv) {
  const long long per_seed = argc > 1 ? std::atoll(argv[1]) : 200000000;
  const int random_seeds = argc > 2 ? std::atoi(argv[2]) : 4;
  std::vector<std::uint64_t> seeds = {5489u, 77777u};
  std::random_device device;
  for (int s = 0; s < random_seeds; ++s)
    seeds.push_back((static_cast<std::uint64_t>(device()) << 32) | device());
  const auto start = std::chrono::steady_clock::now();
  long long compared = 0, differ = 0;
  for (std::uint64_t seed : seeds) {
    const long long d = Check(seed, per_seed, compared);
    std::printf("seed %llu: %lld differing outputs\n", static_cast<unsigned long long>(seed), d);
    differ += d;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%lld outputs compared from %zu seeds in %.1f s: %lld differ\n", compared,
              seeds.size(), seconds, differ);
  return differ == 0 ? 0 : 1;
}

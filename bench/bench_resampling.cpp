// Cost of the resampling test against the bare cost of its random draws.
//
// Each resampling benchmark runs one Randomize call of 10,000 resamples; the
// bare benchmarks draw the same number of values and do nothing else with
// them: raw outputs of a std::mt19937_64, raw outputs of `randgen`, and draws
// of `uniform` on `randgen`. RatioToRawGenerator times a Randomize call and the
// raw loops of as many outputs one after the other in every iteration, so that
// all see the same load of a shared machine; its counter "ratio" is the cost
// of one placed mating in raw outputs of std::mt19937_64, "ratio_randgen" the
// same in raw outputs of the engine's own generator (MersenneTwister64).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "matingtable.h"
#include "mersenne_twister.h"
#include "process_state.h"
#include "resampling.h"

namespace {

constexpr int kResamples = 10000;

// Premating frequencies 1, 2, ..., k normalised: an uneven expectation table.
std::vector<double> Frequencies(int k) {
  std::vector<double> p;
  double total = 0;
  for (int i = 1; i <= k; ++i) total += i;
  for (int i = 1; i <= k; ++i) p.push_back(i / total);
  return p;
}

struct Setup {
  tmatingtable table;
  std::vector<double> p1, p2;
  std::vector<double> critvalues = std::vector<double>(4), pval = std::vector<double>(5);
  explicit Setup(int k) : p1(Frequencies(k)), p2(Frequencies(k)) {
    table.matings.assign(static_cast<std::size_t>(k),
                         std::vector<double>(static_cast<std::size_t>(k), 1.0));
  }
  void Run(int matings) {
    Randomize(kResamples, table, p1, p2, matings, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05, critvalues, pval,
              false);
    benchmark::DoNotOptimize(pval.data());
  }
};

// Sum of `draws` raw outputs of g.
template <class Generator>
std::uint64_t RawOutputs(Generator& g, long long draws) {
  std::uint64_t sum = 0;
  for (long long d = 0; d < draws; ++d) sum += g();
  return sum;
}

void Resampling(benchmark::State& state) {
  const int matings = static_cast<int>(state.range(1));
  Setup setup(static_cast<int>(state.range(0)));
  randgen.seed(77777u);
  for (auto _ : state) setup.Run(matings);
  state.SetItemsProcessed(state.iterations() * kResamples * matings);
}

void RawStdGenerator(benchmark::State& state) {
  const long long draws = static_cast<long long>(kResamples) * state.range(1);
  std::mt19937_64 g(77777u);
  for (auto _ : state) benchmark::DoNotOptimize(RawOutputs(g, draws));
  state.SetItemsProcessed(state.iterations() * draws);
}

void RawRandgen(benchmark::State& state) {
  const long long draws = static_cast<long long>(kResamples) * state.range(1);
  randgen.seed(77777u);
  for (auto _ : state) benchmark::DoNotOptimize(RawOutputs(randgen, draws));
  state.SetItemsProcessed(state.iterations() * draws);
}

void BareDraws(benchmark::State& state) {
  const long long draws = static_cast<long long>(kResamples) * state.range(1);
  randgen.seed(77777u);
  for (auto _ : state) {
    double sum = 0;
    for (long long d = 0; d < draws; ++d) sum += uniform(randgen);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * draws);
}

void RatioToRawGenerator(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int matings = static_cast<int>(state.range(1));
  const long long draws = static_cast<long long>(kResamples) * matings;
  Setup setup(static_cast<int>(state.range(0)));
  randgen.seed(77777u);
  std::mt19937_64 standard(77777u);
  MersenneTwister64 own(77777u);
  Clock::duration resampling{}, raw{}, raw_own{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    setup.Run(matings);
    const Clock::time_point t1 = Clock::now();
    benchmark::DoNotOptimize(RawOutputs(standard, draws));
    const Clock::time_point t2 = Clock::now();
    benchmark::DoNotOptimize(RawOutputs(own, draws));
    const Clock::time_point t3 = Clock::now();
    resampling += t1 - t0;
    raw += t2 - t1;
    raw_own += t3 - t2;
  }
  const double placed = static_cast<double>(state.iterations()) * static_cast<double>(draws);
  const auto ns = [](Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
  };
  state.counters["ns_per_mating"] = ns(resampling) / placed;
  state.counters["ns_per_raw"] = ns(raw) / placed;
  state.counters["ratio"] = ns(resampling) / ns(raw);
  state.counters["ratio_randgen"] = ns(resampling) / ns(raw_own);
}

}  // namespace

BENCHMARK(Resampling)->Args({3, 500})->Args({10, 5000})->Unit(benchmark::kMillisecond);
BENCHMARK(RawStdGenerator)->Args({3, 500})->Args({10, 5000})->Unit(benchmark::kMillisecond);
BENCHMARK(RawRandgen)->Args({3, 500})->Args({10, 5000})->Unit(benchmark::kMillisecond);
BENCHMARK(BareDraws)->Args({3, 500})->Args({10, 5000})->Unit(benchmark::kMillisecond);
BENCHMARK(RatioToRawGenerator)
    ->Args({3, 500})
    ->Args({10, 5000})
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

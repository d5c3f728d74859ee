// Cost of the resampling test against the bare cost of its random draws.
//
// Each resampling benchmark runs one Randomize call of 10,000 resamples; the
// matching bare benchmark draws the same number of values from `uniform` on
// `randgen` and does nothing else with them. The ratio of the two is the
// overhead of choosing cells and computing the statistics.
#include <benchmark/benchmark.h>

#include <vector>

#include "matingtable.h"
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

void Resampling(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int matings = static_cast<int>(state.range(1));
  tmatingtable table;
  table.matings.assign(static_cast<std::size_t>(k),
                       std::vector<double>(static_cast<std::size_t>(k), 1.0));
  const std::vector<double> p1 = Frequencies(k), p2 = Frequencies(k);
  std::vector<double> critvalues(4), pval(5);
  randgen.seed(77777u);
  for (auto _ : state) {
    Randomize(kResamples, table, p1, p2, matings, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05, critvalues, pval,
              false);
    benchmark::DoNotOptimize(pval.data());
  }
  state.SetItemsProcessed(state.iterations() * kResamples * matings);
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

}  // namespace

BENCHMARK(Resampling)->Args({3, 500})->Args({10, 5000})->Unit(benchmark::kMillisecond);
BENCHMARK(BareDraws)->Args({3, 500})->Args({10, 5000})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

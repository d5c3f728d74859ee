// Times the four compound fits of the separated and compound families (female
// and male, two-parameter and H-parameter) on one fixed 10 x 10 table of 5,000
// matings, and reports the evaluations that each simplex fit used (nfunk).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Dalvex.h"
#include "dalvex_compound.h"

namespace {

// A 10 x 10 run with premating counts, as the table checks leave it: 5,000
// matings drawn with a fixed seed from premating frequencies proportional to
// 1 ... 10 (females) and 10 ... 1 (males), with propensity 2.5 on the homotype
// cells and 1.6 on female class 0 and male class 0, empty cells filled with
// the default zeros value.
DalvexRun BenchRun() {
  const int k = 10, K = k * k;
  DalvexRun r;
  r.format = 0;
  r.k1 = r.k2 = k;
  r.K = K;
  r.p1.resize(k);
  r.p2.resize(k);
  for (int i = 0; i < k; ++i) {
    r.p1[i] = (i + 1) / 55.0;
    r.p2[i] = (k - i) / 55.0;
  }
  std::vector<double> weight(K);
  double total = 0;
  for (int c = 0; c < K; ++c) {
    const int i = c / k, j = c % k;
    double m = i == j ? 2.5 : 1.0;
    if (i == 0 || j == 0) m *= 1.6;
    total += weight[c] = r.p1[i] * r.p2[j] * m;
  }
  std::mt19937_64 gen(20240611);
  std::vector<double> counts(K, 0.0);
  for (int draw = 0; draw < 5000; ++draw) {
    const double u = static_cast<double>(gen() >> 11) * 0x1p-53 * total;
    double run = 0;
    int c = 0;
    while (c < K - 1 && (run += weight[c]) <= u) ++c;
    counts[c] += 1;
  }
  r.table.matings.assign(k, std::vector<double>(k));
  r.samplesize = 0;
  for (int c = 0; c < K; ++c) {
    const double n = counts[c] > 0 ? counts[c] : r.zeros;
    r.table.matings[c / k][c % k] = n;
    r.samplesize += n;
  }
  r.onedPTI.assign(K, 1.0);
  r.rowRatio.assign(k, 1.0);
  r.colRatio.assign(k, 1.0);
  ModelSetup(r);
  ModelM0(r);
  return r;
}

using CompoundFit = int (*)(DalvexRun&, CompetitionSex);

void BM_CompoundFit(benchmark::State& state, CompoundFit Fit, CompetitionSex sex) {
  DalvexRun r = BenchRun();
  const ModelSet initial = r.modelset;
  const BestModel best = r.bestModel;
  int nfunk = 0;
  for (auto _ : state) {
    nfunk = Fit(r, sex);
    benchmark::DoNotOptimize(r.modelset.likelihoods.back());
    state.PauseTiming();
    r.modelset = initial;
    r.bestModel = best;
    state.ResumeTiming();
  }
  state.counters["nfunk"] = nfunk;
  state.counters["eval"] =
      benchmark::Counter(static_cast<double>(nfunk) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_CompoundFit, female_2P, &CompoundTwoParamModel, CompetitionSex::kFemale)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CompoundFit, male_2P, &CompoundTwoParamModel, CompetitionSex::kMale)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CompoundFit, female_HP, &CompoundHParamModel, CompetitionSex::kFemale)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CompoundFit, male_HP, &CompoundHParamModel, CompetitionSex::kMale)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

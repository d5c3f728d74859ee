// Cost of the class conversion alone on format-5 data of 200,000 and of
// 1,000,000 mated pairs: correlated normal trait values (correlation 0.5,
// three decimals, so many values are tied), drawn with a fixed seed. The ratio
// of the two times shows how the conversion grows with the data (5 is linear);
// bench/classes_scale.sh times whole engine runs on the same kind of data.
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "matingtable.h"
#include "phenotype_classes.h"

namespace {

tmatingtable CorrelatedPairs(int n) {
  std::mt19937_64 gen(20240611u);
  std::normal_distribution<double> z;
  auto three_decimals = [](double v) { return std::round(v * 1000.0) / 1000.0; };
  tmatingtable t;
  t.matings.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double z1 = z(gen), z2 = z(gen);
    t.matings.push_back({three_decimals(10 + z1), three_decimals(10 + 0.5 * z1 + 0.866 * z2)});
  }
  return t;
}

void Conversion(benchmark::State& state) {
  const tmatingtable data = CorrelatedPairs(static_cast<int>(state.range(0)));
  std::ostringstream sink;  // takes the "Update data" line of each conversion
  std::streambuf* const console = std::cout.rdbuf(sink.rdbuf());
  std::size_t classes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tmatingtable t = data;
    int format = 5;
    state.ResumeTiming();
    classes = MakeClasses(format, t).size();
    benchmark::DoNotOptimize(t.matings.data());
  }
  std::cout.rdbuf(console);
  state.counters["classes"] = static_cast<double>(classes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(Conversion)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Tests of the resampling tests: the uniform draws, the choice of cells, and
// Randomize and RandomizeMatings against a naive twin written here that walks
// the cells for every draw.
#include "resampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "process_state.h"
#include "test_util.h"
#include "text.h"

using kvx_test::FileExists;
using kvx_test::ReadFile;
using kvx_test::StdoutOf;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

namespace {

// ---- The naive twin: every step as plainly as it can be written ----

// The cell of a draw u: walk the cells in row-major order, adding each to a
// running total from 0; the first at which the total is >= u, else the last.
std::size_t NaiveCell(const std::vector<double>& cells, double u) {
  double total = 0.0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    total += cells[k];
    if (total >= u) return k;
  }
  return cells.size() - 1;
}

// One resampled table of `tot` draws from `source` (row-major), each draw from
// uniform(randgen), then floored at qzero.
std::vector<double> NaiveDraw(const std::vector<double>& source, int tot) {
  std::vector<double> w(source.size(), 0.0);
  for (int d = 0; d < tot; ++d) w[NaiveCell(source, uniform(randgen))] += 1.0 / tot;
  for (double& x : w)
    if (x <= 0.0) x = qzero;
  return w;
}

struct TwinResult {
  std::vector<double> pval = std::vector<double>(5, 2.0);
  std::vector<double> crit = std::vector<double>(4, 0.0);
  std::string console;
  std::string log;
  std::vector<std::vector<double>> dist{5};  // Jpti, Jpsi, Jps1, Jps2 sorted; E0 in resample order
};

TwinResult NaiveRandomize(int numiter, int k1, int k2, const std::vector<double>& p1,
                          const std::vector<double>& p2, int tot, const double observed[5],
                          double SL) {
  TwinResult out;
  std::vector<double> q;
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) q.push_back(p2[j] * p1[i]);
  double count[5] = {0, 0, 0, 0, 0};
  double maxdev = 0, maxdev2 = 0;
  for (int t = 0; t < numiter; ++t) {
    const std::vector<double> w = NaiveDraw(q, tot);
    std::vector<double> r(k1, 0.0), c(k2, 0.0);
    for (int i = 0; i < k1; ++i)
      for (int j = 0; j < k2; ++j) r[i] += w[i * k2 + j];
    for (int j = 0; j < k2; ++j)
      for (int i = 0; i < k1; ++i) c[j] += w[i * k2 + j];
    double s[6] = {0, 0, 0, 0, 0, 0};  // Jpti, Jpsi, Jpss, Jps1, Jps2, E0
    for (int i = 0; i < k1; ++i)
      for (int j = 0; j < k2; ++j) {
        const double wk = w[i * k2 + j], qk = q[i * k2 + j];
        double m = c[j] * r[i];
        if (m <= 0) m = qzero;
        s[0] += (wk - qk) * std::log(wk / qk);
        s[1] += (wk - m) * std::log(wk / m);
        s[2] += (m - qk) * std::log(m / qk);
        s[5] += (m - qk) * std::log(wk / m);
      }
    const double d1 = std::fabs(s[0] - ((s[2] + s[1]) + s[5]));
    if (d1 > 1e-4) {
      out.console +=
          "Randomization warning: The sample size seems low. The information partition "
          "has a deviation of " +
          NtoS(d1) + "\n";
      maxdev = std::max(maxdev, d1);
    }
    for (int i = 0; i < k1; ++i) s[3] += (r[i] - p1[i]) * std::log(r[i] / p1[i]);
    for (int j = 0; j < k2; ++j) s[4] += (c[j] - p2[j]) * std::log(c[j] / p2[j]);
    const double d2 = std::fabs(s[2] - (s[3] + s[4]));
    if (d2 > 1e-4) {
      out.console +=
          "Randomization warning: The sample size seems low. The sexual selection "
          "information partition has a deviation of " +
          NtoS(d2) + "\n";
      maxdev2 = std::max(maxdev2, d2);
    }
    out.dist[0].push_back(s[0]);
    out.dist[1].push_back(s[1]);
    out.dist[2].push_back(s[3]);
    out.dist[3].push_back(s[4]);
    out.dist[4].push_back(s[5]);
    for (int k = 0; k < 5; ++k)
      if (s[k] >= observed[k]) count[k] += 1;
  }
  if (numiter < 1) return out;
  if (maxdev > 0)
    out.log +=
        "Randomization warning: The sample size seems low. The information partition had a "
        "maximum deviation of " +
        NtoS(maxdev) + "\n\n";
  if (maxdev2 > 0)
    out.log +=
        "Randomization warning: The sample size seems low. The sexual selection information "
        "partition had a maximum deviation of " +
        NtoS(maxdev2) + "\n\n";
  for (int k = 0; k < 5; ++k) out.pval[k] = count[k] / numiter;
  const int K = static_cast<int>(numiter * (1 - SL));
  for (int s = 0; s < 4; ++s) {
    std::sort(out.dist[s].begin(), out.dist[s].end());
    out.crit[s] = out.dist[s][K];
  }
  return out;
}

std::string DistributionFile(const TwinResult& t) {
  std::ostringstream f;
  f << "\nSymmetric K-L distribution under random mating (" << t.dist[0].size() << " iterations)\n"
    << "---------------------------------\nJpti\tJpsi\tJps1\tJps2\tE0\n";
  for (std::size_t i = 0; i < t.dist[0].size(); ++i)
    f << t.dist[0][i] << "\t" << t.dist[1][i] << "\t" << t.dist[2][i] << "\t" << t.dist[3][i]
      << "\t" << t.dist[4][i] << "\n";
  f << "\n";
  return f.str();
}

tmatingtable Shape(int k1, int k2) {
  tmatingtable t;
  t.matings.assign(static_cast<std::size_t>(k1),
                   std::vector<double>(static_cast<std::size_t>(k2), 1.0));
  return t;
}

// A generator that returns one fixed output, to feed uniform_real_distribution.
struct FixedBits {
  using result_type = std::uint64_t;
  std::uint64_t x;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return x; }
};

}  // namespace

TEST(UniformFromBits, EqualsUniformRealDistribution) {
  std::uniform_real_distribution<double> plain(0.0, 1.0);
  // Ends, halfway cases of the rounding to 53 bits, and the largest outputs,
  // which round to 1 and must become the largest double below 1.
  const std::uint64_t special[] = {0u,
                                   1u,
                                   0x7ffu,
                                   0x800u,
                                   0xfffu,
                                   0x1000u,
                                   0x8000000000000400u,
                                   0x8000000000000c00u,
                                   0xfffffffffffffbffu,
                                   0xfffffffffffffc00u,
                                   0xffffffffffffffffu,
                                   0x00000000ffffffffu,
                                   0x0000000100000000u};
  for (std::uint64_t x : special) {
    SCOPED_TRACE(x);
    FixedBits g{x};
    EXPECT_EQ(UniformFromBits(x), plain(g));
  }
  EXPECT_EQ(UniformFromBits(0xffffffffffffffffu), std::nextafter(1.0, 0.0));
  // Four million outputs of the engine's generator.
  std::mt19937_64 a(12345u), b(12345u);
  long long differ = 0;
  for (int n = 0; n < 4000000; ++n)
    if (UniformFromBits(a()) != plain(b)) ++differ;
  EXPECT_EQ(differ, 0);
}

// The output x whose draw is u, for a u of the form m * 2^-64 (every double
// from 2^-12 up, 0, and the values built below).
std::uint64_t OutputOf(double u) {
  const std::uint64_t x = static_cast<std::uint64_t>(u * 0x1p64);
  EXPECT_EQ(UniformFromBits(x), u);
  return x;
}

TEST(CellPicker, ChoosesTheCellOfTheWalk) {
  const std::vector<double> cells = {0.0, 0.1, 0.2, 0.0, 0.3, 0.15, 0.05};
  // Running totals as the walk forms them.
  std::vector<double> totals;
  double total = 0.0;
  for (double c : cells) totals.push_back(total += c);
  const CellPicker picker(cells);
  struct Case {
    const char* name;
    std::uint64_t x;
    std::size_t cell;
  };
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"x = 0 goes to the first cell, even an empty one", 0, 0},
      {"a draw exactly on the total of cell 1", OutputOf(totals[1]), 1},
      {"the next draw above it", OutputOf(std::nextafter(totals[1], 1.0)), 2},
      {"exactly on the total of cell 2, shared with the empty cell 3", OutputOf(totals[2]), 2},
      {"the next draw above it skips the empty cell", OutputOf(std::nextafter(totals[2], 1.0)), 4},
      {"exactly on the last total", OutputOf(totals[6]), 6},
      {"the largest output, whose draw rounds to 1 and becomes the largest below 1", last, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picker.cell(c.x), c.cell);
    EXPECT_EQ(NaiveCell(cells, UniformFromBits(c.x)), c.cell);
  }
  // Cells summing to less than 1: a draw above every total goes to the last cell.
  const std::vector<double> short_cells = {0.3, 0.3, 0.3};
  const CellPicker short_picker(short_cells);
  EXPECT_EQ(short_picker.cell(OutputOf(0.95)), 2u);
  EXPECT_EQ(short_picker.cell(OutputOf(0.9)), NaiveCell(short_cells, 0.9));
}

TEST(CellPicker, MatchesTheWalkOnRandomOutputsAndAroundTheTotals) {
  std::mt19937_64 g(99u);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  struct Table {
    const char* name;
    std::vector<double> cells;
  };
  std::vector<Table> tables;
  std::vector<double> p(10);
  double sum = 0;
  for (double& x : p) sum += (x = u01(g));
  std::vector<double> t10;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) t10.push_back((p[j] / sum) * (p[i] / sum));
  tables.push_back({"10 x 10 expectation table", t10});
  tables.push_back({"skewed 3 x 3",
                    {0.7 * 0.9, 0.7 * 0.05, 0.7 * 0.05, 0.2 * 0.9, 0.2 * 0.05, 0.2 * 0.05,
                     0.1 * 0.9, 0.1 * 0.05, 0.1 * 0.05}});
  tables.push_back({"many empty cells", {0, 0, 0.5, 0, 0, 0, 0.25, 0, 0.25, 0, 0}});
  // Cells far narrower than a guide bucket: several boundaries in one bucket.
  tables.push_back({"tiny cells", {1e-300, 1e-12, 1e-9, 2e-9, 0.25, 1e-15, 0.5, 1e-7, 0.25}});
  // 2500 cells: more than the guide's buckets can give 32 each.
  std::vector<double> t2500(2500);
  sum = 0;
  for (double& x : t2500) sum += (x = u01(g) * u01(g));
  for (double& x : t2500) x /= sum;
  tables.push_back({"50 x 50", t2500});
  tables.push_back({"summing above 1", {0.6, 0.6}});
  tables.push_back({"a single cell", {1.0}});
  tables.push_back({"a negative cell", {0.5, -0.2, 0.4, 0.3}});
  tables.push_back({"negative first totals", {-0.5, 0.2, 0.9, 0.4}});
  tables.push_back({"a cell that is not a number", {0.2, std::nan(""), 0.3, 0.5}});
  tables.push_back({"no total reaches a draw", {std::nan(""), 0.5, 0.5}});
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    const CellPicker picker(t.cells);
    long long differ = 0, compared = 0;
    const auto compare = [&](std::uint64_t x) {
      ++compared;
      if (picker.cell(x) != NaiveCell(t.cells, UniformFromBits(x))) ++differ;
    };
    for (int n = 0; n < 200000; ++n) compare(g());
    // Around the running totals (every one of them, or 40 spread over a large
    // table), wide enough to cross the rounding of the draw on both sides:
    // outputs near 2^64 are 2048 apart per draw.
    const std::size_t stride = std::max<std::size_t>(1, t.cells.size() / 40);
    double total = 0.0;
    for (std::size_t k = 0; k < t.cells.size(); ++k) {
      total += t.cells[k];
      if (!(total > 0.0) || k % stride != 0) continue;
      const std::uint64_t mid = total < 1.0 ? static_cast<std::uint64_t>(total * 0x1p64)
                                            : std::numeric_limits<std::uint64_t>::max();
      for (std::uint64_t d = 0; d <= 2100; ++d) {
        if (mid >= d) compare(mid - d);
        if (mid + d >= mid) compare(mid + d);
      }
    }
    for (std::uint64_t x : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()})
      compare(x);
    EXPECT_EQ(differ, 0) << "of " << compared;
  }
}

TEST(CriticalPosition, TruncatesAndStaysInRange) {
  struct Case {
    int numiter;
    double SL;
    int K;
  };
  const Case cases[] = {
      {10000, 0.05, 9500},   {10, 0.05, 9},
      {10, 0.5, 5},          {10, 1e-20, 9},  // 1 - SL rounds to 1: K would be numiter
      {10, 1.05, 0},                          // 10 * -0.05: truncated toward zero
      {10, 2.0, 0},                           // negative
      {10, 1e300, 0},                         // far below the int range
      {10, std::nan(""), 0}, {0, 0.05, 0},    // no resample
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.numiter) + " " + std::to_string(c.SL));
    EXPECT_EQ(CriticalPosition(c.numiter, c.SL), c.K);
  }
}

TEST(ResampleStatisticsFit, ComparesFiveDoublesPerResampleWithTheSmallestBound) {
  // n resamples hold 5 x 8 x n bytes: 40,000,000 bytes hold exactly 1,000,000.
  constexpr std::uint64_t kMillion = 40'000'000;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  constexpr int kIntMax = std::numeric_limits<int>::max();
  // 5 x 8 x 2147483647: fits in 64 bits; in 32 bits it would wrap to 2^32 - 40.
  constexpr std::uint64_t kAll = 85'899'345'880;
  struct Case {
    const char* name;
    int numiter;
    MemoryLimits limits;
    bool fits;
  };
  const Case cases[] = {
      {"no bound known", kIntMax, {}, true},
      {"no resample", 0, {.memory = 0}, true},
      {"memory, at the bound", 1'000'000, {.memory = kMillion}, true},
      {"memory, one more", 1'000'001, {.memory = kMillion}, false},
      {"memory and swap together", 1'000'000, {.memory = kMillion / 2, .swap = kMillion / 2}, true},
      {"the largest numiter, at the bound", kIntMax, {.memory = kAll}, true},
      {"the largest numiter, a byte short", kIntMax, {.memory = kAll - 1}, false},
      {"memory and swap past 2^64 saturate", kIntMax, {.memory = kMost - 1, .swap = 10}, true},
      {"address space below memory",
       1'000'001,
       {.memory = kMost, .address_space = kMillion},
       false},
      {"data limit below memory", 1'000'001, {.memory = kMost, .data = kMillion}, false},
      {"data limit, at the bound",
       1'000'000,
       {.memory = kMost, .address_space = kMost, .data = kMillion},
       true},
      // memory.max "max": the cgroup sets no bound, whatever its swap.max.
      {"cgroup without memory.max", kIntMax, {.memory = kMost, .cgroup_swap = 0}, true},
      {"cgroup memory.max without swap",
       1'000'001,
       {.memory = kMost, .cgroup_memory = kMillion, .cgroup_swap = 0},
       false},
      // swap.max "max": the cgroup may swap out all the machine's swap, no more.
      {"cgroup swap up to the machine's",
       1'000'000,
       {.memory = kMost, .swap = kMillion / 2, .cgroup_memory = kMillion / 2},
       true},
      {"cgroup swap beyond the machine's",
       1'000'000,
       {.memory = kMost, .swap = 0, .cgroup_memory = kMillion / 2, .cgroup_swap = kMillion},
       false},
      {"cgroup swap.max below the machine's",
       1'000'000,
       {.memory = kMost, .swap = kMillion, .cgroup_memory = kMillion / 2, .cgroup_swap = 1},
       false},
      {"cgroup sum past 2^64 saturates",
       kIntMax,
       {.memory = kMost, .swap = 10, .cgroup_memory = kMost - 1, .cgroup_swap = 10},
       true},
      // cgroup v1: memory.memsw.limit_in_bytes bounds memory and swap together.
      {"cgroup v1 memory and swap, at the bound",
       1'000'000,
       {.memory = kMost,
        .swap = kMost,
        .cgroup_memory = kMillion / 2,
        .cgroup_memory_and_swap = kMillion},
       true},
      {"cgroup v1 memory and swap, one more",
       1'000'001,
       {.memory = kMost,
        .swap = kMost,
        .cgroup_memory = kMillion / 2,
        .cgroup_memory_and_swap = kMillion},
       false},
      // v1's "unlimited", a page-rounded 2^63 - 1, leaves the machine's bound.
      {"cgroup v1 unlimited",
       1'000'000,
       {.memory = kMillion,
        .cgroup_memory = 9223372036854771712u,
        .cgroup_memory_and_swap = 9223372036854771712u},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResampleStatisticsFit(c.numiter, c.limits), c.fits);
  }
}

TEST(Randomize, MatchesTheNaiveTwin) {
  struct Case {
    const char* name;
    int k1, k2;
    std::vector<double> p1, p2;
    int tot, numiter;
    double observed[5];
    double SL;
  };
  // clang-format off
  const Case cases[] = {
      {"3 x 3", 3, 3, {0.5, 0.3, 0.2}, {0.2, 0.2, 0.6}, 60, 300, {0.05, 0.02, 0.01, 0.01, 0.005}, 0.05},
      {"2 x 4, ten resamples, SL 0.5", 2, 4, {0.9, 0.1}, {0.1, 0.2, 0.3, 0.4}, 25, 10,
       {0.1, 0.05, 0.05, 0.02, 0.03}, 0.5},
      {"10 x 10", 10, 10, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
       {0.05, 0.05, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.2}, 400, 40, {0.2, 0.1, 0.1, 0.01, 0.02}, 0.05},
      // A cell with an expectation of 1e-200 never receives a draw: qzero,
      // not 0, keeps its terms finite.
      {"never-drawn cell", 2, 2, {0.5, 0.5}, {1.0, 1e-200}, 30, 50, {0, 0, 0, 0, 0}, 0.05},
      // Male frequencies summing to 2: the sexual-selection partition deviates.
      {"deviating partition", 2, 2, {0.5, 0.5}, {1.0, 1.0}, 20, 30, {0.1, 0.1, 0.1, 0.1, 0.1}, 0.05},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCwd cwd;
    randgen.seed(4242u);
    const TwinResult want =
        NaiveRandomize(c.numiter, c.k1, c.k2, c.p1, c.p2, c.tot, c.observed, c.SL);
    const std::uint64_t next_after_twin = randgen();

    randgen.seed(4242u);
    std::vector<double> pval(5, 2.0), crit(4, 0.0);
    const std::string console = StdoutOf([&] {
      Randomize(c.numiter, Shape(c.k1, c.k2), c.p1, c.p2, c.tot, c.observed[0], c.observed[1],
                c.observed[2], c.observed[3], c.observed[4], c.SL, crit, pval, true);
    });
    EXPECT_EQ(randgen(), next_after_twin);  // exactly numiter * tot draws
    EXPECT_EQ(pval, want.pval);
    EXPECT_EQ(crit, want.crit);
    EXPECT_EQ(console, want.console);
    EXPECT_EQ(ReadFile("RandDistrib.txt"), DistributionFile(want));
    if (want.log.empty())
      EXPECT_FALSE(FileExists("Dalvex_rndWARNING.log"));
    else
      EXPECT_EQ(ReadFile("Dalvex_rndWARNING.log"), want.log);
    for (double v : crit) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(Randomize, DeviationsGoToTheConsoleEachAndToTheLogOnce) {
  // Cells that receive no draw make subnormal quotients qzero/q, whose
  // logarithms are off by a few per cent: the information partition deviates.
  // Male frequencies summing to 2 make the sexual-selection partition deviate.
  TempCwd cwd;
  WriteFile("Dalvex_rndWARNING.log", "earlier run\n");
  randgen.seed(7u);
  std::vector<double> pval(5, 2.0), crit(4, 0.0);
  std::istringstream console(StdoutOf([&] {
    Randomize(200, Shape(3, 2), {0.2, 0.3, 0.5}, {1.2, 0.8}, 40, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05,
              crit, pval, false);
  }));
  const std::string lead = "Randomization warning: The sample size seems low. The ";
  const std::string partitions[2] = {"information partition",
                                     "sexual selection information partition"};
  int lines[2] = {0, 0};
  double largest[2] = {0, 0};
  std::string line;
  while (std::getline(console, line)) {
    bool known = false;
    for (int p = 0; p < 2; ++p) {
      const std::string head = lead + partitions[p] + " has a deviation of ";
      if (line.rfind(head, 0) != 0) continue;
      known = true;
      ++lines[p];
      largest[p] = std::max(largest[p], std::stod(line.substr(head.size())));
    }
    EXPECT_TRUE(known) << line;
  }
  EXPECT_GT(lines[0], 1);
  EXPECT_GT(lines[1], 1);
  // The log gets the largest of each, once, the information partition first;
  // each message ends in its own line end before the one the log adds.
  EXPECT_EQ(ReadFile("Dalvex_rndWARNING.log"),
            "earlier run\n" + lead + partitions[0] + " had a maximum deviation of " +
                NtoS(largest[0]) + "\n\n" + lead + partitions[1] + " had a maximum deviation of " +
                NtoS(largest[1]) + "\n\n");
  EXPECT_FALSE(FileExists("RandDistrib.txt"));
}

TEST(Randomize, ObservedZeroGivesPOne) {
  TempCwd cwd;
  randgen.seed(3u);
  std::vector<double> pval(5, 2.0), crit(4, 0.0);
  StdoutOf([&] {  // deviation lines
    Randomize(200, Shape(3, 2), {0.2, 0.3, 0.5}, {0.6, 0.4}, 40, 0, 0, 0, 0, 0, 0.05, crit, pval,
              false);
  });
  EXPECT_EQ(pval, std::vector<double>(5, 1.0));
}

TEST(Randomize, ZeroResamplesComputeNothing) {
  TempCwd cwd;
  randgen.seed(11u);
  const MersenneTwister64 copy = randgen;
  std::vector<double> pval(5, 2.0), crit(4, 0.0);
  Randomize(0, Shape(2, 2), {0.5, 0.5}, {0.5, 0.5}, 100, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05, crit, pval,
            true);
  EXPECT_EQ(pval, std::vector<double>(5, 2.0));
  EXPECT_EQ(crit, std::vector<double>(4, 0.0));
  EXPECT_EQ(randgen, copy);
  EXPECT_FALSE(FileExists("Dalvex_rndWARNING.log"));
  // The distribution file asked for is written, with no line of values.
  EXPECT_EQ(ReadFile("RandDistrib.txt"),
            "\nSymmetric K-L distribution under random mating (0 iterations)\n"
            "---------------------------------\nJpti\tJpsi\tJps1\tJps2\tE0\n\n");
}

TEST(Randomize, DistributionFileOnlyWhenAskedAndReplaced) {
  TempCwd cwd;
  WriteFile("RandDistrib.txt", "old contents\n");
  std::vector<double> pval(5, 2.0), crit(4, 0.0);
  randgen.seed(5u);
  StdoutOf([&] {  // deviation lines
    Randomize(50, Shape(2, 2), {0.4, 0.6}, {0.5, 0.5}, 30, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05, crit,
              pval, false);
  });
  EXPECT_EQ(ReadFile("RandDistrib.txt"), "old contents\n");
  StdoutOf([&] {
    Randomize(50, Shape(2, 2), {0.4, 0.6}, {0.5, 0.5}, 30, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05, crit,
              pval, true);
  });
  const std::string file = ReadFile("RandDistrib.txt");
  EXPECT_EQ(file.rfind("\nSymmetric K-L distribution under random mating (50 iterations)\n", 0),
            0u);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1 + 1 + 1 + 1 + 50 + 1);
}

TEST(WriteJDistribution, WritesTheFixedLayout) {
  TempCwd cwd;
  writeJDistribution("RandDistrib.txt", 2, {0.001, 0.25}, {1e-05, 2.0}, {0.5, 1234567.0},
                     {0.0, 3.0}, {-0.125, 0.3333333333});
  EXPECT_EQ(ReadFile("RandDistrib.txt"),
            "\nSymmetric K-L distribution under random mating (2 iterations)\n"
            "---------------------------------\n"
            "Jpti\tJpsi\tJps1\tJps2\tE0\n"
            "0.001\t1e-05\t0.5\t0\t-0.125\n"
            "0.25\t2\t1.23457e+06\t3\t0.333333\n"
            "\n");
}

TEST(WriteJDistribution, FailedWriteIsReturnedAndLeavesTheEarlierFile) {
  TempCwd cwd;
  std::filesystem::create_symlink("/dev/full", "full.txt");
  EXPECT_EQ(writeJDistribution("full.txt", 1, {1}, {2}, {3}, {4}, {5}).error,
            "No space left on device");
  // The text goes beside the file first: a rewrite that fails there (the
  // disk fills up) leaves the earlier file whole, and no other file behind.
  WriteFile("RandDistrib.txt", "earlier distribution\n");
  WriteOutcome lost;
  {
    kvx_test::FileSizeLimit full(16);
    lost = writeJDistribution("RandDistrib.txt", 1, {1}, {2}, {3}, {4}, {5});
  }
  EXPECT_EQ(lost.error, "File too large");
  EXPECT_EQ(lost.failed_path, "RandDistrib.txt");
  EXPECT_EQ(ReadFile("RandDistrib.txt"), "earlier distribution\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                          std::filesystem::directory_iterator()),
            2);  // RandDistrib.txt and full.txt
}

namespace {

// The naive twin of RandomizeMatings: Jpsi of tables drawn from pt, the
// marginal product floored at qzero like the cells.
double NaiveMatingsP(int numiter, const std::vector<std::vector<double>>& pt, int tot,
                     double Jpsi) {
  std::vector<double> cells;
  for (const auto& row : pt) cells.insert(cells.end(), row.begin(), row.end());
  const std::size_t k1 = pt.size(), k2 = pt[0].size();
  double count = 0;
  for (int t = 0; t < numiter; ++t) {
    const std::vector<double> w = NaiveDraw(cells, tot);
    std::vector<double> r(k1, 0.0), c(k2, 0.0);
    for (std::size_t i = 0; i < k1; ++i)
      for (std::size_t j = 0; j < k2; ++j) {
        r[i] += w[i * k2 + j];
        c[j] += w[i * k2 + j];
      }
    double b = 0;
    for (std::size_t i = 0; i < k1; ++i)
      for (std::size_t j = 0; j < k2; ++j) {
        double m = c[j] * r[i];
        if (m <= 0) m = qzero;
        b += (w[i * k2 + j] - m) * std::log(w[i * k2 + j] / m);
      }
    if (b >= Jpsi) count += 1;
  }
  return count / numiter;
}

// Observed frequencies of a table of counts, their marginal products and Jpsi.
struct Observed {
  std::vector<std::vector<double>> pt;
  double Jpsi = 0;
};
Observed FromCounts(const std::vector<std::vector<double>>& counts) {
  double n = 0;
  for (const auto& row : counts)
    for (double x : row) n += x;
  const std::size_t k1 = counts.size(), k2 = counts[0].size();
  std::vector<double> f1(k1, 0.0), f2(k2, 0.0);
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) {
      f1[i] += counts[i][j] / n;
      f2[j] += counts[i][j] / n;
    }
  Observed o;
  o.pt.assign(k1, std::vector<double>(k2));
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) {
      o.pt[i][j] = f1[i] * f2[j];
      const double p = counts[i][j] / n;
      o.Jpsi += (p - o.pt[i][j]) * std::log(p / o.pt[i][j]);
    }
  return o;
}

}  // namespace

TEST(RandomizeMatings, ChangesOnlyTheJpsiPValueAndMatchesTheTwin) {
  TempCwd cwd;
  const Observed o = FromCounts({{12, 5, 3}, {4, 10, 6}, {2, 3, 9}});
  randgen.seed(31u);
  const double want = NaiveMatingsP(300, o.pt, 54, o.Jpsi);
  const std::uint64_t next = randgen();
  randgen.seed(31u);
  std::vector<double> pval = {2.0, 2.0, 7.0, 2.0, -1.0};
  EXPECT_EQ(StdoutOf([&] { RandomizeMatings(300, Shape(3, 3), o.pt, 54, o.Jpsi, pval); }), "");
  EXPECT_EQ(randgen(), next);
  EXPECT_EQ(pval, (std::vector<double>{2.0, want, 7.0, 2.0, -1.0}));
  EXPECT_GT(want, 0.0);
  EXPECT_LT(want, 0.1);  // a clearly assortative table
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(RandomizeMatings, EmptyRowAndColumnAddNothingInfinite) {
  // The third class has no mating: its cells hold the filled value 1e-06, so
  // it almost never receives a draw and each resample leaves a row and a
  // column empty, whose product of subnormal sums is 0. Floored at qzero it
  // adds 0 to the resampled Jpsi; unfloored every resample would be infinite
  // and the P value 1 for any table.
  const Observed o = FromCounts({{20, 1e-06, 1e-06}, {1e-06, 20, 1e-06}, {1e-06, 1e-06, 1e-06}});
  randgen.seed(8u);
  std::vector<double> pval(5, 2.0);
  RandomizeMatings(200, Shape(3, 3), o.pt, 40, o.Jpsi, pval);
  EXPECT_EQ(pval[1], 0.0);
  randgen.seed(8u);
  EXPECT_EQ(NaiveMatingsP(200, o.pt, 40, o.Jpsi), 0.0);
}

TEST(RandomizeMatings, ZeroResamplesLeaveTheMarker) {
  const Observed o = FromCounts({{5, 5}, {5, 5}});
  randgen.seed(1u);
  const MersenneTwister64 copy = randgen;
  std::vector<double> pval(5, 2.0);
  RandomizeMatings(0, Shape(2, 2), o.pt, 20, o.Jpsi, pval);
  EXPECT_EQ(pval, std::vector<double>(5, 2.0));
  EXPECT_EQ(randgen, copy);
}

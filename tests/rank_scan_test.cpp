// Tests of the rank scan of the double-effect family: RankScanOrder against a
// plain cyclic scan, and the cell lists that RankedCells grows from one scan.
#include "rank_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using Vec = std::vector<double>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The rank scan done plainly: sort the values of the other cells, then for
// each rank walk the cells cyclically from the cursor until one has the rank's
// value. Values that are not numbers rank last and equal to one another.
std::vector<int> NaiveRankScan(const Vec& v, int excluded, int count) {
  const int K = static_cast<int>(v.size());
  const auto above = [](double x, double y) { return std::isnan(y) ? !std::isnan(x) : x > y; };
  const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  Vec ranked;
  for (int k = 0; k < K; ++k)
    if (k != excluded) ranked.push_back(v[k]);
  std::sort(ranked.begin(), ranked.end(), above);
  std::vector<int> found;
  int cursor = 0;
  for (int rank = 0; rank < count; ++rank)
    for (int looked = 0; looked < K; ++looked) {
      const int cell = cursor;
      cursor = (cursor + 1) % K;
      if (cell != excluded && same(v[cell], ranked[rank])) {
        found.push_back(cell);
        break;
      }
    }
  return found;
}

}  // namespace

// The rank scan against its plain twin on random values drawn from a few
// numbers, infinities, signed zeros and values that are not numbers, so that
// most cells share their value with others; every count and several excluded
// cells (the first largest, the first smallest and others) on each table.
TEST(RankScanOrder, MatchesPlainCyclicScan) {
  const double kInf = std::numeric_limits<double>::infinity();
  const Vec pools[] = {
      {1, 2, 3},
      {5, 5, 5, 7},
      {0.0, -0.0, 1, kNaN},
      {kNaN, kInf, -kInf, 2, 2, 3},
      {0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.25, 2.5},
  };
  std::mt19937_64 gen(20240611);
  int tables = 0;
  for (const Vec& pool : pools)
    for (int K : {2, 3, 4, 6, 9, 16, 25, 40}) {
      for (int trial = 0; trial < 8; ++trial) {
        Vec v(K);
        for (double& x : v) x = pool[gen() % pool.size()];
        std::vector<int> excluded = {0, K - 1, static_cast<int>(gen() % K)};
        int maxcell = 0, mincell = 0;
        for (int k = 1; k < K; ++k) {
          if (v[k] > v[maxcell]) maxcell = k;
          if (v[k] < v[mincell]) mincell = k;
        }
        excluded.push_back(maxcell);
        excluded.push_back(mincell);
        for (int x : excluded)
          for (int count = 0; count < K; ++count) {
            const std::vector<int> want = NaiveRankScan(v, x, count);
            ASSERT_EQ(want.size(), static_cast<std::size_t>(count));
            ASSERT_EQ(RankScanOrder(v, x, count), want)
                << "K " << K << " excluded " << x << " count " << count;
          }
        ++tables;
      }
    }
  EXPECT_EQ(tables, 5 * 8 * 8);
}

// The list for `count` ranks is the excluded cell and the first `count` cells
// of the scan, ascending, whether the counts rise one by one, jump, repeat or
// fall back (which starts the list again).
TEST(RankedCells, ExcludedCellAndTheFirstCellsOfTheScanAscending) {
  const auto order = std::make_shared<const std::vector<int>>(std::vector<int>{7, 2, 9, 0, 4, 8});
  RankedCells ranked(order, 5);
  for (const int count : {0, 1, 2, 3, 3, 6, 2, 0, 4, 5}) {
    SCOPED_TRACE(count);
    std::vector<int> want(order->begin(), order->begin() + count);
    want.push_back(5);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ranked.UpTo(count), want);
  }
}

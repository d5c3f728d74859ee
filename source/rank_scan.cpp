// The rank scan of the double-effect family and the cell lists of its ranked
// models.
#include "rank_scan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "kvx_assert.h"

namespace {

// The ranking order: larger values first; values that are not numbers rank
// below every number (and equal to one another), so that the sort is a strict
// weak ordering whatever onedPTI holds.
bool RanksAbove(double x, double y) {
  if (std::isnan(y)) return !std::isnan(x);
  return x > y;
}

bool SameRank(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

}  // namespace

// The other cells are put in ranking order once, equal values in ascending
// cell order. The ranks of one value are then met one after another, and the
// cyclic scans for them take that value's cells in cyclic order from the first
// one at or after the cursor: a binary search per value, one step per rank.
std::vector<int> RankScanOrder(const std::vector<double>& values, int excluded, int count) {
  const int K = static_cast<int>(values.size());
  KVX_ASSERT(excluded >= 0 && excluded < K);
  KVX_ASSERT(count >= 0 && count < K);
  std::vector<int> order;
  order.reserve(K - 1);
  for (int k = 0; k < K; ++k)
    if (k != excluded) order.push_back(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return RanksAbove(values[a], values[b]); });

  std::vector<int> found;
  found.reserve(count);
  const auto cells = order.begin();
  std::size_t begin = 0;  // the first cell of the value that the next rank asks for
  int cursor = 0;
  while (static_cast<int>(found.size()) < count) {
    const double value = values[order[begin]];
    std::size_t end = begin + 1;
    while (end < order.size() && SameRank(values[order[end]], value)) ++end;
    std::size_t at = std::lower_bound(cells + begin, cells + end, cursor) - cells;
    if (at == end) at = begin;  // past the last cell of this value: wrap to cell 0
    const std::size_t ranks = std::min(end - begin, static_cast<std::size_t>(count) - found.size());
    for (std::size_t n = 0; n < ranks; ++n) {
      found.push_back(order[at]);
      if (++at == end) at = begin;
    }
    cursor = (found.back() + 1) % K;
    begin = end;
  }
  return found;
}

RankedCells::RankedCells(std::shared_ptr<const std::vector<int>> order, int excluded)
    : order_(std::move(order)), excluded_(excluded), cells_{excluded} {}

const std::vector<int>& RankedCells::UpTo(int count) {
  KVX_ASSERT(count >= 0 && count <= static_cast<int>(order_->size()));
  if (count < used_) {
    cells_.assign(1, excluded_);
    used_ = 0;
  }
  for (; used_ < count; ++used_) {
    const int cell = (*order_)[used_];
    cells_.insert(std::upper_bound(cells_.begin(), cells_.end(), cell), cell);
  }
  return cells_;
}

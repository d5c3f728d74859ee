// The cells of the double-effect family's ranked models: the rank scan that
// picks cells by their ranking values (onedPTI), and the cell lists that the
// models of one scan extend, one cell after another.
#pragma once

#include <memory>
#include <vector>

// The rank scan: the values of the cells other than `excluded`, in ranking
// order (larger first; values that are not numbers rank below every number
// and equal to one another), give the value of each rank; ranks 0 ...
// count - 1 are looked up in turn, each by a cyclic scan that starts at the
// cell after the previous rank's cell (cell 0 for the first), skips `excluded`
// and stops at the first cell of that rank's value. Returns the cells found,
// in the order found; a scan for `count` ranks begins with the cells of every
// scan for fewer.
//
// Every rank value belongs to as many other cells as ranks ask for it, so no
// cell is found twice and `excluded` is never found. Cost O(K log K) for
// K = values.size().
// REQUIRES (KVX_ASSERT): 0 <= count < K; excluded a cell (0 <= excluded < K).
// Plain form: NaiveRankScan in tests/rank_scan_test.cpp (a cyclic walk per rank).
std::vector<int> RankScanOrder(const std::vector<double>& values, int excluded, int count);

// The ascending cell lists of the models of one rank scan (`order`, the cells
// found in the order found): the model for `count` ranks holds `excluded` and
// the first `count` cells found. Models come in increasing count, so each cell
// is inserted once; a smaller count than the last starts the list again.
class RankedCells {
 public:
  RankedCells(std::shared_ptr<const std::vector<int>> order, int excluded);

  // The list for `count` ranks, valid until the next call.
  // REQUIRES (KVX_ASSERT): 0 <= count <= order->size().
  const std::vector<int>& UpTo(int count);

 private:
  std::shared_ptr<const std::vector<int>> order_;
  int excluded_;
  std::vector<int> cells_;
  int used_ = 0;  // the cells of the scan that cells_ holds
};

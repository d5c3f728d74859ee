// The rank scan of the double-effect family, exposed so that tests can compare
// it with a plain cyclic scan.
#pragma once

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
std::vector<int> RankScanOrder(const std::vector<double>& values, int excluded, int count);

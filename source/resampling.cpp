// Resampling tests of the information statistics: the drawing of resampled
// tables, the statistics of each, the P values, the critical values and the
// distribution file.
#include "resampling.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <iterator>
#include <limits>
#include <new>

#include "kvx_assert.h"
#include "process_state.h"
#include "resultfile.h"
#include "text.h"

namespace {

// Number of guide buckets per cell. Most buckets then hold no cell boundary,
// so a draw rarely walks and the walk's branch is rarely mispredicted; for a
// 10 x 10 table the guide takes 16 KB.
constexpr std::size_t kBucketsPerCell = 32;
// The guide has at most 2^kMaxGuideBits buckets (64 KB), at least 2^4.
constexpr int kMaxGuideBits = 14;

// Sets `bound` to the largest output x whose draw a running total reaches
// (total >= UniformFromBits(x)) and returns true; returns false when the total
// reaches no draw (it is negative or not a number). The draw is
// non-decreasing in x, so the outputs that the total reaches are 0 ... bound.
bool LargestReached(double total, std::uint64_t& bound) {
  std::uint64_t lo = 0, hi = std::numeric_limits<std::uint64_t>::max();
  if (!(total >= UniformFromBits(lo))) return false;
  if (total >= UniformFromBits(hi)) {
    bound = hi;
    return true;
  }
  while (hi - lo > 1) {  // lo is reached, hi is not
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (total >= UniformFromBits(mid))
      lo = mid;
    else
      hi = mid;
  }
  bound = lo;
  return true;
}

}  // namespace

CellPicker::CellPicker(const std::vector<double>& cells) {
  KVX_ASSERT(!cells.empty());
  const std::size_t K = cells.size();
  KVX_ASSERT(K <= std::numeric_limits<std::uint32_t>::max());

  // The walk places x in the first cell whose total reaches its draw, that is
  // the first cell k with x <= bounds_[k]. A total that falls (after a
  // negative cell) gives a smaller bound than an earlier one: no x stops
  // there, as in the walk.
  bounds_.assign(K, 0);
  double total = 0.0;
  std::size_t first = K - 1;  // the first cell that some x reaches
  bool reached = false;
  for (std::size_t k = 0; k + 1 < K; ++k) {
    total += cells[k];
    std::uint64_t bound = 0;
    if (LargestReached(total, bound)) {
      if (!reached) first = k;
      reached = true;
      bounds_[k] = bound;
    }
  }
  // Outputs that no total reaches go to the last cell.
  bounds_[K - 1] = std::numeric_limits<std::uint64_t>::max();

  int bits = 4;
  while (bits < kMaxGuideBits && (std::size_t{1} << bits) < kBucketsPerCell * K) ++bits;
  shift_ = 64 - bits;
  guide_.resize(std::size_t{1} << bits);
  // Bucket b holds the outputs from b << shift_ up. Its guide cell is the first
  // cell from `first` on whose bound is at least the bucket's smallest output:
  // no output of the bucket stops at a cell before it (a smaller bound, or a
  // cell no output reaches), so a walk from it finds the walk's cell. The
  // buckets rise, so each guide cell is found by going on from the one before.
  std::size_t k = first;
  for (std::size_t b = 0; b < guide_.size(); ++b) {
    const std::uint64_t lowest = static_cast<std::uint64_t>(b) << shift_;
    while (bounds_[k] < lowest) ++k;
    guide_[b] = static_cast<std::uint32_t>(k);
  }
}

namespace {

// The cells of `rows` in row-major order.
std::vector<double> RowMajor(const std::vector<std::vector<double>>& rows) {
  std::vector<double> cells;
  for (const std::vector<double>& row : rows) cells.insert(cells.end(), row.begin(), row.end());
  return cells;
}

// Draws one resampled frequency table into w (K cells): totmatings outputs of
// randgen, each placed by the picker as its draw of `uniform` would be and
// adding 1/totmatings to its cell; then every cell that is still 0 becomes
// qzero.
void DrawTable(const CellPicker& picker, int totmatings, std::vector<double>& w) {
  std::fill(w.begin(), w.end(), 0.0);
  const double placed = 1.0 / totmatings;
  double* cells = w.data();
  if (totmatings > 0)
    randgen.ForEach(static_cast<std::uint64_t>(totmatings),
                    [&](std::uint64_t x) { cells[picker.cell(x)] += placed; });
  for (double& x : w)
    if (x <= 0.0) x = qzero;
}

// Row sums r (k1) and column sums c (k2) of the K = k1*k2 cells of w, each a
// running sum in index order.
void Marginals(const std::vector<double>& w, std::size_t k1, std::size_t k2, std::vector<double>& r,
               std::vector<double>& c) {
  std::fill(r.begin(), r.end(), 0.0);
  std::fill(c.begin(), c.end(), 0.0);
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) {
      r[i] += w[i * k2 + j];
      c[j] += w[i * k2 + j];
    }
}

// Prints a deviation line of one resample and keeps the largest deviation.
void NoteDeviation(const char* partition, double deviation, double& maxdev) {
  if (!(deviation > minerr)) return;
  std::cout << "Randomization warning: The sample size seems low. The " << partition
            << " has a deviation of " << NtoS(deviation) << "\n";
  if (deviation > maxdev) maxdev = deviation;
}

// Appends the largest deviation of a partition to the resampling log.
void LogMaxDeviation(const char* partition, double maxdev) {
  if (!(maxdev > 0.0)) return;
  AppendToLog(kRndWarningLog,
              std::string("Randomization warning: The sample size seems low. The ") + partition +
                  " had a maximum deviation of " + NtoS(maxdev) + "\n");
}

void CheckUniformBounds() {
  // UniformFromBits forms the draws of `uniform` for the bounds 0 and 1 only.
  KVX_ASSERT(uniform.a() == 0.0 && uniform.b() == 1.0);
}

}  // namespace

bool ResampleStatisticsFit(int numiter, const MemoryLimits& limits) {
  if (numiter < 1) return true;
  const std::uint64_t bytes =
      std::uint64_t{kResampleDistributions} * sizeof(double) * static_cast<std::uint64_t>(numiter);
  return bytes <= UsableMemory(limits);
}

int CriticalPosition(int numiter, double SL) {
  if (numiter < 1) return 0;
  double position = static_cast<double>(numiter) * (1.0 - SL);
  // Clamp before the conversion, which would be undefined out of range.
  const double last = static_cast<double>(numiter - 1);
  if (!(position >= 0.0)) position = 0.0;
  if (position > last) position = last;
  return static_cast<int>(position);
}

WriteOutcome Randomize(int numiter, const tmatingtable& table, const std::vector<double>& p1,
                       const std::vector<double>& p2, int totmatings, double Jpti, double Jpsi,
                       double Jpss, double Jps1, double Jps2, double SL,
                       std::vector<double>& critvalues, std::vector<double>& pval, bool rdistrib) {
  KVX_ASSERT(!table.matings.empty());
  const std::size_t k1 = table.matings.size();
  const std::size_t k2 = table.matings[0].size();
  const std::size_t K = k1 * k2;
  KVX_ASSERT(K > 0 && p1.size() == k1 && p2.size() == k2);
  KVX_ASSERT(critvalues.size() >= 4 && pval.size() >= 5);
  CheckUniformBounds();

  std::vector<double> q(K);
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) q[i * k2 + j] = p2[j] * p1[i];
  const CellPicker picker(q);

  std::vector<double> w(K), r(k1), c(k2);
  // The distributions are compared with the memory limits and their memory
  // is obtained before the first draw, so that statistics that do not fit are
  // refused at once, not after minutes of resampling. The comparison comes
  // first because without a limit Linux grants each allocation that alone
  // fits in memory plus swap, and the run would grow until the kernel kills
  // it.
  std::vector<double> dJpti, dJpsi, dJps1, dJps2, dE0;
  std::vector<double>* const distributions[] = {&dJpti, &dJpsi, &dJps1, &dJps2, &dE0};
  static_assert(std::size(distributions) == kResampleDistributions);
  const std::size_t n = numiter < 1 ? 0 : static_cast<std::size_t>(numiter);
  if (n > 0 && !ResampleStatisticsFit(numiter, ProcessMemoryLimits()))
    throw ResamplingOutOfMemory{numiter};
  try {
    for (std::vector<double>* d : distributions) d->reserve(n);
  } catch (const std::bad_alloc&) {
    throw ResamplingOutOfMemory{numiter};
  }
  long long counter[5] = {0, 0, 0, 0, 0};
  double maxdev = 0.0;
  double maxdev2 = 0.0;

  for (std::size_t t = 0; t < n; ++t) {
    DrawTable(picker, totmatings, w);
    Marginals(w, k1, k2, r, c);
    double bJpti = 0.0, bJpsi = 0.0, bJpss = 0.0, bE0 = 0.0;
    for (std::size_t i = 0; i < k1; ++i)
      for (std::size_t j = 0; j < k2; ++j) {
        const std::size_t k = i * k2 + j;
        double mk = c[j] * r[i];
        if (mk <= 0.0) mk = qzero;
        const double wk = w[k];
        const double qk = q[k];
        const double lnwm = std::log(wk / mk);
        bJpti += (wk - qk) * std::log(wk / qk);
        bJpsi += (wk - mk) * lnwm;
        bJpss += (mk - qk) * std::log(mk / qk);
        bE0 += (mk - qk) * lnwm;
      }
    NoteDeviation("information partition", std::fabs(bJpti - ((bJpss + bJpsi) + bE0)), maxdev);
    dJpti.push_back(bJpti);
    dJpsi.push_back(bJpsi);
    dE0.push_back(bE0);

    double bJps1 = 0.0, bJps2 = 0.0;
    for (std::size_t i = 0; i < k1; ++i) bJps1 += (r[i] - p1[i]) * std::log(r[i] / p1[i]);
    for (std::size_t j = 0; j < k2; ++j) bJps2 += (c[j] - p2[j]) * std::log(c[j] / p2[j]);
    dJps1.push_back(bJps1);
    dJps2.push_back(bJps2);
    NoteDeviation("sexual selection information partition", std::fabs(bJpss - (bJps1 + bJps2)),
                  maxdev2);

    if (bJpti >= Jpti) ++counter[0];
    if (bJpsi >= Jpsi) ++counter[1];
    if (bJpss >= Jpss) ++counter[2];
    if (bJps1 >= Jps1) ++counter[3];
    if (bJps2 >= Jps2) ++counter[4];
  }

  if (numiter >= 1) {
    LogMaxDeviation("information partition", maxdev);
    LogMaxDeviation("sexual selection information partition", maxdev2);
    // With no resample there is no P value and no critical value: the caller's
    // markers stay.
    for (int s = 0; s < 5; ++s)
      pval[static_cast<std::size_t>(s)] =
          static_cast<double>(counter[s]) / static_cast<double>(numiter);
    std::vector<double>* sorted[4] = {&dJpti, &dJpsi, &dJps1, &dJps2};
    const std::size_t position = static_cast<std::size_t>(CriticalPosition(numiter, SL));
    for (std::size_t s = 0; s < 4; ++s) {
      std::sort(sorted[s]->begin(), sorted[s]->end());
      critvalues[s] = (*sorted[s])[position];
    }
  }
  if (!rdistrib) return {};
  return writeJDistribution("RandDistrib.txt", numiter, dJpti, dJpsi, dJps1, dJps2, dE0);
}

void RandomizeMatings(int numiter, const tmatingtable& table,
                      const std::vector<std::vector<double>>& pt, int totmatings, double Jpsi,
                      std::vector<double>& pval) {
  KVX_ASSERT(!table.matings.empty());
  const std::size_t k1 = table.matings.size();
  const std::size_t k2 = table.matings[0].size();
  const std::size_t K = k1 * k2;
  KVX_ASSERT(K > 0 && pt.size() == k1 && pval.size() >= 2);
  for (const std::vector<double>& row : pt) KVX_ASSERT(row.size() == k2);
  CheckUniformBounds();
  if (numiter < 1) return;

  const CellPicker picker(RowMajor(pt));
  std::vector<double> w(K), r(k1), c(k2);
  long long counter = 0;
  for (int t = 0; t < numiter; ++t) {
    DrawTable(picker, totmatings, w);
    Marginals(w, k1, k2, r, c);
    double bJpsi = 0.0;
    for (std::size_t i = 0; i < k1; ++i)
      for (std::size_t j = 0; j < k2; ++j) {
        const double wk = w[i * k2 + j];
        // A row and a column that both received no draw give a product of two
        // subnormal sums that is 0; floored like the cell itself, the cell
        // adds 0 instead of an infinite term.
        double mk = c[j] * r[i];
        if (mk <= 0.0) mk = qzero;
        bJpsi += (wk - mk) * std::log(wk / mk);
      }
    if (bJpsi >= Jpsi) ++counter;
  }
  pval[1] = static_cast<double>(counter) / static_cast<double>(numiter);
}

WriteOutcome writeJDistribution(const std::string& path, int numiter,
                                const std::vector<double>& Jpti, const std::vector<double>& Jpsi,
                                const std::vector<double>& Jps1, const std::vector<double>& Jps2,
                                const std::vector<double>& E0) {
  const std::size_t n = numiter < 0 ? 0 : static_cast<std::size_t>(numiter);
  KVX_ASSERT(Jpti.size() == n && Jpsi.size() == n && Jps1.size() == n && Jps2.size() == n &&
             E0.size() == n);
  // Replaces an earlier file only once the new one is complete.
  ResultFile file(path);
  CheckedOutput written(file.write_path(), false);
  std::ostream& out = written.stream();
  out << "\nSymmetric K-L distribution under random mating (" << numiter << " iterations)\n";
  out << "---------------------------------\n";
  out << "Jpti\tJpsi\tJps1\tJps2\tE0\n";
  for (std::size_t i = 0; i < n; ++i)
    out << Jpti[i] << "\t" << Jpsi[i] << "\t" << Jps1[i] << "\t" << Jps2[i] << "\t" << E0[i]
        << "\n";
  out << "\n";
  return file.Finish(written.Close());
}

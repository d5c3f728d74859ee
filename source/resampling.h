// Resampling tests of the information statistics under random mating.
//
// Randomize draws numiter tables of totmatings matings from the random-mating
// expectation p1[i]*p2[j], computes Jpti, Jpsi, Jpss, Jps1, Jps2 (and the cross
// term E0) of each, and turns the counts of resampled values that reach the
// observed ones into P values and the sorted distributions into critical
// values. RandomizeMatings is the test of Jpsi alone, drawing from the products
// of the observed marginals. Every random value is one 64-bit output of the
// process-wide `randgen`, read as the draw of `uniform` that it gives,
// resample after resample and draw after draw, so that a fixed seed reproduces
// every result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matingtable.h"
#include "memory_limits.h"
#include "write_outcome.h"

// Thrown by Randomize, before its first draw, when the five distributions of
// numiter resamples cannot be held in memory.
struct ResamplingOutOfMemory {
  int numiter = 0;
};

// The distributions that Randomize holds, one double per resample each.
inline constexpr std::size_t kResampleDistributions = 5;

// Whether the distributions of numiter resamples (kResampleDistributions x 8 x
// numiter bytes, computed in 64 bits: at most about 86 GB) fit in
// UsableMemory(limits). Only the distributions are compared with the bound;
// the little else that a run holds is left to the allocation itself. True
// when numiter < 1.
bool ResampleStatisticsFit(int numiter, const MemoryLimits& limits);

// Fills pval[0..4] (Jpti, Jpsi, Jpss, Jps1, Jps2: the share of resamples whose
// value is >= the observed one; a value that is not a number never counts) and
// critvalues[0..3] (Jpti, Jpsi, Jps1, Jps2: the element at CriticalPosition of
// each sorted distribution). Only the shape of `table` is read (k1 rows, k2
// values in row 0); p1 and p2 hold k1 and k2 values. Prints a line on standard
// output for every resample whose information or sexual-selection partition
// deviates by more than minerr and appends the largest deviation of each to
// "Dalvex_rndWARNING.log" once. With rdistrib, writes "RandDistrib.txt" and
// returns the outcome of writing it (success without rdistrib).
// Plain form: NaiveRandomize in tests/resampling_test.cpp.
// With numiter < 1 nothing is drawn and pval and critvalues keep what the
// caller put there. Every resample's statistics are held: before the first
// draw they are compared with ProcessMemoryLimits (ResampleStatisticsFit) and
// their memory is obtained; when they do not fit or it cannot be, Randomize
// throws ResamplingOutOfMemory at once, having drawn and printed nothing.
// REQUIRES (KVX_ASSERT): critvalues holds 4 entries or more, pval 5 or more,
// p1 and p2 match the table's shape.
WriteOutcome Randomize(int numiter, const tmatingtable& table, const std::vector<double>& p1,
                       const std::vector<double>& p2, int totmatings, double Jpti, double Jpsi,
                       double Jpss, double Jps1, double Jps2, double SL,
                       std::vector<double>& critvalues, std::vector<double>& pval, bool rdistrib);

// Fills pval[1] only: the share of numiter tables of totmatings matings drawn
// from pt (k1 rows of k2 products of the observed marginal frequencies) whose
// Jpsi is >= the observed Jpsi. Prints and writes nothing. With numiter < 1
// nothing is drawn and pval is left as it is. REQUIRES (KVX_ASSERT): pval holds
// 2 entries or more, pt matches the table's shape.
// Plain form: NaiveMatingsP in tests/resampling_test.cpp.
void RandomizeMatings(int numiter, const tmatingtable& table,
                      const std::vector<std::vector<double>>& pt, int totmatings, double Jpsi,
                      std::vector<double>& pval);

// Writes the five distributions to `path`, replacing the file: an empty line,
// the title with numiter, 33 hyphens, the column heads, numiter lines of five
// tab-separated values in the default number format and a final empty line.
// The text is written beside the file and renamed over it once complete
// (ResultFile), so a failed write leaves an earlier file as it was. Returns
// the outcome; never throws for a file problem. REQUIRES (KVX_ASSERT): every
// distribution holds numiter values.
WriteOutcome writeJDistribution(const std::string& path, int numiter,
                                const std::vector<double>& Jpti, const std::vector<double>& Jpsi,
                                const std::vector<double>& Jps1, const std::vector<double>& Jps2,
                                const std::vector<double>& E0);

// ---- Pieces of the resampling loop, exposed for the tests ----

// Position of the critical value in a sorted distribution of numiter values:
// numiter*(1 - SL) truncated toward zero, clamped into 0 ... numiter-1 (0 when
// numiter < 1).
int CriticalPosition(int numiter, double SL);

// The value of `uniform` (bounds 0 and 1) for one 64-bit output x of randgen:
// x*2^-64 correctly rounded, 1 replaced by the largest double below 1, formed
// without branches. Equals uniform(randgen) when randgen would return x, as the
// standard library of this build forms it; the test
// UniformFromBits.EqualsUniformRealDistribution keeps the two equal.
inline double UniformFromBits(std::uint64_t x) {
  // Both terms are exact, so the sum is the correctly rounded value of x. Each
  // half is below 2^32 and is converted as a signed 64-bit integer: on x86-64
  // that is one instruction, while an unsigned 64-bit conversion takes a test
  // and a branch unless the compiler proves that the value fits.
  const double u = (static_cast<double>(static_cast<std::int64_t>(x >> 32)) * 0x1p32 +
                    static_cast<double>(static_cast<std::int64_t>(x & 0xffffffffu))) *
                   0x1p-64;
  return u < 0x1.fffffffffffffp-1 ? u : 0x1.fffffffffffffp-1;
}

// Chooses the cell of a draw from a source table of K cells in row-major
// order, from the generator's 64-bit output x itself: the cell is the first
// whose running total (0 + S[0] + ... + S[k], added in cell order) is >=
// UniformFromBits(x), or the last cell when no total reaches it. Because
// UniformFromBits is non-decreasing in x, each total has an integer bound (the
// largest x whose draw it reaches), found once per table; a draw then compares
// integers only and never forms the double. A guide table indexed by the top
// bits of x gives the first candidate cell, so that most draws make a single
// compare. Totals that do not grow (a negative cell, one that is not a number)
// give the same cell as the walk. REQUIRES (KVX_ASSERT): at least one cell.
// Plain form: NaiveCell in tests/resampling_test.cpp (the walk itself).
class CellPicker {
 public:
  explicit CellPicker(const std::vector<double>& cells);
  std::size_t cell(std::uint64_t x) const {
    std::size_t k = guide_[x >> shift_];
    while (x > bounds_[k]) ++k;
    return k;
  }

 private:
  // Per cell: the largest x whose draw its running total reaches, 0 when the
  // total reaches none; the last cell's is the largest output, so every walk
  // stops. Cells before the first reachable one are never visited.
  std::vector<std::uint64_t> bounds_;
  // Per bucket of x (its top bits): the first cell whose bound is >= the
  // bucket's smallest x.
  std::vector<std::uint32_t> guide_;
  int shift_ = 0;  // 64 minus the number of bits that index the guide
};

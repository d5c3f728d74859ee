// The checks of a discrete mating table and the frequencies that the rest of
// the run reads: the table's shape and minimum sample size, the premating
// frequencies, the filling of empty cells, the mating frequencies, the
// empty-row and empty-column warnings and the marginals. A table that cannot
// be analysed ends the run with a text thrown as std::string.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "kvx_assert.h"
#include "phenotype_classes.h"
#include "text.h"

namespace {

double Sum(const std::vector<double>& values) {
  double total = 0.0;
  for (double v : values) total += v;
  return total;
}

double SumAll(const std::vector<std::vector<double>>& rows) {
  double total = 0.0;
  for (const std::vector<double>& row : rows)
    for (double v : row) total += v;
  return total;
}

// The end of every message about counts whose sum overflows.
const char* const kOutOfRangeSuffix =
    ", beyond the range of numbers that the program can compute with: scale the counts down";

// Divides every value by the vector's sum; with `test`, stops at the first
// value that fails and throws its message.
void NormalisePremating(std::vector<double>& p, bool female, bool test, int classes,
                        double observedmatings) {
  if (p.empty()) return;
  const double total = Sum(p);
  // Counts whose sum overflows would all become frequencies of 0; -force does
  // not skip this.
  if (!std::isfinite(total))
    throw std::string(female ? "\nThe female" : "\nThe male") + " premating counts add up to " +
        NtoS(total) + kOutOfRangeSuffix;
  for (double& value : p) {
    value /= total;
    if (!test) continue;
    if (female) {
      if (value <= 0)
        throw std::string("\nFemale population frequencies of at least one phenotype are zero");
      if (value * observedmatings < 1)
        throw std::string(
            "Frequency too low (" + NtoS(value) + "). With " + NtoS(classes) +
            " clases, female population frequencies are insufficient to distinguish from random "
            "mating");
    } else {
      if (value <= 0)
        throw std::string(
            "\nWith " + NtoS(classes) +
            " classes. Male population frequencies of at least one phenotype are zero ");
      if (value * observedmatings < 1)
        throw std::string(
            "Male population frequencies are insufficient to distinguish from random mating");
    }
  }
}

}  // namespace

void SampleSizeCheck(DalvexRun& r) {
  const tmatingtable& t = r.table;
  r.k1 = static_cast<int>(t.matings.size());
  r.k2 = t.matings.empty() ? 0 : static_cast<int>(t.matings[0].size());
  r.K = r.k1 * r.k2;

  // With a single class of either sex there is no pattern of mating to measure,
  // and the tests of the later phases are left without meaning (their
  // statistics are zero up to rounding). Refused whatever -force says.
  if (r.k1 < 2 || r.k2 < 2)
    throw std::string(
        "\nThe mating table has " + NtoS(r.k1) + " female and " + NtoS(r.k2) +
        " male classes: at least two female and two male classes are needed to analyse "
        "assortative mating");

  // The reader hands over complete tables only.
  KVX_ASSERT(HasPrematingCounts(r.format) || r.format == 1 || r.format == 3);
  for (const std::vector<double>& row : t.matings) KVX_ASSERT(static_cast<int>(row.size()) == r.k2);
  if (HasPrematingCounts(r.format)) {
    KVX_ASSERT(static_cast<int>(t.premating_females.size()) == r.k1);
    KVX_ASSERT(static_cast<int>(t.premating_males.size()) == r.k2);
  } else {
    KVX_ASSERT(t.premating_females.empty() && t.premating_males.empty());
  }

  r.p1 = t.premating_females;
  r.p2 = t.premating_males;
  r.observedmatings = SumAll(t.matings);
  // A sum that overflows leaves every frequency 0 or undefined; -force does not
  // skip this.
  if (!std::isfinite(r.observedmatings))
    throw std::string("\nThe mating counts of the table add up to " + NtoS(r.observedmatings) +
                      kOutOfRangeSuffix);

  const double minimum = CouponCollectorDraws(r.K);
  if (minimum > r.observedmatings && !r.force)
    throw std::string(
        "\nSample size " + NtoS(r.observedmatings) + " is less than the minimum required " +
        NtoS(minimum) + " to observe at lest one mating for each of the " + NtoS(r.K) +
        " classes, assuming they are uniformly distributed (the best case). Should group "
        "classes.\nIf you want to run the program anyway set the argument -force 1");
}

void PopulationFrequencyCheck(DalvexRun& r) {
  NormalisePremating(r.p1, true, !r.force, r.k1, r.observedmatings);
  NormalisePremating(r.p2, false, !r.force, r.k2, r.observedmatings);
}

void ZeroCells(DalvexRun& r) {
  const bool premating = HasPrematingCounts(r.format);
  for (int i = 0; i < r.k1; ++i)
    for (int j = 0; j < r.k2; ++j) {
      double& cell = r.table.matings[i][j];
      if (cell > 0) continue;
      cell = premating ? std::min(r.p1[i] * r.p2[j], r.zeros) : r.zeros;
    }
}

void MatingFrequencies(DalvexRun& r) {
  r.samplesize = 0.0;
  for (int i = 0; i < r.k1; ++i)
    for (int j = 0; j < r.k2; ++j) r.samplesize += r.table.matings[i][j];
  // Only a huge -zeros value can make the filled table overflow.
  if (!std::isfinite(r.samplesize))
    throw std::string("\nThe mating counts add up to " + NtoS(r.samplesize) +
                      " once the empty cells are filled with the -zeros value " + NtoS(r.zeros) +
                      kOutOfRangeSuffix);
  r.pmat.assign(r.k1, std::vector<double>(r.k2, 0.0));
  for (int i = 0; i < r.k1; ++i)
    for (int j = 0; j < r.k2; ++j) r.pmat[i][j] = r.table.matings[i][j] / r.samplesize;
}

void EmptyRowsColumns(DalvexRun& r) {
  const std::size_t n1 = r.p1.size();
  const std::size_t n2 = r.p2.size();
  r.qe.assign(n1, std::vector<double>(n2, 0.0));
  r.rowRatio.assign(n1, 0.0);
  std::vector<double> colsum(n2, 0.0);
  for (std::size_t i = 0; i < n1; ++i) {
    double rowsum = 0.0;
    for (std::size_t j = 0; j < n2; ++j) {
      r.qe[i][j] = r.p1[i] * r.p2[j];
      rowsum += r.pmat[i][j];
      colsum[j] += r.pmat[i][j];
    }
    r.rowRatio[i] = rowsum / r.p1[i];
  }
  r.colRatio.assign(n2, 0.0);
  for (std::size_t j = 0; j < n2; ++j) r.colRatio[j] = colsum[j] / r.p2[j];

  if (r.p2.empty()) return;
  const std::string rest = " in file " + r.dataName + " could provoke unreliable estimates\n";
  for (int j = 0; j < r.k2; ++j)
    if (r.colRatio[j] <= r.zeros) ShowAndLog(kDataWarningLog, "Empty column " + NtoS(j + 1) + rest);
  for (int i = 0; i < r.k1; ++i)
    if (r.rowRatio[i] <= r.zeros) ShowAndLog(kDataWarningLog, "Empty row " + NtoS(i + 1) + rest);
}

void Marginals(DalvexRun& r) {
  r.pmat1.assign(r.k1, 0.0);
  r.pmat2.assign(r.k2, 0.0);
  for (int i = 0; i < r.k1; ++i)
    for (int j = 0; j < r.k2; ++j) {
      r.pmat1[i] += r.pmat[i][j];
      r.pmat2[j] += r.pmat[i][j];
    }

  const bool premating = HasPrematingCounts(r.format);
  if (premating) {  // an empty vector sums to 0 and fails
    KVX_ASSERT(std::fabs(Sum(r.p1) - 1) < minerr);
    KVX_ASSERT(std::fabs(Sum(r.p2) - 1) < minerr);
  }
  KVX_ASSERT(std::fabs(Sum(r.pmat1) - 1) < minerr);
  KVX_ASSERT(std::fabs(Sum(r.pmat2) - 1) < minerr);
  KVX_ASSERT(std::fabs(SumAll(r.pmat) - 1) < minerr);
  if (premating) KVX_ASSERT(std::fabs(SumAll(r.qe) - 1) < minerr);
}

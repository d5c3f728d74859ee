// The test phases of a discrete analysis: the information statistics, their
// chi-square tests behind the gate on the total test, the summary of the
// tests, the seeding of the random generator and the resampling tests.
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <string>

#include "Dalvex.h"
#include "kvx_assert.h"
#include "process_state.h"
#include "resampling.h"
#include "special.h"
#include "text.h"

namespace {

// Tables without premating counts, and "-onlysi", test Jpsi alone.
bool JpsiOnly(const DalvexRun& r) { return r.onlysi || !HasPrematingCounts(r.format); }

// The chi-square test of a statistic: n times it, with df degrees of freedom.
double ChiTest(const DalvexRun& r, double statistic, int df) {
  return getChiPval(r.samplesize * statistic, df);
}

// "-force" lets premating frequencies of 0 (or below) through the checks of
// the table; their logarithms would make the statistics infinite or not a
// number. Such a table is refused with a message.
void CheckPrematingFrequencies(const DalvexRun& r) {
  const std::string why =
      " is not positive: the information statistics cannot be computed. Remove or group that "
      "class (-force does not skip this check)";
  for (std::size_t i = 0; i < r.p1.size(); ++i)
    if (!(r.p1[i] > 0.0))
      throw std::string("\nFemale population frequency " + NtoS(r.p1[i]) + " of class " +
                        NtoS(static_cast<int>(i) + 1) + why);
  for (std::size_t j = 0; j < r.p2.size(); ++j)
    if (!(r.p2[j] > 0.0))
      throw std::string("\nMale population frequency " + NtoS(r.p2[j]) + " of class " +
                        NtoS(static_cast<int>(j) + 1) + why);
  for (std::size_t i = 0; i < r.qe.size(); ++i)
    for (std::size_t j = 0; j < r.qe[i].size(); ++j)
      if (!(r.qe[i][j] > 0.0))
        throw std::string(
            "\nThe expected frequency of female class " + NtoS(static_cast<int>(i) + 1) +
            " with male class " + NtoS(static_cast<int>(j) + 1) +
            " under random mating is zero (population frequencies too low): the information "
            "statistics cannot be computed. Remove or group those classes");
}

// The logarithms of the statistics take the products of the premating
// frequencies and of the observed marginal frequencies. Counts that span a
// huge range (such as 1e-300 beside 10, or 1e308 beside 5) make a product
// underflow to 0 or to a subnormal number that carries only a few digits, and
// the statistics become infinite or lose their partitions. Products below the
// smallest normal double are refused.
void CheckFrequencyRange(const DalvexRun& r) {
  const double smallest = std::numeric_limits<double>::min();
  const std::string why =
      ", too small to be computed with: the counts span too wide a range. Scale them or group "
      "the classes";
  const auto cell = [](std::size_t i, std::size_t j) {
    return " of female class " + NtoS(static_cast<int>(i) + 1) + " with male class " +
           NtoS(static_cast<int>(j) + 1) + " is ";
  };
  for (std::size_t i = 0; i < r.qe.size(); ++i)
    for (std::size_t j = 0; j < r.qe[i].size(); ++j)
      if (!(r.qe[i][j] >= smallest))
        throw std::string("\nThe expected frequency under random mating" + cell(i, j) +
                          NtoS(r.qe[i][j]) + why);
  for (std::size_t i = 0; i < r.pt.size(); ++i)
    for (std::size_t j = 0; j < r.pt[i].size(); ++j)
      if (!(r.pt[i][j] >= smallest))
        throw std::string("\nThe product of the observed marginal frequencies" + cell(i, j) +
                          NtoS(r.pt[i][j]) + why);
}

// Number of matings drawn per resampled table: the sample size truncated
// toward zero.
int ResampledMatings(double samplesize) {
  if (!(samplesize < 2147483648.0))
    throw std::string("\nSample size " + NtoS(samplesize) +
                      " is too large for the resampling tests (at most 2147483647 matings)");
  return static_cast<int>(samplesize);
}

}  // namespace

void JStatistics(DalvexRun& r) {
  const bool premating = HasPrematingCounts(r.format);
  if (premating) CheckPrematingFrequencies(r);
  const std::size_t k1 = static_cast<std::size_t>(r.k1);
  const std::size_t k2 = static_cast<std::size_t>(r.k2);
  KVX_ASSERT(r.pmat.size() == k1 && r.pmat1.size() == k1 && r.pmat2.size() == k2);

  r.pt.assign(k1, std::vector<double>(k2));
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) r.pt[i][j] = r.pmat1[i] * r.pmat2[j];
  CheckFrequencyRange(r);

  r.onedPTI.clear();
  r.Jpti = r.Jpsi = r.Jpss = r.Jps1 = r.Jps2 = 0.0;
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) {
      const double pmat = r.pmat[i][j];
      const double pt = r.pt[i][j];
      r.Jpsi += (pmat - pt) * std::log(pmat / pt);
      if (premating) {
        const double qe = r.qe[i][j];
        const double PTI = pmat / qe;
        r.onedPTI.push_back(PTI);
        r.Jpti += (pmat - qe) * std::log(PTI);
        r.Jpss += (pt - qe) * std::log(pt / qe);
      }
    }
  if (!premating) return;

  for (std::size_t i = 0; i < r.p1.size(); ++i)
    r.Jps1 += (r.pmat1[i] - r.p1[i]) * std::log(r.pmat1[i] / r.p1[i]);
  for (std::size_t j = 0; j < r.p2.size(); ++j)
    r.Jps2 += (r.pmat2[j] - r.p2[j]) * std::log(r.pmat2[j] / r.p2[j]);
  KVX_ASSERT(r.onedPTI.size() == static_cast<std::size_t>(r.K));
  KVX_ASSERT(std::fabs(r.Jpss - (r.Jps1 + r.Jps2)) < minerr);
}

void ChiSquareTests(DalvexRun& r) {
  const int k1 = r.k1;
  const int k2 = r.k2;
  double P[5] = {1.0, 1.0, 1.0, 1.0, 1.0};  // Jpti, Jpsi, Jpss, Jps1, Jps2
  r.totalTestSignificant = false;
  const bool jpsiOnly = JpsiOnly(r);
  if (jpsiOnly) {
    P[1] = ChiTest(r, r.Jpsi, (k1 - 1) * (k2 - 1));
  } else if (r.Jpti > 0.0) {
    P[0] = ChiTest(r, r.Jpti, r.K - 1);
    // A fixed level, not the significance level of the run.
    if (P[0] < 0.1) {
      P[1] = ChiTest(r, r.Jpsi, (k1 - 1) * (k2 - 1));
      P[2] = ChiTest(r, r.Jpss, (k1 - 1) + (k2 - 1));
      P[3] = ChiTest(r, r.Jps1, k1 - 1);
      P[4] = ChiTest(r, r.Jps2, k2 - 1);
      r.totalTestSignificant = true;
    }
  }
  // The P values travel to TestSummary in chitests (the phase has no other
  // place for them), already beside their statistics.
  r.chitests = {{r.Jpti, P[0]}, {r.Jpsi, P[1]}, {r.Jpss, P[2]}, {r.Jps1, P[3]}, {r.Jps2, P[4]}};

  if (!r.verbose) return;
  std::cout << "\n****************************\n"
            << "CHI-SQUARE test\n"
            << "\n****************************\n";
  if (jpsiOnly) {
    std::cout << "Jpsi\tP-value\n\n" << r.Jpsi << " " << P[1] << std::endl;
  } else {
    std::cout << "Jpti\tP-value\tJpsi\tP-value\tJps1\tP-value\tJps2\tP-value\n\n";
    std::cout << std::fixed << std::setprecision(4);
    std::cout << r.Jpti << "\t" << P[0] << "\t" << r.Jpsi << "\t" << P[1] << "\t" << r.Jps1 << "\t"
              << P[3] << "\t" << r.Jps2 << "\t" << P[4] << std::endl;
  }
}

// The phase that pairs each statistic with its P value. ChiSquareTests has
// already stored the pairs, so here it rewrites the same values: a no-op in
// this pipeline, kept as the named step between the tests and the seeding.
void TestSummary(DalvexRun& r) {
  KVX_ASSERT(r.chitests.size() == 5);
  const double statistics[5] = {r.Jpti, r.Jpsi, r.Jpss, r.Jps1, r.Jps2};
  for (std::size_t s = 0; s < 5; ++s) r.chitests[s] = {statistics[s], r.chitests[s].second};
}

void Seeding(DalvexRun& r) {
  if (r.fixseed) seed = 77777;
  randgen.seed(static_cast<MersenneTwister64::result_type>(seed));
  if (r.verbose) std::cout << "\n\nSeed for randomization tests: " << seed << std::endl;
}

void Randomization(DalvexRun& r) {
  r.pval.assign(5, 2.0);
  r.critvalues.assign(4, 0.0);
  const int totmatings = ResampledMatings(r.samplesize);
  const bool jpsiOnly = JpsiOnly(r);
  if (jpsiOnly) {
    r.critvalues.resize(1);
    RandomizeMatings(r.numiter, r.table, r.pt, totmatings, r.Jpsi, r.pval);
  } else {
    const WriteOutcome distribution =
        Randomize(r.numiter, r.table, r.p1, r.p2, totmatings, r.Jpti, r.Jpsi, r.Jpss, r.Jps1,
                  r.Jps2, r.SL, r.critvalues, r.pval, r.rdistrib);
    if (!distribution.ok()) ReportLostResult(r, "RandDistrib.txt", distribution);
  }

  if (!r.verbose) return;
  const double percentile = std::ceil((1.0 - r.SL) * 100.0);
  const std::string percentileText =
      percentile >= std::numeric_limits<int>::min() && percentile <= std::numeric_limits<int>::max()
          ? NtoS(static_cast<int>(percentile))
          : NtoS(percentile);
  std::cout << "\n****************************\n";
  std::cout << "\nRANDOMIZATION (" + NtoS(r.numiter) + " resamplings)\n";
  std::cout << "\n****************************\n";
  std::cout << "\nChi-square correspondence of the percentil-" + percentileText + " (" +
                   NtoS(r.SL) + ")\n\n";
  std::cout << "Jpti\tJpsi\tJps1\tJps2\n\n";
  // On the Jpsi-only path no critical value is computed: the correspondence
  // line is left out.
  if (!jpsiOnly) {
    const double n = r.samplesize;
    std::cout << getChiPval(n * r.critvalues[0], r.K - 1) << "\t"
              << getChiPval(n * r.critvalues[1], (r.k1 - 1) * (r.k2 - 1)) << "\t"
              << getChiPval(n * r.critvalues[2], r.k1 - 1) << "\t"
              << getChiPval(n * r.critvalues[3], r.k2 - 1) << std::endl;
  }
  std::cout << "\n\n****************************\n"
            << "P-values after randomization test\n"
            << "\n****************************\n\n"
            << "JptiPval\tJpsiPval\tJps1Pval\tJps2Pval\n\n";
  std::cout << std::fixed << std::setprecision(6);
  std::cout << r.pval[0] << "\t" << r.pval[1] << "\t" << r.pval[3] << "\t" << r.pval[4]
            << std::endl;
}

// The phase ContinuousBranch: trait values of mated pairs (formats 4 and 5).
//
// Tests assortative mating on the values themselves (the partners'
// correlation and the information measure derived from it) and, with the
// population values of format 4, female and male sexual selection (mated
// individuals against their population); writes the quantitative-tests report;
// then either ends the analysis, when no test is significant, or turns the
// values into classes and lets the run go on as a discrete analysis. A report
// that cannot be written is reported and makes the run end with status 1.
#include <cmath>
#include <iostream>
#include <string>
#include <utility>

#include "Dalvex.h"
#include "continuous.h"
#include "matingtable.h"
#include "phenotype_classes.h"
#include "reports.h"
#include "resultfile.h"
#include "text.h"

namespace {

using Pair = std::pair<double, double>;
constexpr double kNotComputed = -99.0;

// The sexual-selection tests of one sex: the mated individuals' mean and
// variance (mean, var) against the population's (popmean, popvar), n being the
// number of matings. Leaves both pairs alone when the population variance is
// not positive (then the tests cannot be made).
//   QJ := (J, chi-square P of n J with 2 degrees of freedom), J the symmetric
//         Kullback-Leibler divergence of N(mean, var) and N(popmean, popvar);
//   tQJ := (d^2 / var, two-sided t P of t = d sqrt(n / var), n - 1 degrees of
//          freedom), d = mean - popmean.
// Mated values that are all equal (var = 0) make J and t infinite (P 0) or,
// with d = 0, not numbers (P not a number): see the guards in continuous.h.
void SexualSelectionTests(double n, double mean, double var, double popmean, double popvar,
                          Pair& QJ, Pair& tQJ) {
  const double a = popvar > 0 ? var / popvar : kNotComputed;
  if (a == kNotComputed) return;
  const double d = mean - popmean;
  const double J = 0.5 * (d * d * ((a + 1) / a) / popvar + (a * a + 1) / a - 2);
  QJ = {J, continuous::chi_upper_tail(n * J, 2)};
  const double t = d * std::sqrt(n / var);
  tQJ = {d * d / var, continuous::student_two_sided(t * t, n - 1)};
}

// A test is significant when SL >= its P value: a test not computed (P = -99)
// always is, a P value that is not a number never is.
bool Significant(double SL, const Pair& test) { return SL >= test.second; }

// The correlation of mated pairs drops a pair only when its female value is
// the marker -99; a male -99 enters it (and the mated males' mean and
// variance) as a number. Warns with the count of such pairs, if any.
void WarnMissingMaleValues(const DalvexRun& r) {
  std::size_t n = 0;
  for (const std::vector<double>& row : r.table.matings)
    if (row[0] != kMissingValue && row[1] == kMissingValue) ++n;
  if (n == 0) return;
  ShowAndLog(
      kDataWarningLog,
      "Missing values in file " + r.dataName + ": " + NtoS(n) +
          " mated pair(s) have the male value -99. The correlation of mated pairs leaves out "
          "only the pairs whose female value is -99, so these pairs enter it with -99 as the "
          "male value, which distorts Rho and QJpsi" +
          (r.format == 4 ? "; they enter the mated males' mean and variance too, which "
                           "distorts QJps2 and t-testQJps2"
                         : "") +
          "\n");
}

// The sexual-selection tests of format 4 take the mated females' and males'
// means and variances from the correlation of mated pairs, which leaves out
// the pairs whose female value is -99, but count every mating in their sample
// size n. Warns with the count of such pairs, if any.
void WarnMissingFemaleValues(const DalvexRun& r) {
  std::size_t n = 0;
  for (const std::vector<double>& row : r.table.matings)
    if (row[0] == kMissingValue) ++n;
  if (n == 0) return;
  ShowAndLog(kDataWarningLog,
             "Missing values in file " + r.dataName + ": " + NtoS(n) +
                 " mated pair(s) have the female value -99. The sexual-selection tests count "
                 "these pairs in the sample size n but leave them out of the mated females' and "
                 "males' means and variances; n enters the chi-square of n*J and the t-tests with "
                 "n - 1 degrees of freedom, which distorts the P values of QJps1, t-testQJps1, "
                 "QJps2 and t-testQJps2\n");
}

// The conversion into classes takes the marker -99 as a trait value: it
// enters the class range (spanned by both values of every mating and, for
// format 4, every population value) and is counted in a class. Warns with the
// count of such values and the range they give, if any.
void WarnMissingValuesInClasses(const DalvexRun& r) {
  std::size_t n = 0;
  double min = 0.0, max = 0.0;
  bool first = true;
  auto take = [&](double v) {
    if (v == kMissingValue) ++n;
    if (first || v < min) min = v;
    if (first || v > max) max = v;
    first = false;
  };
  for (const std::vector<double>& row : r.table.matings) {
    take(row[0]);
    take(row[1]);
  }
  if (r.format == 4) {
    for (const double v : r.table.premating_females) take(v);
    for (const double v : r.table.premating_males) take(v);
  }
  if (n == 0) return;
  ShowAndLog(kDataWarningLog,
             "Missing values in file " + r.dataName + ": " + NtoS(n) +
                 " trait value(s) are -99. The conversion into classes counts them as measured "
                 "values: the class range runs from " +
                 NtoS(min) + " to " + NtoS(max) +
                 " and the values -99 are counted in the class that holds -99, which distorts the "
                 "classes and the mating table\n");
}

}  // namespace

bool ContinuousBranch(DalvexRun& r) {
  if (r.format != 4 && r.format != 5) return true;
  if (r.allDefault)
    for (const FamilySwitch& s : kFamilySwitches) r.*s.on = false;
  std::cout << "BEGIN CONTINUOUS ANALYSIS" << std::endl;

  const std::size_t nmatings = r.table.matings.size();
  if (nmatings <= 4) throw std::string("\n Not enough matings in file " + r.inputfile);
  const double n = static_cast<double>(nmatings);

  r.Rho = r.QJpsi = r.QJps1 = r.QJps2 = r.tQJps1 = r.tQJps2 = Pair{kNotComputed, kNotComputed};
  double meanX = 0, varX = 0, meanY = 0, varY = 0;
  r.Rho = correlJpsixy(r.table, 1, meanX, varX, meanY, varY, r.QJpsi);
  WarnMissingMaleValues(r);

  if (r.format == 4) {
    double mF = 0, vF = 0, mM = 0, vM = 0;
    avesamplevar(r.table.premating_females, mF, vF, kMissingValue);
    avesamplevar(r.table.premating_males, mM, vM, kMissingValue);
    SexualSelectionTests(n, meanX, varX, mF, vF, r.QJps1, r.tQJps1);
    SexualSelectionTests(n, meanY, varY, mM, vM, r.QJps2, r.tQJps2);
    WarnMissingFemaleValues(r);
  }

  TraitTestOutcome found;
  found.female_selection =
      r.format == 4 && (Significant(r.SL, r.QJps1) || Significant(r.SL, r.tQJps1));
  found.male_selection =
      r.format == 4 && (Significant(r.SL, r.QJps2) || Significant(r.SL, r.tQJps2));
  found.assortative = Significant(r.SL, r.QJpsi) || Significant(r.SL, r.Rho);
  const bool any_significant = found.female_selection || found.male_selection || found.assortative;
  if (r.allDefault)
    for (const FamilySwitch& s : kFamilySwitches) r.*s.on = s.continuous(found);

  WriteReport(r, Report::kQuantitativeTests, "\nQuantitative tests", n,
              [&r](const std::string& path) {
                return writeQTests(path, r.SL, r.Rho, r.QJpsi, r.QJps1, r.QJps2, r.tQJps1, r.tQJps2,
                                   r.format);
              });

  if (!any_significant) {
    std::cout << "\nEnd of Dalvex analysis\n";
    r.table = tmatingtable{};
    return false;
  }

  WarnMissingValuesInClasses(r);
  r.classes = MakeClasses(r.format, r.table);
  std::cout << "\nContinuous data was converted to a discrete mating table with "
            << NtoS(r.table.matings.size()) << " classes:\n";
  WriteData(std::cout, r.table);

  WriteReport(r, Report::kClassIntervals, "\nClass Intervals", n, [&r](const std::string& path) {
    CheckedOutput intervals(path, true);
    WriteData(intervals.stream(), r.table, r.classes);
    return intervals.Close();
  });
  std::cout << "Going to discrete analysis" << std::endl;
  return true;
}

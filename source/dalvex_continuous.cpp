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
#include <sstream>
#include <string>
#include <utility>

#include "Dalvex.h"
#include "classes.h"
#include "continuous.h"
#include "matingtable.h"
#include "reports.h"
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

}  // namespace

bool ContinuousBranch(DalvexRun& r) {
  if (r.format != 4 && r.format != 5) return true;
  if (r.allDefault) {
    r.models_choice = r.models_bias = r.models_femcompet = false;
    r.models_malecompet = r.models_seppar = r.models_double = false;
  }
  std::cout << "BEGIN CONTINUOUS ANALYSIS" << std::endl;

  const std::size_t nmatings = r.table.matings.size();
  if (nmatings <= 4) throw std::string("\n Not enough matings in file " + r.inputfile);
  const double n = static_cast<double>(nmatings);

  r.Rho = r.QJpsi = r.QJps1 = r.QJps2 = r.tQJps1 = r.tQJps2 = Pair{kNotComputed, kNotComputed};
  double meanX = 0, varX = 0, meanY = 0, varY = 0;
  r.Rho = correlJpsixy(r.table, 1, meanX, varX, meanY, varY, r.QJpsi);

  if (r.format == 4) {
    double mF = 0, vF = 0, mM = 0, vM = 0;
    avesamplevar(r.table.premating_females, mF, vF, kNotComputed);
    avesamplevar(r.table.premating_males, mM, vM, kNotComputed);
    SexualSelectionTests(n, meanX, varX, mF, vF, r.QJps1, r.tQJps1);
    SexualSelectionTests(n, meanY, varY, mM, vM, r.QJps2, r.tQJps2);
  }

  const bool F = r.format == 4 && (Significant(r.SL, r.QJps1) || Significant(r.SL, r.tQJps1));
  const bool M = r.format == 4 && (Significant(r.SL, r.QJps2) || Significant(r.SL, r.tQJps2));
  const bool assortative = Significant(r.SL, r.QJpsi) || Significant(r.SL, r.Rho);
  const bool go = F || M || assortative;
  if (r.allDefault) {
    r.models_femcompet = F;
    r.models_malecompet = M;
    r.models_choice = r.models_bias = assortative;
    r.models_seppar = r.models_double = assortative && (F || M);
  }

  {
    ResultFile report(r.resultsDir + "Quantitative_tests_KovFile_" + r.dataName + r.reportExt);
    const std::string& path = report.writePath();
    const WriteOutcome header =
        writeProgramHeader(path, "Kovrin", r.version, "\nQuantitative tests", r.dataName, n);
    FinishResult(r, report,
                 FirstFailure(header, writeQTests(path, r.SL, r.Rho, r.QJpsi, r.QJps1, r.QJps2,
                                                  r.tQJps1, r.tQJps2, r.format)));
  }

  if (!go) {
    std::cout << "\nEnd of Dalvex analysis\n";
    r.table = tmatingtable{};
    return false;
  }

  r.classes = MakeClasses(r.format, r.table);
  std::cout << "\nContinuous data was converted to a discrete mating table with "
            << NtoS(r.table.matings.size()) << " classes:\n";
  WriteData(std::cout, r.table);

  {
    ResultFile report(r.resultsDir + "Class_Intervals_KovFile_" + r.dataName + r.reportExt);
    const std::string& path = report.writePath();
    const WriteOutcome header =
        writeProgramHeader(path, "Kovrin", r.version, "\nClass Intervals", r.dataName, n);
    std::ostringstream text;
    WriteData(text, r.table, r.classes);
    FinishResult(r, report, FirstFailure(header, WriteText(path, text.str(), true)));
  }
  std::cout << "Going to discrete analysis" << std::endl;
  return true;
}

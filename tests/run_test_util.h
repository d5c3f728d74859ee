// Run records as the data reader and the phases before the model families
// leave them, the lookup of a model by name, and the names of the reports that
// a run writes, shared by the tests of the phases and of the engine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Dalvex.h"

namespace kvx_test {

// A run as the data reader and the result names leave it: the format, the
// table's three lists, and `name` as the input file's name and the data name.
// Every setting keeps its default.
inline DalvexRun RunAsRead(int format, std::vector<std::vector<double>> matings,
                           std::vector<double> females = {}, std::vector<double> males = {},
                           const std::string& name = "pop.txt") {
  DalvexRun r;
  r.format = format;
  r.table.matings = std::move(matings);
  r.table.premating_females = std::move(females);
  r.table.premating_males = std::move(males);
  r.inputfile = name;
  r.dataName = name;
  return r;
}

// A run of the k1 x k2 table `counts` (row-major, format 0) with the premating
// frequencies p1 and p2 (empty when the test needs none), as the table checks
// leave it: sample size and observed matings, the expected frequencies
// p1_i * p2_j, and PTI values and class ratios of 1.
inline DalvexRun CheckedRun(int k1, int k2, const std::vector<double>& counts,
                            const std::vector<double>& p1 = {},
                            const std::vector<double>& p2 = {}) {
  DalvexRun r;
  r.format = 0;
  r.k1 = k1;
  r.k2 = k2;
  r.K = k1 * k2;
  r.p1 = p1;
  r.p2 = p2;
  r.table.matings.assign(k1, std::vector<double>(k2));
  for (int k = 0; k < r.K; ++k) {
    r.table.matings[k / k2][k % k2] = counts[k];
    r.samplesize += counts[k];
  }
  r.observedmatings = r.samplesize;
  r.qe.assign(p1.size(), std::vector<double>(p2.size()));
  for (std::size_t i = 0; i < p1.size(); ++i)
    for (std::size_t j = 0; j < p2.size(); ++j) r.qe[i][j] = p1[i] * p2[j];
  r.onedPTI.assign(r.K, 1.0);
  r.rowRatio.assign(k1, 1.0);
  r.colRatio.assign(k2, 1.0);
  return r;
}

// The table of a model container (counts and premating frequencies in their
// slots) as CheckedRun above.
inline DalvexRun CheckedRun(const fargs_parammodel& table) {
  return CheckedRun(static_cast<int>(table[kP1].size()), static_cast<int>(table[kP2].size()),
                    table[kCellcounts], table[kP1], table[kP2]);
}

// `checked` with its model set opened and "M0" added, as the model families
// find it.
inline DalvexRun OpenedModelSet(DalvexRun checked) {
  EXPECT_TRUE(ModelSetup(checked));
  ModelM0(checked);
  return checked;
}

inline DalvexRun OpenedModelSet(int k1, int k2, const std::vector<double>& counts,
                                const std::vector<double>& p1, const std::vector<double>& p2) {
  return OpenedModelSet(CheckedRun(k1, k2, counts, p1, p2));
}

// Model selection and multi-model inference on a closed model set, in the
// order of the run: overdispersion, criteria, weights, ranked lists, averages
// and unconditional errors.
inline void SelectAndAverage(DalvexRun& r) {
  OverdispersionEstimate(r);
  InformationCriteria(r);
  ModelWeights(r);
  RankedModelLists(r);
  ModelAveraging(r);
  UnconditionalErrors(r);
}

// The number of the model called `name` in the run's model set; a test
// failure, and 0, when there is none.
inline int ModelIndex(const DalvexRun& r, const std::string& name) {
  const std::vector<std::string>& names = r.modelset.modelnames;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  ADD_FAILURE() << "no model \"" << name << "\"";
  return 0;
}

// The file names of the reports that each kind of run writes, for the data
// name `dataName` (the data file's name without its folder), in the order in
// which the run opens them (writes their headers). Each list names every
// report of its kind of run once, and no list takes its names from another:
// a report that several kinds of run write is named in the list of each. The
// tests count and name a run's reports from these lists alone, so a new
// report goes into the list of every kind of run that writes it, at the place
// where the run opens it.

// A table with premating counts (formats 0 and 2): discrete tests,
// multi-model, models explained, best fit. The names of the multi-model and
// best-fit reports begin with the -ic text, and the best fit's has "_norm"
// after the data name under -normalize. Under -accum the run writes
// AccumulationReports instead.
inline std::vector<std::string> ModelRunReports(const std::string& dataName,
                                                const std::string& IC = "AICc",
                                                bool normalize = false) {
  return {"Discrete_Tests_Kov_" + dataName + ".out", IC + "_MultiModel_Kov_" + dataName + ".out",
          "Models_Explained_Kov_" + dataName + ".out",
          IC + "_BestFitModel_Kov_" + dataName + (normalize ? "_norm" : "") + ".out"};
}

// Accumulate mode (-accum 1) on a table with premating counts: the
// accumulation table `table`, "MP_" + name + "_pti.xls" ("_pti" only under
// -ptipar 1), where name is the data file's name or -output up to its last "_"
// (ReportEmission; ReportEmission.AccumulationLineNameAndLabel holds the rule).
// A report of this run named after the data takes `dataName`.
inline std::vector<std::string> AccumulationReports([[maybe_unused]] const std::string& dataName,
                                                    const std::string& table) {
  return {table};
}

// A table without premating counts (formats 1 and 3): the discrete-tests
// report alone. `ext` is the reports' extension, ".xls" under -accum.
inline std::vector<std::string> DiscreteTestsReports(const std::string& dataName,
                                                     const std::string& ext = ".out") {
  return {"Discrete_Tests_Kov_" + dataName + ext};
}

// Trait values (formats 4 and 5) that no test finds significant: the run ends
// after the quantitative-tests report.
inline std::vector<std::string> ContinuousEndReports(const std::string& dataName,
                                                     const std::string& ext = ".out") {
  return {"Quantitative_tests_KovFile_" + dataName + ext};
}

// Trait values that the continuous branch converts into classes: quantitative
// tests, class intervals, and then `discrete`, the reports of the discrete run
// that the run goes on as: ModelRunReports for format 4 (AccumulationReports
// under -accum), DiscreteTestsReports for format 5.
inline std::vector<std::string> ContinuousReports(const std::string& dataName,
                                                  const std::vector<std::string>& discrete,
                                                  const std::string& ext = ".out") {
  std::vector<std::string> reports = {"Quantitative_tests_KovFile_" + dataName + ext,
                                      "Class_Intervals_KovFile_" + dataName + ext};
  reports.insert(reports.end(), discrete.begin(), discrete.end());
  return reports;
}

}  // namespace kvx_test

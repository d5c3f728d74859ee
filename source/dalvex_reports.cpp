// The last phases of a run: the discrete-tests report of a table without
// premating counts, the verbose multi-model summary on the console, the
// naming and writing of the model-based reports (or, in accumulate mode, the
// run's line of the accumulation table), and the closing message with the exit
// status (1 when a result file could not be written).
#include <iomanip>
#include <ios>
#include <iostream>
#include <string>

#include "Dalvex.h"
#include "reports.h"
#include "text.h"

namespace {

const char* const kNoSignificantBanner =
    "************************\nNO SIGNIFICANT test\n************************\n";

// The accumulation label: the part of `inputfile` after its last "_" (from
// the start when it has none) and before the first "." of the whole name; to
// the end when there is no "." or that "." lies before the start.
std::string AccumulationLabel(const std::string& inputfile) {
  const std::size_t underscore = inputfile.rfind('_');
  const std::size_t start = underscore == std::string::npos ? 0 : underscore + 1;
  const std::size_t dot = inputfile.find('.');
  if (dot == std::string::npos || dot < start) return inputfile.substr(start);
  return inputfile.substr(start, dot - start);
}

void PrintRanking(const DalvexRun& r, const char* title, const std::vector<estim_m>& list) {
  std::cout << title << "____\n";
  std::cout << "Model     \tWeight";
  for (int i = 0; i < r.k1; ++i)
    for (int j = 0; j < r.k2; ++j) std::cout << "\tM" << i << j;
  std::cout << "\n____________________";
  for (int c = 0; c < r.K; ++c) std::cout << "________";
  std::cout << "\n\n";
  for (const estim_m& e : list) {
    std::cout << r.modelset.modelnames[e.index] << "\t" << e.weight;
    for (const double x : e.values) {
      std::cout << '\t';
      PutDouble(std::cout, x);
    }
    std::cout << "\n\n";
  }
}

}  // namespace

void DiscreteReportNoModels(DalvexRun& r) {
  WriteReport(r, Report::kDiscreteTests, "", r.observedmatings, [&r](const std::string& path) {
    return writeDiscreteTestst(path, r.SL, r.chitests, r.k1, r.k2, r.pval, r.format);
  });
  r.bestModel.bestindex = 0;
  r.modelset.totnummodels = 0;
}

void MultiModelConsoleSummary(DalvexRun& r) {
  if (!r.verbose || r.modelset.totnummodels <= 0) return;
  const ModelSet& ms = r.modelset;
  std::cout << "\n****************************\n"
            << "\nMULTI-MODEL INFERENCE\n"
            << "\n****************************\n"
            << "\nSet of analyzed models\n\n"
            << "Name      \tL\t\tParameters\n"
            << "____________________________________________\n";
  // Fixed notation with 2 decimals from here to the end of the run.
  std::cout << std::fixed << std::setprecision(2);
  for (std::size_t m = 0; m < ms.modelnames.size(); ++m) {
    std::cout << ms.modelnames[m] << '\t';
    PutDouble(std::cout, ms.likelihoods[m]);
    for (const double x : ms.param_estim[m]) {
      std::cout << '\t';
      PutDouble(std::cout, x);
    }
    std::cout << "\n";
  }
  std::cout << "\n********************************************************\n"
            << "\nSubSet of selected models under each information index\n"
            << "\n********************************************************\n";
  PrintRanking(r, "\nAICc:\n", r.estimA);
  PrintRanking(r, "\nKICc:\n", r.estimK);
  PrintRanking(r, "\nBIC:\n", r.estimB);
}

void ReportEmission(DalvexRun& r) {
  if (r.modelset.totnummodels <= 0) return;
  const ModelSet& ms = r.modelset;
  r.extratext = r.totalTestSignificant ? "" : kNoSignificantBanner;

  if (r.accum) {
    r.accumLabel = AccumulationLabel(r.inputfile);
    const std::size_t underscore = r.accumName.rfind('_');
    std::string name =
        "MP_" + (underscore == std::string::npos ? r.accumName : r.accumName.substr(0, underscore));
    if (r.pti_parameterized) name += "_pti";
    r.accumName = r.resultsDir + name + r.reportExt;
    // The table grows by appending: a failed append is reported, nothing more.
    const WriteOutcome line = writeInferences(r.accumName, r.accumLabel, r.avgA, r.avgK, r.avgB);
    if (!line.ok()) ReportLostResult(r, r.accumName, line);
    return;
  }

  // Every header is written before any section.
  PendingReport tests(r, Report::kDiscreteTests, r.extratext, r.observedmatings);
  PendingReport multi(r, Report::kMultiModel, r.extratext, r.observedmatings);
  PendingReport explained(r, Report::kModelsExplained, r.extratext, r.observedmatings);
  PendingReport best(r, Report::kBestFit, r.extratext, r.observedmatings);

  tests.Finish([&r](const std::string& path) {
    return writeDiscreteTestst(path, r.SL, r.chitests, r.k1, r.k2, r.pval, r.format);
  });
  const double bestindex = r.bestModel.bestindex;
  explained.Finish([&](const std::string& path) {
    return writeModelSet(path, r.dataName, ms.modelnames, r.v, bestindex, r.bestModel.bestnumparams,
                         r.K, ms.modeldescription, ms.param_estim, ms.likelihoods);
  });

  const bool normalized = r.normalize;
  const std::vector<estim_m>& LA = normalized ? r.estimA : r.estimAu;
  const std::vector<estim_m>& LK = normalized ? r.estimK : r.estimKu;
  const std::vector<estim_m>& LB = normalized ? r.estimB : r.estimBu;
  multi.Finish([&](const std::string& path) {
    return writeModelInfer(path, r.IC, r.k1, r.k2, r.qe, ms.modelnames, LA, LK, LB, r.meanA,
                           r.meanK, r.meanB, r.seA, r.seK, r.seB, normalized ? r.avgAn : r.avgA,
                           normalized ? r.avgKn : r.avgK, normalized ? r.avgBn : r.avgB, normalized,
                           true, r.SLmodel);
  });
  // A criterion other than A, K or B is refused here, after the other reports
  // are complete: the best-fit report keeps its header, and the error ends
  // the run.
  best.Finish([&](const std::string& path) {
    return writeBestFit(path, r.IC, r.k1, r.k2, r.qe, ms.modelnames, r.v, bestindex,
                        r.bestModel.bestnumparams, LA, LK, LB, normalized, true, ms.variances);
  });
}

int AnalysisEnd(DalvexRun& r) {
  const int status = EndStatus(r);
  r = DalvexRun{};  // releases every list and table of the run
  std::cout << "\nEnd of Dalvex analysis\n";
  return status;
}

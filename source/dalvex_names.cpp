// The results folder and the names derived from the input file name: the data
// name that every report name and report header carries, the name of every
// report, and the first form of the accumulation table's name (finished when
// the reports are emitted).
#include <stdexcept>
#include <string>

#include "Dalvex.h"
#include "kvx_assert.h"
#include "resultfile.h"
#include "text.h"

namespace {

// The results folder, one level in the working directory.
const std::string kResultsFolder = "Dlv_Results";

}  // namespace

void ResultNames(DalvexRun& r) {
  // Made when missing. A folder in which no report could be written ends the
  // run here, before the analysis, rather than after it with every result lost.
  const WriteOutcome folder = MakeWritableFolder(kResultsFolder);
  if (!folder.ok())
    throw std::invalid_argument("\nKvx error: the results folder " + kResultsFolder +
                                " cannot be created or written to: " + folder.error + "\n");
  r.resultsDir = kResultsFolder + "/";

  r.accumName = r.inputfile;
  trim_left(r.outputfile, kBlankChars);

  // The file's own name is what follows the last "/" or "\". Both the stem and
  // the extension are taken from it alone, so that a dot in a folder name
  // (d.v2/pop) never brings a folder separator into the data name.
  const std::size_t slash = r.inputfile.find_last_of("/\\");
  const bool has_folder = slash != std::string::npos;
  const std::string own_name = has_folder ? r.inputfile.substr(slash + 1) : r.inputfile;
  r.stem = own_name.substr(0, own_name.find('.'));
  const std::size_t last_dot = own_name.rfind('.');
  r.inputext = last_dot == std::string::npos ? std::string() : own_name.substr(last_dot);

  if (r.accum) {
    if (!r.outputfile.empty()) {
      r.accumName = r.outputfile;
    } else if (has_folder) {
      r.accumName = r.stem + r.inputext;
      if (r.normalize) r.accumName += "_norm";
    }
  }

  r.dataName = r.stem + r.inputext;
}

std::string ReportPath(const DalvexRun& r, Report report) {
  const auto named = [&r](const std::string& prefix, const char* tail = "") {
    return r.resultsDir + prefix + r.dataName + tail + r.reportExt;
  };
  switch (report) {
    case Report::kQuantitativeTests:
      return named("Quantitative_tests_KovFile_");
    case Report::kClassIntervals:
      return named("Class_Intervals_KovFile_");
    case Report::kDiscreteTests:
      return named("Discrete_Tests_Kov_");
    case Report::kModelsExplained:
      return named("Models_Explained_Kov_");
    case Report::kMultiModel:
      return named(r.IC + "_MultiModel_Kov_");
    case Report::kBestFit:
      return named(r.IC + "_BestFitModel_Kov_", r.normalize ? "_norm" : "");
  }
  // Every report has its case above (-Wswitch names a missing one).
  KVX_ASSERT(false);
  return {};
}

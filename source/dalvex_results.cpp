// The run's side of its result files: every report written in the same steps
// (a ResultFile, the header, the section, the rename), one message per lost
// file, naming it and the reason, and an exit status of 1 at the end of a run
// that lost one.
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "Dalvex.h"
#include "kvx_assert.h"
#include "reports.h"
#include "resultfile.h"

namespace {

// Finishes `file` with the outcome of its writers (ResultFile::Finish: the
// complete file replaces the earlier one, a failed one is dropped) and
// reports it when it was lost.
void FinishResult(DalvexRun& r, ResultFile& file, const WriteOutcome& written) {
  const WriteOutcome outcome = file.Finish(written);
  if (!outcome.ok()) ReportLostResult(r, file.path(), outcome);
}

}  // namespace

void ReportLostResult(DalvexRun& r, const std::string& path, const WriteOutcome& outcome) {
  const std::string& named = outcome.failed_path.empty() ? path : outcome.failed_path;
  std::cout << "\nKvx error: the result file " << named
            << " could not be written: " << outcome.error << "\n";
  r.resultLost = true;
}

PendingReport::PendingReport(DalvexRun& r, Report report, const std::string& extratext,
                             double matings)
    : r_(r), file_(std::make_unique<ResultFile>(ReportPath(r, report))) {
  header_ =
      writeProgramHeader(file_->write_path(), "Kovrin", r.version, extratext, r.dataName, matings);
}

PendingReport::~PendingReport() = default;

void PendingReport::Finish(const ReportSection& section) {
  // A second call would write under the temporary name that the first one
  // renamed away, leave that file behind and report success.
  KVX_ASSERT(!finished_);
  finished_ = true;
  WriteOutcome written;
  try {
    written = section(file_->write_path());
  } catch (const std::invalid_argument&) {
    FinishResult(r_, *file_, header_);
    throw;
  }
  FinishResult(r_, *file_, FirstFailure(header_, written));
}

void WriteReport(DalvexRun& r, Report report, const std::string& extratext, double matings,
                 const ReportSection& section) {
  PendingReport(r, report, extratext, matings).Finish(section);
}

int EndStatus(const DalvexRun& r) { return r.resultLost ? 1 : 0; }

// The run's side of result files that cannot be written: one message per lost
// file, naming it and the reason, and an exit status of 1 at the end of a run
// that lost one.
#include <iostream>
#include <string>

#include "Dalvex.h"

void ReportLostResult(DalvexRun& r, const std::string& path, const WriteOutcome& outcome) {
  const std::string& named = outcome.failed_path.empty() ? path : outcome.failed_path;
  std::cout << "\nKvx error: the result file " << named
            << " could not be written: " << outcome.error << "\n";
  r.resultLost = true;
}

void FinishResult(DalvexRun& r, ResultFile& file, const WriteOutcome& written) {
  const WriteOutcome outcome = file.Finish(written);
  if (!outcome.ok()) ReportLostResult(r, file.path(), outcome);
}

int EndStatus(const DalvexRun& r) { return r.resultLost ? 1 : 0; }

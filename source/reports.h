// The report writers: the common header of every report file, the sections of
// the discrete-tests, quantitative-tests, models-explained, multi-model and
// best-fit reports, and the one-line entry of the accumulation table.
//
// Every writer opens its file, writes and closes it within one call, starting
// from a fresh stream in the default number format (six significant digits);
// a switch to fixed notation lasts to the end of that call only. Every writer
// returns whether its file was opened, written and closed without error, with
// the system's error text when it was not (a missing results folder, a full
// disk); it prints nothing and never throws for a file problem, so that the
// caller decides what a lost result means. A report's writers are given the
// write path of its ResultFile (resultfile.h), which puts the report in place
// once it is complete. The writers do not check their
// data; sizes that the caller must keep are guarded with KVX_ASSERT.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kvx_assert.h"
#include "records.h"
#include "write_outcome.h"

// The criterion that the -ic text chooses by its first character: 'A'
// (AICc), 'K' (KICc) or 'B' (BIC), compared exactly; 0 for any other
// character and for an empty text. Every per-criterion report takes its
// criterion so.
char criterionLetter(const std::string& IC);

// The item of criterion `letter` ('A', 'K' or 'B', as criterionLetter gives
// it) among the three items of AICc, KICc and BIC, such as the ranked lists
// estimA, estimK, estimB or their averages. REQUIRES (KVX_ASSERT): a letter
// other than 0.
template <typename T>
const T& chooseList(char letter, const T& a, const T& k, const T& b) {
  KVX_ASSERT(letter == 'A' || letter == 'K' || letter == 'B');
  return letter == 'A' ? a : (letter == 'K' ? k : b);
}

// Creates or empties the file at `path` and writes the report header: the
// local time stamp, an empty line, the program name and version between runs
// of hyphens, the credit and web-address lines, `extratext` (only when not
// empty, followed by a line end), "File name: " + `dataName` and
// "Observed matings: " + `observedmatings` in the default format.
WriteOutcome writeProgramHeader(const std::string& path, const std::string& progname,
                                const std::string& version, const std::string& extratext,
                                const std::string& dataName, const double& observedmatings);

// Test seam of writeProgramHeader: the same header with `timestamp` written in
// place of the local time stamp. `timestamp` is the whole first line, its line
// end included (as std::ctime gives it: 24 characters and "\n").
WriteOutcome writeProgramHeaderAt(const std::string& path, const std::string& progname,
                                  const std::string& version, const std::string& extratext,
                                  const std::string& dataName, const double& observedmatings,
                                  const std::string& timestamp);

// The local time in the form of std::ctime ("Mon Dec 14 13:46:01 2026\n");
// a bare "\n" when the clock cannot be read.
std::string LocalTimeStamp();

// Appends the discrete-tests section. `chitests` holds the pairs (statistic,
// chi-square P value) of Jpti, Jpsi, Jpss, Jps1 and Jps2, `pval` the resampling
// P values in the same order (2.0 where a test was not run). A `format` of 0, 2
// or 15 gives the full layout (KVX_ASSERT: five pairs and five P values);
// every other format the layout of the Jpsi test alone (KVX_ASSERT: at least
// two of each).
WriteOutcome writeDiscreteTestst(const std::string& path, const double& SL,
                                 const std::vector<std::pair<double, double>>& chitests,
                                 const int& k1, const int& k2, const std::vector<double>& pval,
                                 const int& format);

// Appends the quantitative-tests section of continuous data. Each pair is
// (value, P value); pairs that were not computed hold (-99, -99) and are
// printed as they are. The female and male blocks are written only for
// `format` 4 (population trait values given).
WriteOutcome writeQTests(const std::string& path, const double& SL,
                         const std::pair<double, double>& Rho,
                         const std::pair<double, double>& QJpsi,
                         const std::pair<double, double>& QJps1,
                         const std::pair<double, double>& QJps2,
                         const std::pair<double, double>& tQJps1,
                         const std::pair<double, double>& tQJps2, const int& format);

// Appends one line to the accumulation table at `path` (created when
// missing): the path, `accumLabel`, then the three averages with 4 decimals,
// each value followed by a tab and an empty field between the groups. The
// line is appended whole or not at all (AppendWholeText), also while other
// runs append to the same table.
WriteOutcome writeInferences(const std::string& path, const std::string& accumLabel,
                             const std::vector<double>& avgA, const std::vector<double>& avgK,
                             const std::vector<double>& avgB);

// Appends the models-explained section: the fixed explanation of the model
// types and parameter notation, one block per model (name, description,
// log-likelihood and estimates with 2 decimals) and the overdispersion
// paragraph naming the model at position `bestindex`.
// KVX_ASSERT: the four lists have equal, non-zero sizes and `bestindex` is a
// valid position.
WriteOutcome writeModelSet(const std::string& path, const std::string& dataName,
                           const std::vector<std::string>& modelnames, const double& v,
                           const double& bestindex, const int& bestnumparams, const int& K,
                           const std::vector<ModelDescription>& modeldescription,
                           const std::vector<std::vector<double>>& param_estim,
                           const std::vector<double>& likelihoods);

// Writes the best-fit section for the criterion named by the first character
// of `IC` ('A' AICc, 'K' KICc, 'B' BIC, compared exactly): the best model of
// that criterion's list, its k1 x k2 table, its average propensity under `qe`,
// the standard errors (square roots of its `variances`) and the overdispersion
// paragraph naming the model at position `bestindex`, trimmed of trailing
// blanks. Does nothing when `modelnames` is empty (and returns success). The
// file is opened for appending when `append`, else emptied.
// Throws std::invalid_argument("\nKvx error: Bad Information Criterion in
// writeBestFit function\n") for any other first character (an empty `IC`
// included), after the file was opened and before anything is written to it;
// the criterion is checked also when the file could not be opened.
// KVX_ASSERT: the chosen list is not empty, its indices and `bestindex` are
// valid model positions, and values, `qe` and variances cover k1 x k2 cells.
WriteOutcome writeBestFit(const std::string& path, const std::string& IC, const int& k1,
                          const int& k2, const std::vector<std::vector<double>>& qe,
                          const std::vector<std::string>& modelnames, const double& v,
                          const double& bestindex, const int& bestnumparams,
                          const std::vector<estim_m>& estimA, const std::vector<estim_m>& estimK,
                          const std::vector<estim_m>& estimB, bool normalize, bool append,
                          const std::vector<CellValues>& variances);

// Writes the multi-model section for the criterion named by the first
// character of `IC` (as writeBestFit): the averaged propensities and their
// mean M under `qe`, the unconditional standard errors (both divided by M when
// `normalize`), and every model of the criterion's list that passes its
// listing test (AICc weight > `SLmodel`, KICc weight >= `SLmodel`, BIC every
// model) with its table and the mean at its list position. Any other first
// character leaves the title block alone. The file is opened for appending
// when `append`, else emptied. Never throws.
// KVX_ASSERT: averages and standard errors cover k1 x k2 cells, the means
// cover the list, and the listed entries' indices are valid model positions.
WriteOutcome writeModelInfer(const std::string& path, const std::string& IC, const int& k1,
                             const int& k2, const std::vector<std::vector<double>>& qe,
                             const std::vector<std::string>& modelnames,
                             const std::vector<estim_m>& estimA, const std::vector<estim_m>& estimK,
                             const std::vector<estim_m>& estimB, const std::vector<double>& meanA,
                             const std::vector<double>& meanK, const std::vector<double>& meanB,
                             const std::vector<double>& seA, const std::vector<double>& seK,
                             const std::vector<double>& seB, const std::vector<double>& avgA,
                             const std::vector<double>& avgK, const std::vector<double>& avgB,
                             bool normalize, bool append, const double& SLmodel);

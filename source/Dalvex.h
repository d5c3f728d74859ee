// The analysis engine Kovrin_v1.0: the state of one run and its phases.
//
// dalvex_main runs the phases in a fixed order on one DalvexRun, which owns
// everything the run computes: the settings, the mating table, the
// frequencies, the test results, the model set and the model-selection and
// multi-model results. Each phase is a named function on that record, so that
// tests can run a phase alone on a record they prepared. A phase that runs
// only under a setting (a model-family switch, -verbose, -user, a continuous
// format) checks that setting itself and does nothing without it.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "matingtable.h"
#include "process_state.h"
#include "records.h"
#include "write_outcome.h"

class ResultFile;

// The three cell extremes of the filled mating table (cell numbers, -1 when
// not found).
struct CellExtremes {
  int maxhomocell = -1;
  int maxheterocell = -1;
  int minheterocell = -1;
};

struct DalvexRun {
  // ---- Settings (SettingsDefaults, ParseArgs) ----
  std::string path;  // -path: the folder prefix of the data and user-model files
  std::string inputfile = "Kovrin.txt";
  std::string userfile;
  std::string outputfile;   // -output: the accumulation table's name under -accum
  std::string IC = "AICc";  // -ic: the best-fit criterion (by its first letter A, K or B)
  bool csvinput = false;    // -q: the default data file is Kovrin.csv (ModelFamilyFlags)
  double zeros = 1e-06;     // -zeros: an empty cell's count, and the empty-class ratio
  int numiter = 10000;      // -numiter: resampled tables per test (0 under -accum)
  double SL = 0.05;         // -sl: the significance level of the tests
  double SLmodel = 0.05;    // -slmodel: others are averaged in when the best weight < 1 - SLmodel
  bool onlysi = false;      // -onlysi: Jpsi is the only statistic tested
  bool rdistrib = false;    // -rdistrib: the resampled distributions go to RandDistrib.txt
  bool pti_parameterized = true;  // -ptipar: cells are ranked by onedPTI, else by their counts
  bool accum = false;  // -accum: one line of averages in the accumulation table, no reports
  // The model families' switches (kFamilySwitches below lists them).
  bool models_choice = true;      // the mate-choice family, C-
  bool models_bias = true;        // choice with bias, B-
  bool models_femcompet = true;   // female sexual selection, Sfem-; with the next also S2-
  bool models_malecompet = true;  // male sexual selection, Smale-
  bool models_seppar = true;      // choice with female or male selection, SfemC- and SmaleC-
  bool models_double = false;     // the double-effect family, D-
  bool models_all = false;        // -models_all: every family on (ModelFamilyFlags)
  bool models_none = false;       // -models_none: every family off, before -models_all
  bool normalize = false;         // -normalize: the reports show the mean-normalised lists
  bool force = false;             // -force: small samples and low premating frequencies pass
  bool fixseed = false;           // -fixseed: the resampling seed is 77777, not the clock's
  bool verbose = false;
  bool allDefault = false;  // set by ModelFamilyFlags
  int format = 0;  // the data file's format (ReadInput); 4 and 5 become 0 and 1 once classed
  std::string reportExt = ".out";  // the reports' extension: ".xls" under -accum (AccumulateMode)
  std::string version = "1.0";     // the version in every report header

  // ---- ReadInput, ResultNames ----
  tmatingtable table;      // as read; empty cells filled by ZeroCells, classed for formats 4 and 5
  std::string resultsDir;  // "Dlv_Results/", the folder of every report
  std::string stem;        // the data file's own name up to its first dot
  std::string inputext;    // the data file's extension, from its last dot
  std::string dataName;    // stem + inputext: the name in every report name and header
  std::string accumName;   // the accumulation table: its name here, its path in ReportEmission

  // ---- ContinuousBranch ----
  // Each a (statistic, P value) pair, -99 where not computed; the sexual-selection
  // tests compare the mated with the population (format 4 only).
  std::pair<double, double> Rho{-99.0, -99.0};     // r, the correlation of the partners' values
  std::pair<double, double> QJpsi{-99.0, -99.0};   // r^2 / (1 - r^2), the assortative information
  std::pair<double, double> QJps1{-99.0, -99.0};   // J, female: divergence of the two normals
  std::pair<double, double> QJps2{-99.0, -99.0};   // J, male
  std::pair<double, double> tQJps1{-99.0, -99.0};  // d^2 / var, female: t test of the means
  std::pair<double, double> tQJps2{-99.0, -99.0};  // d^2 / var, male
  std::vector<std::pair<double, double>> classes;  // (lower, upper) of each class (MakeClasses)

  // ---- Table checks and frequencies ----
  int k1 = 0;                    // female classes (rows), SampleSizeCheck
  int k2 = 0;                    // male classes (columns)
  int K = 0;                     // cells, k1 * k2
  double observedmatings = 0.0;  // the sum of the counts as read (SampleSizeCheck)
  std::vector<double> p1;   // female premating counts; frequencies after PopulationFrequencyCheck
  std::vector<double> p2;   // male premating counts, then frequencies
  double samplesize = 0.0;  // the sum of the counts once empty cells are filled
  std::vector<std::vector<double>> pmat;  // mating frequencies n_ij / samplesize
  std::vector<std::vector<double>> qe;    // random-mating expectation p1_i p2_j
  std::vector<double> rowRatio;  // a female class's share of the matings over p1 (EmptyRowsColumns)
  std::vector<double> colRatio;  // a male class's share of the matings over p2
  std::vector<double> pmat1;     // the female marginals of pmat, its row sums (Marginals)
  std::vector<double> pmat2;     // the male marginals of pmat, its column sums

  // ---- Information statistics and tests ----
  std::vector<std::vector<double>> pt;  // products of the marginals pmat1_i pmat2_j (JStatistics)
  std::vector<double> onedPTI;          // pmat / qe per cell, row-major (the counts with -ptipar 0)
  double Jpti = 0.0;                    // total: pmat against qe (JStatistics)
  double Jpsi = 0.0;                    // sexual isolation: pmat against pt
  double Jpss = 0.0;                    // sexual selection: pt against qe, Jps1 + Jps2
  double Jps1 = 0.0;                    // female sexual selection: pmat1 against p1
  double Jps2 = 0.0;                    // male sexual selection: pmat2 against p2
  bool totalTestSignificant = false;    // Jpti's chi-square P < 0.1: the partial tests ran
  std::vector<std::pair<double, double>> chitests;  // (J, chi-square P) for Jpti ... Jps2
  std::vector<double> pval;        // resampling P values of Jpti ... Jps2, 2 where not drawn
  std::vector<double> critvalues;  // resampling critical values of Jpti, Jpsi, Jps1, Jps2

  // ---- Model set ----
  ModelSet modelset;
  BestModel bestModel;
  fargs_parammodel params;  // the container of every model routine (ModelSetup to ModelSetCheck)
  int H = 0;                // min(k1, k2): homotype cells and lines of a pattern (ModelSetup)
  double ftol = 0.0;        // the simplex's tolerance, machine epsilon
  double totmatings = 0.0;  // the sum of the filled counts, which every variance takes
  double N3 = 0.0;          // totmatings cubed
  CellExtremes cellExtremes;
  int maxPTIcell = -1;   // the first cell with the largest onedPTI
  int minPTIcell = -1;   // the first cell with the smallest onedPTI
  int maxfemclass = 0;   // the first female class with the largest rowRatio
  int reffemclass = 0;   // the reference female class of the sexual-selection families
  int maxmaleclass = 0;  // the first male class with the largest colRatio
  int refmaleclass = 0;  // the reference male class

  // ---- User models ----
  int nummodels = 0;      // the models of the user-model file (UserModels)
  std::vector<int> npar;  // each one's parameter count, 0 for one skipped as M0

  // ---- Overdispersion, information criteria, weights ----
  double v = 1.0;              // the overdispersion factor, 1 when at most 1.25
  int odparam = 0;             // the extra parameter c: 1 when v was estimated
  std::vector<double> m2logL;  // -2 log-likelihood per model (OverdispersionEstimate)
  std::vector<double> AICc;    // per model, +infinity where undefined (InformationCriteria)
  std::vector<double> KICc;
  std::vector<double> BIC;
  int bestAindx = 0;        // the model of the lowest AICc
  int bestKindx = 0;        // of the lowest KICc
  int bestBindx = 0;        // of the lowest BIC
  std::vector<weights> lA;  // models by descending AICc weight (ModelWeights)
  std::vector<weights> lK;  // by KICc weight
  std::vector<weights> lB;  // by BIC weight

  // ---- Multi-model inference ----
  std::vector<double> odqe;  // p1_i p2_j row-major, the weights of a mean propensity
  // The lists lA, lK, lB with each model's propensities (RankedModelLists):
  // divided by its mean propensity (estimA) or only by its reference value (estimAu).
  std::vector<estim_m> estimA, estimK, estimB;
  std::vector<estim_m> estimAu, estimKu, estimBu;
  std::vector<double> meanA, meanK, meanB;  // the mean propensity of each model, in list order
  std::vector<double> avgA, avgK, avgB;     // model-averaged propensities (ModelAveraging)
  std::vector<double> avgAn, avgKn, avgBn;  // the same of the mean-normalised values
  std::vector<double> seA, seK, seB;        // unconditional standard errors (UnconditionalErrors)

  // ---- Reports ----
  std::string extratext;    // below every report header: the no-significance banner, or empty
  std::string accumLabel;   // the row label of the accumulation table (ReportEmission)
  bool resultLost = false;  // a result file could not be written: the run ends with status 1
};

// What the tests of continuous trait values found significant
// (ContinuousBranch).
struct TraitTestOutcome {
  bool female_selection = false;  // QJps1 or tQJps1 (format 4 only)
  bool male_selection = false;    // QJps2 or tQJps2 (format 4 only)
  bool assortative = false;       // QJpsi or Rho
};

// Whether the trait tests found assortative mating and sexual selection both:
// the rule of the families whose models join the two effects.
constexpr bool AssortativeWithSelection(const TraitTestOutcome& t) {
  return t.assortative && (t.female_selection || t.male_selection);
}

// A model family's switch, and the setting that ContinuousBranch gives it from
// the trait tests when the user left every switch at its default. Both are
// needed: the constructor takes no default, and a null for either does not
// compile (a check of the pointers in a static_assert is not a constant
// expression for GCC under -fsanitize=null).
struct FamilySwitch {
  constexpr FamilySwitch(bool DalvexRun::*family, bool (*rule)(const TraitTestOutcome& found))
      : on(family), continuous(rule) {}
  FamilySwitch(bool DalvexRun::*, std::nullptr_t) = delete;
  FamilySwitch(std::nullptr_t, bool (*)(const TraitTestOutcome&)) = delete;

  bool DalvexRun::*on;
  bool (*continuous)(const TraitTestOutcome& found);
};

// Every model family's switch: the one list behind "every family".
// ModelFamilyFlags sets them all under -models_none and then -models_all, and
// allDefault holds while each one that is on by default is still on.
// Under allDefault, ContinuousBranch turns each off before the trait tests
// and then sets each by its rule.
inline constexpr FamilySwitch kFamilySwitches[] = {
    {&DalvexRun::models_choice, [](const TraitTestOutcome& t) { return t.assortative; }},
    {&DalvexRun::models_bias, [](const TraitTestOutcome& t) { return t.assortative; }},
    {&DalvexRun::models_femcompet, [](const TraitTestOutcome& t) { return t.female_selection; }},
    {&DalvexRun::models_malecompet, [](const TraitTestOutcome& t) { return t.male_selection; }},
    {&DalvexRun::models_seppar, AssortativeWithSelection},
    {&DalvexRun::models_double, AssortativeWithSelection},
};

// ---- Settings and command line ----

// The switches of ParseArgs: each entry is one option with its aliases, which
// sets one bool setting from its value (0 off, any other integer on), in the
// order in which ParseArgs tests them. A model family's switch is one of them,
// and the tests check each such option against kFamilySwitches.
inline constexpr std::initializer_list<const char*> kSwitchOptions[] = {
    {"-onlysi"},
    {"-ptipar"},
    {"-rdistrib"},
    {"-accum"},
    {"-models_isolation", "-models_choice", "-isolation", "-assortative"},
    {"-models_bias", "-bias"},
    {"-models_femcompetition", "-models_femcompet", "-femcompetition"},
    {"-models_malecompetition", "-models_malecompet", "-malecompetition"},
    {"-models_seppar", "-seppar"},
    {"-models_double", "-double"},
    {"-models_all", "-all"},
    {"-models_none", "-none"},
    {"-normalized", "-normalize"},
    {"-force"},
    {"-fixseed"},
    {"-verbose"},
};

// Reads the command line into the settings (only those named on it change).
// Throws std::invalid_argument with the whole message for an unknown argument
// or a value that fails its check; prints the echo lines of some options.
void ParseArgs(int argc, const char* const* argv, std::string& path, std::string& inputfile,
               std::string& userfile, std::string& outputfile, std::string& IC, bool& csvinput,
               double& zeros, int& numiter, double& SL, double& SLmodel, bool& onlysi,
               bool& rdistrib, bool& pti_parameterized, bool& accum, bool& models_choice,
               bool& models_bias, bool& models_femcompet, bool& models_malecompet,
               bool& models_seppar, bool& models_double, bool& models_all, bool& models_none,
               bool& normalize, bool& force, bool& fixseed, bool& verbose);

// The record starts afresh (the settings at the defaults above), then ParseArgs
// reads the command line into it.
void SettingsDefaults(DalvexRun& r, int argc, const char* const* argv);
void ModelFamilyFlags(DalvexRun& r);
void Banner(const DalvexRun& r);
void AccumulateMode(DalvexRun& r);

// ---- Input and result names ----
void ReadInput(DalvexRun& r);
void ResultNames(DalvexRun& r);

// ---- Continuous traits: returns false when the run ends early (EndStatus) ----
bool ContinuousBranch(DalvexRun& r);

// ---- Table checks and frequencies ----
void SampleSizeCheck(DalvexRun& r);
void PopulationFrequencyCheck(DalvexRun& r);
void ZeroCells(DalvexRun& r);
void MatingFrequencies(DalvexRun& r);
void EmptyRowsColumns(DalvexRun& r);
void Marginals(DalvexRun& r);

// ---- Information statistics, chi-square and resampling tests ----
void JStatistics(DalvexRun& r);
void ChiSquareTests(DalvexRun& r);
void TestSummary(DalvexRun& r);
void Seeding(DalvexRun& r);
void Randomization(DalvexRun& r);

// ---- Model set: returns false when the table has no premating counts ----
bool ModelSetup(DalvexRun& r);
void ModelM0(DalvexRun& r);
void ChoiceModels(DalvexRun& r);
void BiasModels(DalvexRun& r);
void FemaleSelectionModels(DalvexRun& r);
void FemaleCompetitionModels(DalvexRun& r);
void MaleSelectionModels(DalvexRun& r);
void MaleCompetitionModels(DalvexRun& r);
void TwoSexModels(DalvexRun& r);
void DoubleEffectModels(DalvexRun& r);
void UserModels(DalvexRun& r);
void SaturatedModel(DalvexRun& r);
void ModelCountCheck(DalvexRun& r);
void ModelSetCheck(DalvexRun& r);

// ---- Model selection and multi-model inference ----
void OverdispersionEstimate(DalvexRun& r);
void InformationCriteria(DalvexRun& r);
void ModelWeights(DalvexRun& r);
void RankedModelLists(DalvexRun& r);
void ModelAveraging(DalvexRun& r);
void UnconditionalErrors(DalvexRun& r);

// ---- Result files ----

// Prints "\nKvx error: the result file " + path + " could not be written: " +
// the system's error text + "\n" on standard output and remembers that the
// run lost a result. The outcome's failed_path, when it has one, is named
// instead of `path`.
void ReportLostResult(DalvexRun& r, const std::string& path, const WriteOutcome& outcome);

// The reports of a run, each named by ReportPath.
enum class Report {
  kQuantitativeTests,
  kClassIntervals,
  kDiscreteTests,
  kModelsExplained,
  kMultiModel,
  kBestFit,
};

// The path of `report`: resultsDir + its prefix + dataName + reportExt, the
// prefixes of the multi-model and best-fit reports beginning with the -ic
// text, and "_norm" before reportExt in the best-fit report's name under
// -normalize.
std::string ReportPath(const DalvexRun& r, Report report);

// Writes a section of one report on the report's write path (the ResultFile's)
// and returns the outcome.
using ReportSection = std::function<WriteOutcome(const std::string& path)>;

// One report in the writing, in two steps so that several reports can get
// their headers before any gets its section. The constructor opens the
// report's ResultFile and writes the header ("Kovrin", the run's version,
// `extratext`, dataName and `matings`); Finish writes the section, puts the
// complete report in place and reports a loss (ReportLostResult). A section
// that throws std::invalid_argument (it refuses its arguments before writing)
// leaves the report with its header in place, and the exception goes on. A
// report left unfinished is dropped.
class PendingReport {
 public:
  PendingReport(DalvexRun& r, Report report, const std::string& extratext, double matings);
  ~PendingReport();
  PendingReport(const PendingReport&) = delete;
  PendingReport& operator=(const PendingReport&) = delete;

  // Call it once (KVX_ASSERT): the first call has put the report in place.
  void Finish(const ReportSection& section);

 private:
  DalvexRun& r_;
  // Held by pointer so that the phases, which see this header, need not see
  // resultfile.h and what it includes.
  std::unique_ptr<ResultFile> file_;
  WriteOutcome header_;
  bool finished_ = false;
};

// Writes one whole report: its header and then `section` (PendingReport).
void WriteReport(DalvexRun& r, Report report, const std::string& extratext, double matings,
                 const ReportSection& section);

// The exit status of a run that reached its end: 0, or 1 when a result file
// could not be written.
int EndStatus(const DalvexRun& r);

// ---- Reports and the end of the run ----
void DiscreteReportNoModels(DalvexRun& r);
void MultiModelConsoleSummary(DalvexRun& r);
void ReportEmission(DalvexRun& r);
int AnalysisEnd(DalvexRun& r);

// ---- The end of a run that an exception stopped ----

// Exit statuses of a run stopped by an exception that is not a refusal,
// distinct from 1, from the fixed statuses of the fatal numerical errors and
// from that of an abort.
inline constexpr int kUnexpectedErrorStatus = 70;
inline constexpr int kOutOfMemoryStatus = 71;

// Runs `run` (the phases of one run, returning its exit status) and turns
// every exception that leaves it into a message and a status, so that none
// ends the process by an abort:
// - a refusal, a std::string or a C text: the text and a line end on
//   standard output; a std::invalid_argument: its text as it stands; status 1;
// - memory that ran out: ResamplingOutOfMemory, "Kvx error: memory ran out for
//   the statistics of " + numiter + " resamples (-numiter): ask for fewer", or
//   any other std::bad_alloc, "Kvx error: memory ran out before the analysis
//   was complete"; status kOutOfMemoryStatus;
// - anything else: "Kvx error: the analysis stopped on an unexpected error",
//   followed by ": " and the exception's what() when it has one; status
//   kUnexpectedErrorStatus.
// The texts of the last two kinds are printed between line ends and written
// to Dalvex_ERROR.log, as a fatal error's are. Whatever `run` holds has been
// released when the text is printed.
int RunGuarded(const std::function<int()>& run);

// The engine's entry point: runs every phase (RunGuarded) and returns the exit
// status.
int dalvex_main(int argc, const char* const* argv);

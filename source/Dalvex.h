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

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "matingtable.h"
#include "process_state.h"
#include "records.h"
#include "resultfile.h"

// The three cell extremes of the filled mating table (cell numbers, -1 when
// not found).
struct CellExtremes {
  int maxhomocell = -1;
  int maxheterocell = -1;
  int minheterocell = -1;
};

struct DalvexRun {
  // ---- Settings (SettingsDefaults, ParseArgs) ----
  std::string path;
  std::string inputfile = "Kovrin.txt";
  std::string userfile;
  std::string outputfile;
  std::string IC = "AICc";
  bool csvinput = false;
  double zeros = 1e-06;
  int numiter = 10000;
  double SL = 0.05;
  double SLmodel = 0.05;
  bool onlysi = false;
  bool rdistrib = false;
  bool pti_parameterized = true;
  bool accum = false;
  bool models_choice = true;
  bool models_bias = true;
  bool models_femcompet = true;
  bool models_malecompet = true;
  bool models_seppar = true;
  bool models_double = false;
  bool models_all = false;
  bool models_none = false;
  bool normalize = false;
  bool force = false;
  bool fixseed = false;
  bool verbose = false;
  bool allDefault = false;  // set by ModelFamilyFlags
  int format = 0;
  std::string reportExt = ".out";
  std::string version = "1.0";

  // ---- ReadInput, ResultNames ----
  tmatingtable table;
  std::string resultsDir;
  std::string stem;
  std::string inputext;
  std::string dataName;
  std::string accumName;

  // ---- ContinuousBranch ----
  std::pair<double, double> Rho{-99.0, -99.0};
  std::pair<double, double> QJpsi{-99.0, -99.0};
  std::pair<double, double> QJps1{-99.0, -99.0};
  std::pair<double, double> QJps2{-99.0, -99.0};
  std::pair<double, double> tQJps1{-99.0, -99.0};
  std::pair<double, double> tQJps2{-99.0, -99.0};
  std::vector<std::pair<double, double>> classes;

  // ---- Table checks and frequencies ----
  int k1 = 0;
  int k2 = 0;
  int K = 0;
  double observedmatings = 0.0;
  std::vector<double> p1;
  std::vector<double> p2;
  double samplesize = 0.0;
  std::vector<std::vector<double>> pmat;
  std::vector<std::vector<double>> qe;
  std::vector<double> rowRatio;
  std::vector<double> colRatio;
  std::vector<double> pmat1;
  std::vector<double> pmat2;

  // ---- Information statistics and tests ----
  std::vector<std::vector<double>> pt;
  std::vector<double> onedPTI;
  double Jpti = 0.0;
  double Jpsi = 0.0;
  double Jpss = 0.0;
  double Jps1 = 0.0;
  double Jps2 = 0.0;
  bool totalTestSignificant = false;
  std::vector<std::pair<double, double>> chitests;
  std::vector<double> pval;
  std::vector<double> critvalues;

  // ---- Model set ----
  ModelSet modelset;
  BestModel bestModel;
  fargs_parammodel params;
  int H = 0;
  double ftol = 0.0;
  double totmatings = 0.0;
  double N3 = 0.0;
  CellExtremes cellExtremes;
  int maxPTIcell = -1;
  int minPTIcell = -1;
  int maxfemclass = 0;
  int reffemclass = 0;
  int maxmaleclass = 0;
  int refmaleclass = 0;

  // ---- User models ----
  int nummodels = 0;
  std::vector<int> npar;

  // ---- Overdispersion, information criteria, weights ----
  double v = 1.0;
  int odparam = 0;  // the extra parameter c: 1 when v was estimated
  std::vector<double> m2logL;
  std::vector<double> AICc;
  std::vector<double> KICc;
  std::vector<double> BIC;
  int bestAindx = 0;
  int bestKindx = 0;
  int bestBindx = 0;
  std::vector<weights> lA;
  std::vector<weights> lK;
  std::vector<weights> lB;

  // ---- Multi-model inference ----
  std::vector<double> odqe;
  std::vector<estim_m> estimA, estimK, estimB;
  std::vector<estim_m> estimAu, estimKu, estimBu;
  std::vector<double> meanA, meanK, meanB;
  std::vector<double> avgA, avgK, avgB;
  std::vector<double> avgAn, avgKn, avgBn;
  std::vector<double> seA, seK, seB;

  // ---- Reports ----
  std::string extratext;
  std::string accumLabel;
  bool resultLost = false;  // a result file could not be written: the run ends with status 1
};

// ---- Settings and command line ----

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
  PendingReport(const PendingReport&) = delete;
  PendingReport& operator=(const PendingReport&) = delete;

  // Call it once.
  void Finish(const ReportSection& section);

 private:
  DalvexRun& r_;
  ResultFile file_;
  WriteOutcome header_;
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

// The engine's entry point: runs every phase and returns the exit status.
int dalvex_main(int argc, const char* const* argv);

// Tests of the last phases of a run: the discrete-tests report of a table
// without premating counts, the names and contents of the model-based
// reports, the accumulation line, the verbose multi-model summary and the
// closing message. Report contents are compared with the same report written
// by direct calls of the writers with the arguments that each report must
// get (the time stamp, the first line, is left out of the comparison).
#include <gtest/gtest.h>

#include <filesystem>
#include <ios>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "dalvex_modelset.h"
#include "reports.h"
#include "resultfile.h"
#include "run_test_util.h"
#include "test_util.h"

using kvx_test::ReadFile;
using kvx_test::StdoutOf;
using kvx_test::TempCwd;

namespace {

const std::string kBanner =
    "************************\nNO SIGNIFICANT test\n************************\n";

// A report without its time-stamp line.
std::string Body(const std::string& text) {
  const std::size_t eol = text.find('\n');
  return eol == std::string::npos ? std::string() : text.substr(eol + 1);
}

std::set<std::string> ResultFiles() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("Dlv_Results"))
    names.insert(entry.path().filename().string());
  return names;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Options {
  std::string input = "pop.txt";
  std::string output;
  std::string IC = "AICc";
  bool accum = false;
  bool normalize = false;
  bool pti = true;
  bool significant = true;
};

// The test results of a 2 x 3 table as the test phases leave them.
void SetTests(DalvexRun& r) {
  r.chitests = {{12.5, 0.03}, {3.25, 0.355}, {8.5, 0.075}, {1.5, 0.22}, {7.0, 0.03}};
  r.pval = {0.04, 0.36, 0.07, 0.2, 0.03};
  r.SL = 0.05;
}

// A run of a 2 x 3 table with premating counts taken from its settings
// through the model set, model selection and multi-model inference. Must run
// inside a TempCwd (the results folder is made in the working directory).
DalvexRun FittedRun(const Options& o) {
  DalvexRun r = kvx_test::CheckedRun(2, 3, {20, 8, 6, 10, 30, 12}, {0.4, 0.6}, {0.3, 0.3, 0.4});
  r.inputfile = o.input;
  r.outputfile = o.output;
  r.IC = o.IC;
  r.accum = o.accum;
  r.normalize = o.normalize;
  r.pti_parameterized = o.pti;
  r.totalTestSignificant = o.significant;
  AccumulateMode(r);
  ResultNames(r);
  SetTests(r);
  r = kvx_test::OpenedModelSet(std::move(r));
  auto add = [&r](const std::string& name, double logL, const std::vector<int>& cells, double a) {
    FittedModel m;
    m.name = name;
    m.description = name + " description\n";
    m.logL = logL;
    m.estimates = {a};
    m.propensities.assign(6, 1.0);
    m.variances.assign(6, 0.0);
    m.mask.assign(6, false);
    for (int c : cells) {
      m.propensities[c] = a;
      m.variances[c] = 0.02;
      m.mask[c] = true;
    }
    m.npar = 1;
    AddModel(r, std::move(m));
  };
  // M0 has logL -156.08 and the saturated model -140.89: C-1P is the best,
  // v = (292 - 281.78) / 4 = 2.55.
  add("C-1P", -146.0, {0, 4}, 2.1);
  add("Smale-1P", -150.0, {1, 4}, 0.7);
  add("SfemC-HPc ", -146.5, {3, 4, 5}, 1.4);  // a name that ends in a blank
  SaturatedModel(r);
  ModelSetCheck(r);
  kvx_test::SelectAndAverage(r);
  EXPECT_EQ(r.bestModel.bestindex, 1);
  EXPECT_EQ(r.odparam, 1);
  return r;
}

const std::string kStamp = "STAMP\n";

// Reference texts written by the writers themselves, without the stamp line.
std::string RefHeader(const std::string& extratext, const DalvexRun& r) {
  writeProgramHeaderAt("ref.out", "Kovrin", "1.0", extratext, r.dataName, r.observedmatings,
                       kStamp);
  return Body(ReadFile("ref.out"));
}

std::string RefDiscrete(const std::string& extratext, const DalvexRun& r) {
  writeProgramHeaderAt("ref.out", "Kovrin", "1.0", extratext, r.dataName, r.observedmatings,
                       kStamp);
  writeDiscreteTestst("ref.out", r.SL, r.chitests, r.k1, r.k2, r.pval, r.format);
  return Body(ReadFile("ref.out"));
}

std::string RefExplained(const std::string& extratext, const DalvexRun& r) {
  writeProgramHeaderAt("ref.out", "Kovrin", "1.0", extratext, r.dataName, r.observedmatings,
                       kStamp);
  const ModelSet& ms = r.modelset;
  writeModelSet("ref.out", r.dataName, ms.modelnames, r.v, r.bestModel.bestindex,
                r.bestModel.bestnumparams, r.K, ms.modeldescription, ms.param_estim,
                ms.likelihoods);
  return Body(ReadFile("ref.out"));
}

// The multi-model and best-fit reports of a run without -normalize.
std::string RefMulti(const DalvexRun& r) {
  writeProgramHeaderAt("ref.out", "Kovrin", "1.0", "", r.dataName, r.observedmatings, kStamp);
  writeModelInfer("ref.out", r.IC, r.k1, r.k2, r.qe, r.modelset.modelnames, r.estimAu, r.estimKu,
                  r.estimBu, r.meanA, r.meanK, r.meanB, r.seA, r.seK, r.seB, r.avgA, r.avgK, r.avgB,
                  false, true, r.SLmodel);
  return Body(ReadFile("ref.out"));
}

std::string RefBest(const DalvexRun& r) {
  writeProgramHeaderAt("ref.out", "Kovrin", "1.0", "", r.dataName, r.observedmatings, kStamp);
  writeBestFit("ref.out", r.IC, r.k1, r.k2, r.qe, r.modelset.modelnames, r.v, r.bestModel.bestindex,
               r.bestModel.bestnumparams, r.estimAu, r.estimKu, r.estimBu, false, true,
               r.modelset.variances);
  return Body(ReadFile("ref.out"));
}

}  // namespace

TEST(DiscreteReportNoModels, OneReportWithAnEmptyHeaderText) {
  for (bool accum : {false, true}) {
    SCOPED_TRACE(accum ? "accumulate" : "reports");
    TempCwd cwd;
    DalvexRun r;
    r.inputfile = "pop.txt";
    r.accum = accum;
    AccumulateMode(r);
    ResultNames(r);
    r.format = 3;
    r.k1 = 2;
    r.k2 = 3;
    r.observedmatings = 86;
    SetTests(r);
    r.pval = {2.0, 0.36, 2.0, 2.0, 2.0};
    r.totalTestSignificant = false;  // never a banner in this report
    r.bestModel.bestindex = 3;
    r.modelset.totnummodels = 4;
    DiscreteReportNoModels(r);
    EXPECT_EQ(r.bestModel.bestindex, 0);
    EXPECT_EQ(r.modelset.totnummodels, 0);
    // The later phases then have nothing to do.
    MultiModelConsoleSummary(r);
    ReportEmission(r);
    const std::vector<std::string> reports =
        kvx_test::DiscreteTestsReports("pop.txt", accum ? ".xls" : ".out");
    EXPECT_EQ(ResultFiles(), std::set<std::string>(reports.begin(), reports.end()));
    const std::string text =
        ReadFile("Dlv_Results/Discrete_Tests_Kov_pop.txt" + std::string(accum ? ".xls" : ".out"));
    EXPECT_EQ(Body(text), RefDiscrete("", r));
    EXPECT_NE(text.find("JpsiPval\n\n0.36"), std::string::npos);  // the Jpsi layout
    EXPECT_EQ(text.find("NO SIGNIFICANT"), std::string::npos);
  }
}

TEST(ReportEmission, FourReportsAsTheWritersWriteThem) {
  struct Case {
    bool normalize, significant;
    const char* bestName;
  };
  const Case cases[] = {
      {false, true, "AICc_BestFitModel_Kov_pop.txt.out"},
      {true, false, "AICc_BestFitModel_Kov_pop.txt_norm.out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bestName);
    TempCwd cwd;
    Options o;
    o.normalize = c.normalize;
    o.significant = c.significant;
    DalvexRun r = FittedRun(o);
    ReportEmission(r);
    const std::string extratext = c.significant ? "" : kBanner;
    EXPECT_EQ(r.extratext, extratext);
    const std::vector<std::string> reports =
        kvx_test::ModelRunReports("pop.txt", "AICc", c.normalize);
    EXPECT_EQ(ResultFiles(), std::set<std::string>(reports.begin(), reports.end()));
    // The lists that both writers get: mean-normalised with -normalize, else
    // scaled by the reference value only.
    const ModelSet& ms = r.modelset;
    const bool n = c.normalize;
    const std::vector<estim_m>& LA = n ? r.estimA : r.estimAu;
    const std::vector<estim_m>& LK = n ? r.estimK : r.estimKu;
    const std::vector<estim_m>& LB = n ? r.estimB : r.estimBu;
    writeProgramHeaderAt("ref.out", "Kovrin", "1.0", extratext, "pop.txt", 86, kStamp);
    writeModelInfer("ref.out", "AICc", 2, 3, r.qe, ms.modelnames, LA, LK, LB, r.meanA, r.meanK,
                    r.meanB, r.seA, r.seK, r.seB, n ? r.avgAn : r.avgA, n ? r.avgKn : r.avgK,
                    n ? r.avgBn : r.avgB, n, true, r.SLmodel);
    const std::string multi = Body(ReadFile("ref.out"));
    writeProgramHeaderAt("ref.out", "Kovrin", "1.0", extratext, "pop.txt", 86, kStamp);
    writeBestFit("ref.out", "AICc", 2, 3, r.qe, ms.modelnames, r.v, r.bestModel.bestindex,
                 r.bestModel.bestnumparams, LA, LK, LB, n, true, ms.variances);
    const std::string best = Body(ReadFile("ref.out"));

    const std::string files[] = {"Discrete_Tests_Kov_pop.txt.out",
                                 "Models_Explained_Kov_pop.txt.out",
                                 "AICc_MultiModel_Kov_pop.txt.out", c.bestName};
    const std::string expected[] = {RefDiscrete(extratext, r), RefExplained(extratext, r), multi,
                                    best};
    for (int f = 0; f < 4; ++f) {
      SCOPED_TRACE(files[f]);
      const std::string text = ReadFile("Dlv_Results/" + files[f]);
      EXPECT_EQ(Body(text), expected[f]);
      EXPECT_EQ(Count(text, kBanner + "\nFile name: pop.txt\n"), c.significant ? 0u : 1u);
    }
    // The normalised report is told so.
    const std::string multiText = ReadFile("Dlv_Results/AICc_MultiModel_Kov_pop.txt.out");
    EXPECT_EQ(Count(multiText, "Table (mij)\n") > 0, n);
  }
}

TEST(ReportEmission, AccumulationLineNameAndLabel) {
  struct Case {
    const char* input;
    const char* output;
    bool pti, normalize;
    const char* table;
    const char* label;
  };
  const Case cases[] = {
      {"pop_12.txt", "", true, false, "Dlv_Results/MP_pop_pti.xls", "12"},
      {"pop_12.txt", "", false, false, "Dlv_Results/MP_pop.xls", "12"},
      {"pop.txt", "", true, false, "Dlv_Results/MP_pop.txt_pti.xls", "pop"},
      {"pop_12.txt", "series_A", true, false, "Dlv_Results/MP_series_pti.xls", "12"},
      // Two underscores: the label is what follows the last.
      {"pop_site_A.txt", "", true, false, "Dlv_Results/MP_pop_site_pti.xls", "A"},
      // A folder and -normalize: the name without its folder gets "_norm",
      // which its last "_" then cuts off again; the line carries the plain
      // averages all the same.
      {"data/pop_7.txt", "", true, true, "Dlv_Results/MP_pop_7.txt_pti.xls", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + std::string(" ") + c.output);
    TempCwd cwd;
    Options o;
    o.input = c.input;
    o.output = c.output;
    o.accum = true;
    o.pti = c.pti;
    o.normalize = c.normalize;
    o.significant = false;
    DalvexRun r = FittedRun(o);
    ReportEmission(r);
    EXPECT_EQ(r.accumName, c.table);
    EXPECT_EQ(r.accumLabel, c.label);
    // The reports of an accumulation run, its table holding the one line of
    // this run.
    const std::vector<std::string> reports =
        kvx_test::AccumulationReports(r.dataName, std::string(c.table).substr(12));
    EXPECT_EQ(ResultFiles(), std::set<std::string>(reports.begin(), reports.end()));
    std::ostringstream line;
    line << c.table << "\t" << c.label << "\t";
    line.setf(std::ios::fixed, std::ios::floatfield);
    line.precision(4);
    for (const std::vector<double>* avg : {&r.avgA, &r.avgK, &r.avgB}) {
      for (double x : *avg) line << x << "\t";
      if (avg != &r.avgB) line << "\t";
    }
    line << "\n";
    EXPECT_EQ(ReadFile(c.table), line.str());
    if (c.normalize) {
      EXPECT_NE(r.avgA, r.avgAn);
    }
  }
}

TEST(ReportEmission, LowerCaseCriterionFailsAfterTheOtherReports) {
  TempCwd cwd;
  Options o;
  o.IC = "aicc";
  DalvexRun r = FittedRun(o);
  try {
    ReportEmission(r);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "\nKvx error: Bad Information Criterion in writeBestFit function\n");
  }
  EXPECT_EQ(Body(ReadFile("Dlv_Results/Discrete_Tests_Kov_pop.txt.out")), RefDiscrete("", r));
  EXPECT_EQ(Body(ReadFile("Dlv_Results/Models_Explained_Kov_pop.txt.out")), RefExplained("", r));
  const std::string stars(62, '*');
  EXPECT_EQ(Body(ReadFile("Dlv_Results/aicc_MultiModel_Kov_pop.txt.out")),
            RefHeader("", r) + "\n\n" + stars + "\n" +
                "              MULTI-MODEL INFERENCE AND BEST FIT MODELS\n" + stars + "\n\n");
  EXPECT_EQ(Body(ReadFile("Dlv_Results/aicc_BestFitModel_Kov_pop.txt.out")), RefHeader("", r));
}

TEST(ReportEmission, ALostReportIsNamedAndTheOthersAreWritten) {
  const std::vector<std::string> names = kvx_test::ModelRunReports("pop.txt");
  for (const std::string& lost : names) {
    SCOPED_TRACE(lost);
    TempCwd cwd;
    DalvexRun r = FittedRun(Options());
    std::filesystem::create_symlink("/dev/full", "Dlv_Results/" + lost);
    EXPECT_EQ(StdoutOf([&] { ReportEmission(r); }),
              "\nKvx error: the result file Dlv_Results/" + lost +
                  " could not be written: No space left on device\n");
    EXPECT_TRUE(r.resultLost);
    // The four reports of the writers above, by content; every report of the
    // run is there, and no temporary file is left.
    const std::map<std::string, std::string> expected = {
        {"Discrete_Tests_Kov_pop.txt.out", RefDiscrete("", r)},
        {"AICc_MultiModel_Kov_pop.txt.out", RefMulti(r)},
        {"Models_Explained_Kov_pop.txt.out", RefExplained("", r)},
        {"AICc_BestFitModel_Kov_pop.txt.out", RefBest(r)}};
    for (const auto& [name, text] : expected) {
      if (name == lost) continue;
      EXPECT_EQ(Body(ReadFile("Dlv_Results/" + name)), text) << name;
    }
    EXPECT_TRUE(std::filesystem::is_symlink("Dlv_Results/" + lost));
    EXPECT_EQ(ResultFiles(), std::set<std::string>(names.begin(), names.end()));
    int status = 0;
    EXPECT_EQ(StdoutOf([&] { status = AnalysisEnd(r); }), "\nEnd of Dalvex analysis\n");
    EXPECT_EQ(status, 1);
  }
}

TEST(ReportEmission, EarlierReportSurvivesAFailedRewrite) {
  TempCwd cwd;
  DalvexRun r = FittedRun(Options());
  ReportEmission(r);
  ASSERT_FALSE(r.resultLost);
  const std::string earlier = ReadFile("Dlv_Results/Models_Explained_Kov_pop.txt.out");
  // The next run's models change, but its rewrite of this report fails: the
  // disk fills up (a file-size limit) before the largest report is complete.
  r.modelset.likelihoods[1] = -145.0;
  std::string out;
  {
    kvx_test::FileSizeLimit full(2048);
    out = StdoutOf([&] { ReportEmission(r); });
  }
  EXPECT_EQ(out,
            "\nKvx error: the result file Dlv_Results/Models_Explained_Kov_pop.txt.out could not "
            "be written: File too large\n");
  EXPECT_EQ(ReadFile("Dlv_Results/Models_Explained_Kov_pop.txt.out"), earlier);
  EXPECT_NE(Body(ReadFile("Dlv_Results/Discrete_Tests_Kov_pop.txt.out")), "");
  EXPECT_TRUE(r.resultLost);
}

TEST(ReportEmission, FailedAppendToTheAccumulationTable) {
  TempCwd cwd;
  Options o;
  o.input = "pop_12.txt";
  o.accum = true;
  DalvexRun r = FittedRun(o);
  std::filesystem::create_symlink("/dev/full", "Dlv_Results/MP_pop_pti.xls");
  EXPECT_EQ(StdoutOf([&] { ReportEmission(r); }),
            "\nKvx error: the result file Dlv_Results/MP_pop_pti.xls could not be written: No "
            "space left on device\n");
  EXPECT_TRUE(r.resultLost);
  EXPECT_EQ(EndStatus(r), 1);
}

TEST(DiscreteReportNoModels, LostReportIsNamed) {
  TempCwd cwd;
  DalvexRun r;
  r.inputfile = "pop.txt";
  ResultNames(r);
  r.format = 3;
  r.k1 = 2;
  r.k2 = 3;
  SetTests(r);
  std::filesystem::create_symlink("/dev/full", "Dlv_Results/Discrete_Tests_Kov_pop.txt.out");
  EXPECT_EQ(StdoutOf([&] { DiscreteReportNoModels(r); }),
            "\nKvx error: the result file Dlv_Results/Discrete_Tests_Kov_pop.txt.out could not be "
            "written: No space left on device\n");
  EXPECT_EQ(EndStatus(r), 1);
  EXPECT_EQ(r.modelset.totnummodels, 0);
}

TEST(PendingReportDeathTest, FinishingTwiceIsAnInternalError) {
  TempCwd cwd;
  DalvexRun r;
  r.inputfile = "pop.txt";
  ResultNames(r);
  PendingReport report(r, Report::kDiscreteTests, "", 86);
  const ReportSection section = [](const std::string& path) {
    return WriteText(path, "section\n", true);
  };
  report.Finish(section);
  EXPECT_FALSE(r.resultLost);
  const std::string text = ReadFile("Dlv_Results/Discrete_Tests_Kov_pop.txt.out");
  ASSERT_GE(text.size(), 8u);
  EXPECT_EQ(text.substr(text.size() - 8), "section\n");
  // A second call would write under the temporary name that the first one
  // renamed away, and leave that file behind.
  EXPECT_DEATH(report.Finish(section), "assertion failed: !finished_\n");
  EXPECT_EQ(ResultFiles(), std::set<std::string>{"Discrete_Tests_Kov_pop.txt.out"});
}

TEST(MultiModelConsoleSummary, ExactTextAndTwoDecimalsFromThenOn) {
  DalvexRun r;
  r.k1 = 1;
  r.k2 = 2;
  r.K = 2;
  ModelSet& ms = r.modelset;
  ms.modelnames = {"M0", "C-1P", "Msat-1P"};
  ms.likelihoods = {-10.5, -8.25, -7};
  ms.param_estim = {{1}, {1.5}, {0.8, 1.2}};
  ms.totnummodels = 3;
  // The summary shows the mean-normalised lists, whatever -normalize says;
  // the reference-scaled ones hold other values to tell them apart.
  r.estimA = {{1, 0.75, 0, {1.25, 1}}, {0, 0.25, 2.2, {0.5, 0.5}}, {2, 0.001, 9, {0.4, 1.6}}};
  r.estimK = {{2, 1, 0, {0.4, 1.6}}};
  r.estimB = {{0, 0.5, 0, {0.5, 0.5}}, {1, 0.5, 0, {1.25, 1}}};
  r.estimAu = r.estimKu = r.estimBu = {{0, 0.99, 0, {7, 7}}};

  r.verbose = false;
  EXPECT_EQ(StdoutOf([&] { MultiModelConsoleSummary(r); }), "");

  r.verbose = true;
  const std::ios::fmtflags flags = std::cout.flags();
  const std::streamsize precision = std::cout.precision();
  const std::string out = StdoutOf([&] {
    MultiModelConsoleSummary(r);
    std::cout << 3.14159 << "\n";
  });
  std::cout.flags(flags);
  std::cout.precision(precision);
  // 20 underscores, then 8 for each of the 2 cells.
  const std::string heading =
      "Model     \tWeight\tM00\tM01\n" + std::string(20 + 2 * 8, '_') + "\n\n";
  EXPECT_EQ(out,
            "\n****************************\n"
            "\nMULTI-MODEL INFERENCE\n"
            "\n****************************\n"
            "\nSet of analyzed models\n\n"
            "Name      \tL\t\tParameters\n"
            "____________________________________________\n"
            "M0\t-10.50\t1.00\n"
            "C-1P\t-8.25\t1.50\n"
            "Msat-1P\t-7.00\t0.80\t1.20\n"
            "\n********************************************************\n"
            "\nSubSet of selected models under each information index\n"
            "\n********************************************************\n"
            "\nAICc:\n____\n" +
                heading +
                "C-1P\t0.75\t1.25\t1.00\n\n"
                "M0\t0.25\t0.50\t0.50\n\n"
                "Msat-1P\t0.00\t0.40\t1.60\n\n"
                "\nKICc:\n____\n" +
                heading +
                "Msat-1P\t1.00\t0.40\t1.60\n\n"
                "\nBIC:\n____\n" +
                heading +
                "M0\t0.50\t0.50\t0.50\n\n"
                "C-1P\t0.50\t1.25\t1.00\n\n"
                "3.14\n");
}

TEST(AnalysisEnd, ClosingMessageAndStatusZero) {
  DalvexRun r;
  r.modelset.modelnames = {"M0"};
  int status = -1;
  EXPECT_EQ(StdoutOf([&] { status = AnalysisEnd(r); }), "\nEnd of Dalvex analysis\n");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(r.modelset.modelnames.empty());
  EXPECT_EQ(EndStatus(r), 0);
}

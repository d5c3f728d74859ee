// Tests of the report writers: every section is compared whole with an
// expected text. The expected texts in fixtures/reports/ were written out by
// hand from the report layouts; their numbers are the inputs below rounded by
// hand to the decimals of each section, and the derived figures (average
// propensities, the mean M, square roots of variances) are worked out in the
// comments next to the data.
#include "reports.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "credits.h"
#include "test_util.h"

using kvx_test::FileExists;
using kvx_test::FixturePath;
using kvx_test::ReadFile;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

namespace {

const std::string kBanner =
    "************************\nNO SIGNIFICANT test\n************************\n";
const std::string kBadIC = "\nKvx error: Bad Information Criterion in writeBestFit function\n";
const std::string kStamp = "Mon Dec 14 13:46:01 2026\n";

std::string Fixture(const std::string& name) {
  const std::string path = FixturePath("reports/" + name);
  EXPECT_TRUE(FileExists(path)) << path;
  return ReadFile(path);
}

// `text` with the one occurrence of `from` replaced by `to`.
std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The header written with the time stamp kStamp, built line by line.
std::string ExpectedHeader(const std::string& extraLine, const std::string& matings) {
  return kStamp + "\n" + std::string(48, '-') + "\n" + "Kovrin version 1.0\n" +
         std::string(69, '-') + "\n" + kCreditLine + "\n" + kWebLine + "\n" + std::string(69, '-') +
         "\n" + extraLine + "File name: pop.txt\n" + "Observed matings: " + matings + "\n";
}

// ---- The test results of a 3 x 4 table ----
const std::vector<std::pair<double, double>> kChitests = {
    {0.0523687, 0.00132}, {0.0123, 0.5}, {0.04, 0.01}, {0.025, 0.02}, {0.015, 0.3}};
const std::vector<double> kPval = {0.001, 0.4, 2.0, 2.0, 2.0};  // 2.0: resampling not run

// ---- A 2 x 3 model selection ----
// qe is the product of p1 = {0.4, 0.6} and p2 = {0.5, 0.25, 0.25}.
struct Selection {
  int k1 = 2, k2 = 3;
  std::vector<std::vector<double>> qe = {{0.2, 0.1, 0.1}, {0.3, 0.15, 0.15}};
  std::vector<std::string> names = {"M0", "C-1P", "D-1P-Rep1 ", "Msat-5P"};
  // Propensity tables. Their means under qe:
  //   D: 2*.2 + .1 + .1 + .3 + .4*.15 + .15 = 1.11;  C: 1.6*.2 + .2 + .3 + 1.6*.15 + .15 = 1.21;
  //   M0: 1;  Msat: .24 + .08 + .11 + .27 + .105 + .15 = 0.955.
  std::vector<double> tD = {2, 1, 1, 1, 0.4, 1};
  std::vector<double> tC = {1.6, 1, 1, 1, 1.6, 1};
  std::vector<double> t0 = {1, 1, 1, 1, 1, 1};
  std::vector<double> tS = {1.2, 0.8, 1.1, 0.9, 0.7, 1};
  std::vector<estim_m> A = {
      {2, 0.5, 0.0, tD}, {1, 0.3, 1.2345, tC}, {0, 0.15, 2.5, t0}, {3, 0.05, 4.0, tS}};
  std::vector<estim_m> K = {
      {1, 0.5, 0.0, tC}, {2, 0.3, 1.2345, tD}, {0, 0.15, 2.5, t0}, {3, 0.05, 4.0, tS}};
  std::vector<estim_m> B = {
      {1, 0.6, 0.0, tC}, {2, 0.3, 1.39, tD}, {0, 0.0999, 3.6, t0}, {3, 0.0001, 15.2, tS}};
  // Means by list position (so each list has its own order).
  std::vector<double> meanA = {1.11, 1.21, 1.0, 0.955};
  std::vector<double> meanK = {1.21, 1.11, 1.0, 0.955};
  std::vector<double> meanB = {1.21, 1.11, 1.0, 0.955};
  // Averages; M under qe: A 1.11 (as tD); K 1.7*.2 + .2 + .3 + .6*.15 + .15 = 1.08;
  // B 1.5*.2 + .2 + .3 + .8*.15 + .15 = 1.07, so normalised B reads 1.5/1.07 = 1.40,
  // 1/1.07 = 0.93, 0.8/1.07 = 0.75, and its errors 0.05/1.07 = 0.0467, 0.1/1.07 = 0.0935.
  std::vector<double> avgA = {2, 1, 1, 1, 0.4, 1};
  std::vector<double> avgK = {1.7, 1, 1, 1, 0.6, 1};
  std::vector<double> avgB = {1.5, 1, 1, 1, 0.8, 1};
  std::vector<double> seA = {0.1, 0, 0, 0, 0.2, 0};
  std::vector<double> seK = {0.3, 0, 0, 0, 0.4, 0};
  std::vector<double> seB = {0.05, 0, 0, 0, 0.1, 0};
  // Square roots: C 0.04 and 0.05, D 0.02 and 0.03.
  std::vector<CellValues> variances = {{0, 0, 0, 0, 0, 0},
                                       {0.0016, 0, 0, 0, 0.0025, 0},
                                       {0.0004, 0, 0, 0, 0.0009, 0},
                                       {0.01, 0.01, 0.01, 0.01, 0.01, 0}};
  double v = 1.5;
  double bestindex = 2;  // D-1P-Rep1 has the highest likelihood
  int bestnumparams = 1;
};

WriteOutcome BestFit(const Selection& s, const std::string& path, const std::string& ic,
                     bool normalize, bool append = true) {
  return writeBestFit(path, ic, s.k1, s.k2, s.qe, s.names, s.v, s.bestindex, s.bestnumparams, s.A,
                      s.K, s.B, normalize, append, s.variances);
}

WriteOutcome ModelInfer(const Selection& s, const std::string& path, const std::string& ic,
                        bool normalize, double slmodel = 0.05, bool append = true) {
  return writeModelInfer(path, ic, s.k1, s.k2, s.qe, s.names, s.A, s.K, s.B, s.meanA, s.meanK,
                         s.meanB, s.seA, s.seK, s.seB, s.avgA, s.avgK, s.avgB, normalize, append,
                         slmodel);
}

// ---- The models of a 3 x 3 table ----
struct ModelList {
  std::vector<std::string> names = {"M0", "C-1P", "SfemC-HPc ", "SfemC-2P_???", "Msat-8P"};
  std::vector<ModelDescription> descriptions = {
      "Random mating", "One choice parameter\nc\t1\t1\n1\tc\t1\n1\t1\tc",
      "Choice and female competition", "Female choice and competition_NUMERICAL_OPT_FAILURE",
      "Saturated model"};
  std::vector<std::vector<double>> estimates = {
      {1.0}, {0.5}, {0.8, 1.234, 1.5}, {0.25, 2.1}, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::vector<double> likelihoods = {-123.456, -120.004, -119.5, -121.25, -110.0};
};

WriteOutcome ModelSetReport(const ModelList& m, const std::string& path, int bestnumparams,
                            double v = 1.0) {
  return writeModelSet(path, "pop.txt", m.names, v, 2.0, bestnumparams, 9, m.descriptions,
                       m.estimates, m.likelihoods);
}

}  // namespace

// ---------------------------------------------------------------- header

TEST(ProgramHeader, WritesTheExtraTextOnlyWhenGiven) {
  struct Case {
    const char* label;
    std::string extratext;
    double matings;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", 120, ExpectedHeader("", "120")},
      // The banner ends in a line end of its own, so an empty line follows it.
      {"banner", kBanner, 120, ExpectedHeader(kBanner + "\n", "120")},
      {"leading line end", "\nQuantitative tests", 35,
       ExpectedHeader("\nQuantitative tests\n", "35")},
      {"default format", "", 1234567, ExpectedHeader("", "1.23457e+06")},
  };
  TempCwd cwd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeProgramHeaderAt("r.out", "Kovrin", "1.0", c.extratext, "pop.txt", c.matings, kStamp);
    EXPECT_EQ(ReadFile("r.out"), c.expected);
  }
}

TEST(ProgramHeader, StartsWithTheLocalTimeStampAndEmptiesTheFile) {
  TempCwd cwd;
  WriteFile("r.out", "an older report\n");
  writeProgramHeader("r.out", "Kovrin", "1.0", "", "pop.txt", 120);
  const std::string text = ReadFile("r.out");
  const std::size_t eol = text.find('\n');
  ASSERT_EQ(eol, 24u);
  const std::string stamp = text.substr(0, 25);
  EXPECT_TRUE(std::regex_match(stamp, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] "
                                                 "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n")))
      << stamp;
  writeProgramHeaderAt("seam.out", "Kovrin", "1.0", "", "pop.txt", 120, stamp);
  EXPECT_EQ(text, ReadFile("seam.out"));
}

// ---------------------------------------------------------------- discrete tests

TEST(DiscreteTests, FormatChoosesTheLayout) {
  // Full layout for tables with premating counts (0, 2 and 15), the Jpsi layout otherwise.
  // 3 x 4 table: degrees of freedom 11, 6, 5, 2 and 3.
  const std::string full = Fixture("discrete_full_3x4.txt");
  const std::string jpsi = Fixture("discrete_jpsi_3x4.txt");
  const struct {
    int format;
    const std::string& expected;
  } cases[] = {{0, full}, {2, full}, {15, full}, {1, jpsi}, {3, jpsi}, {5, jpsi}};
  TempCwd cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::filesystem::remove("d.out");
    writeDiscreteTestst("d.out", 0.05, kChitests, 3, 4, kPval, c.format);
    EXPECT_EQ(ReadFile("d.out"), c.expected);
  }
}

TEST(DiscreteTests, EachCallStartsInTheDefaultFormat) {
  // The second section appends to the first and shows its Jpti pair in six
  // significant digits again, after the first call switched to 6 decimals.
  TempCwd cwd;
  writeDiscreteTestst("d.out", 0.05, kChitests, 3, 4, kPval, 0);
  writeDiscreteTestst("d.out", 0.05, kChitests, 3, 4, kPval, 0);
  const std::string full = Fixture("discrete_full_3x4.txt");
  EXPECT_EQ(ReadFile("d.out"), full + full);
}

// ---------------------------------------------------------------- quantitative tests

TEST(QuantitativeTests, SexualSelectionBlocksOnlyForFormat4) {
  const std::pair<double, double> rho{0.345678, 0.0123}, qjpsi{1.5, 0.2}, qjps1{-99, -99},
      qjps2{0.25, 0.75}, tq1{-99, -99}, tq2{2.5, 0.01};
  const std::string full = Fixture("qtests_format4.txt");
  const std::string lastLine = "QJpsi (pval)=1.500000 (0.200000).\n\n";
  const std::string short5 = full.substr(0, full.find(lastLine) + lastLine.size());
  const struct {
    int format;
    const std::string& expected;
  } cases[] = {{4, full}, {5, short5}, {0, short5}};
  TempCwd cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::filesystem::remove("q.out");
    writeQTests("q.out", 0.01, rho, qjpsi, qjps1, qjps2, tq1, tq2, c.format);
    EXPECT_EQ(ReadFile("q.out"), c.expected);
  }
}

// ---------------------------------------------------------------- accumulation table

TEST(Inferences, EachCallAppendsOneLine) {
  TempCwd cwd;
  std::filesystem::create_directory("Dlv_Results");
  const std::string path = "Dlv_Results/MP_pop_pti.xls";
  writeInferences(path, "12", {1.0, 2.5}, {0.33333, 1.0}, {1.23456, 0.00004});
  writeInferences(path, "13", {1.5, 1.0}, {2.0, 1.0}, {1.0, 3.14159});
  EXPECT_EQ(
      ReadFile(path),
      "Dlv_Results/MP_pop_pti.xls\t12\t1.0000\t2.5000\t\t0.3333\t1.0000\t\t1.2346\t0.0000\t\n"
      "Dlv_Results/MP_pop_pti.xls\t13\t1.5000\t1.0000\t\t2.0000\t1.0000\t\t1.0000\t3.1416\t\n");
}

// ---------------------------------------------------------------- models explained

TEST(ModelsExplained, WholeSection) {
  // Names and descriptions as stored ("SfemC-HPc " keeps its blank, the failed
  // fit keeps its marks); 2 decimals; v = 1 prints 1.00; K = 9, 3 parameters.
  TempCwd cwd;
  ModelSetReport(ModelList(), "m.out", 3);
  EXPECT_EQ(ReadFile("m.out"), Fixture("models_explained_3x3.txt"));
}

TEST(ModelsExplained, OverdispersionDegreesOfFreedom) {
  // d = K - 1 - bestnumparams when positive, else 1 (K = 9).
  const struct {
    int bestnumparams;
    const char* tail;
  } cases[] = {{3, "max(8-3,1) = 5.\n"}, {8, "max(8-8,1) = 1.\n"}, {9, "max(8-9,1) = 1.\n"}};
  TempCwd cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bestnumparams);
    std::filesystem::remove("m.out");
    ModelSetReport(ModelList(), "m.out", c.bestnumparams, 1.3456);
    const std::string text = ReadFile("m.out");
    EXPECT_NE(text.find(std::string("in the set max(SfemC-HPc ) divided by their difference in "
                                    "the number of parameters, ") +
                        c.tail + "v = 1.35\n"),
              std::string::npos);
  }
}

// ---------------------------------------------------------------- best fit

TEST(Criterion, FirstCharacterChoosesTheLetterAndTheList) {
  // The whole -ic text is kept for the report names, but only its first
  // character counts, compared exactly.
  const std::vector<int> a{1}, k{2}, b{3};
  const struct {
    const char* ic;
    char letter;
    const std::vector<int>* list;
  } cases[] = {{"AICc", 'A', &a},   {"A", 'A', &a},     {"KICc", 'K', &k},
               {"BIC", 'B', &b},    {"Bayes", 'B', &b}, {"aicc", 0, nullptr},
               {"kic", 0, nullptr}, {"", 0, nullptr},   {" BIC", 0, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ic);
    EXPECT_EQ(criterionLetter(c.ic), c.letter);
    if (c.list != nullptr) {
      EXPECT_EQ(&chooseList(c.letter, a, k, b), c.list);
    }
  }
}

TEST(BestFit, CriterionPicksItsListTitleAndEnding) {
  const Selection s;
  const std::string aicc = Fixture("bestfit_aicc_2x3.txt");
  const std::string bicNorm = Fixture("bestfit_bic_norm_2x3.txt");
  // KICc: the title of BIC with its own name, the first entry of the KICc list,
  // and without normalisation the primed heading.
  const std::string kicc =
      ReplaceOnce(ReplaceOnce(ReplaceOnce(bicNorm, "BEST BICc MODEL", "BEST KICc MODEL"),
                              "C-1P\t0.00\t0.60", "C-1P\t0.00\t0.50"),
                  "Table (mij)", "Table (m'ij)");
  const struct {
    const char* ic;
    bool normalize;
    const std::string& expected;
  } cases[] = {{"AICc", false, aicc},
               {"AIC", false, aicc},
               {"A", false, aicc},
               {"KICc", false, kicc},
               {"BIC", true, bicNorm}};
  TempCwd cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ic);
    std::filesystem::remove("b.out");
    BestFit(s, "b.out", c.ic, c.normalize);
    EXPECT_EQ(ReadFile("b.out"), c.expected);
  }
}

TEST(BestFit, BadCriterionThrowsAndLeavesTheHeaderAlone) {
  const Selection s;
  TempCwd cwd;
  for (const char* ic : {"aicc", "kic", "bic", "X", ""}) {
    SCOPED_TRACE(ic);
    writeProgramHeaderAt("b.out", "Kovrin", "1.0", "", "pop.txt", 120, kStamp);
    try {
      BestFit(s, "b.out", ic, false);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), kBadIC);
    }
    EXPECT_EQ(ReadFile("b.out"), ExpectedHeader("", "120"));
  }
}

TEST(BestFit, BadCriterionIsReportedAlsoWhenTheFileCannotBeOpened) {
  const Selection s;
  TempCwd cwd;
  EXPECT_THROW(BestFit(s, "missing/b.out", "aicc", false), std::invalid_argument);
  EXPECT_FALSE(FileExists("missing"));
}

TEST(BestFit, NoModelsWritesNothing) {
  Selection s;
  s.names.clear();
  TempCwd cwd;
  BestFit(s, "b.out", "aicc", false);  // not even the criterion is looked at
  EXPECT_FALSE(FileExists("b.out"));
}

TEST(BestFit, AppendFalseEmptiesTheFile) {
  const Selection s;
  TempCwd cwd;
  WriteFile("b.out", "old text\n");
  BestFit(s, "b.out", "AICc", false, /*append=*/false);
  EXPECT_EQ(ReadFile("b.out"), Fixture("bestfit_aicc_2x3.txt"));
}

// ---------------------------------------------------------------- multi-model

TEST(MultiModel, WholeSectionsWithAndWithoutNormalisation) {
  // AICc, not normalised: the entry of weight exactly SLmodel (Msat-5P) is left
  // out. BIC, normalised: every entry is listed (weight 0.0001 too), each with
  // the mean at its list position; the averages and errors are divided by M,
  // the listed tables are printed as held.
  const Selection s;
  const struct {
    const char* ic;
    bool normalize;
    const char* fixture;
  } cases[] = {{"AICc", false, "multimodel_aicc_2x3.txt"},
               {"AIC", false, "multimodel_aicc_2x3.txt"},
               {"BIC", true, "multimodel_bic_norm_2x3.txt"}};
  TempCwd cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ic);
    std::filesystem::remove("mm.out");
    ModelInfer(s, "mm.out", c.ic, c.normalize);
    EXPECT_EQ(ReadFile("mm.out"), Fixture(c.fixture));
  }
}

TEST(MultiModel, KICcListsWeightsEqualToTheThreshold) {
  const Selection s;
  TempCwd cwd;
  ModelInfer(s, "mm.out", "KICc", false);
  const std::string text = ReadFile("mm.out");
  EXPECT_NE(text.find(std::string(62, '*') + "\n\n\nKICc:\n____\n\nMULTIMODEL INFERENCE*\n"
                                             "1.70\t1.00\t1.00\t\n1.00\t0.60\t1.00\t\n"),
            std::string::npos);
  EXPECT_NE(text.find("M = 1.08\n"), std::string::npos);
  EXPECT_NE(text.find("0.3000\t0.0000\t0.0000\t\n0.0000\t0.4000\t0.0000\t\n"), std::string::npos);
  EXPECT_EQ(Count(text, "Model\tDelta\tWeight\n"), 4u);
  EXPECT_NE(text.find("Msat-5P\t4.0000\t0.0500\n"), std::string::npos);
  EXPECT_NE(text.find("C-1P\t0.0000\t0.5000\nTable (m'ij)\n1.6000\t1.0000\t1.0000\t\n"
                      "1.0000\t1.6000\t1.0000\t\nMean:\t1.2100\n\n"),
            std::string::npos);
}

TEST(MultiModel, AICcThresholdIsStrict) {
  // Lowering SLmodel below 0.05 brings the fourth entry in.
  const Selection s;
  TempCwd cwd;
  ModelInfer(s, "mm.out", "AICc", false, 0.0499);
  const std::string text = ReadFile("mm.out");
  EXPECT_EQ(Count(text, "Model\tDelta\tWeight\n"), 4u);
  EXPECT_NE(text.find("Msat-5P\t4.0000\t0.0500\n"), std::string::npos);
}

TEST(MultiModel, UnknownCriterionLeavesTheTitleAlone) {
  const Selection s;
  TempCwd cwd;
  for (const char* ic : {"kic", "aicc", "", "Q"}) {
    SCOPED_TRACE(ic);
    std::filesystem::remove("mm.out");
    ModelInfer(s, "mm.out", ic, false);
    EXPECT_EQ(ReadFile("mm.out"),
              "\n\n" + std::string(62, '*') +
                  "\n              MULTI-MODEL INFERENCE AND BEST FIT MODELS\n" +
                  std::string(62, '*') + "\n\n");
  }
}

TEST(MultiModel, CellLabelsJoinRowAndColumnNumbers) {
  // A 3 x 10 table: the labels of row 1 end with m110, the last cell is m310.
  const int k1 = 3, k2 = 10;
  const std::vector<std::vector<double>> qe(k1, std::vector<double>(k2, 1.0 / 30));
  const std::vector<double> ones(30, 1.0), zeros(30, 0.0);
  const std::vector<estim_m> list = {{0, 1.0, 0.0, ones}};
  TempCwd cwd;
  writeModelInfer("mm.out", "BIC", k1, k2, qe, {"M0"}, list, list, list, {1.0}, {1.0}, {1.0}, zeros,
                  zeros, zeros, ones, ones, ones, false, true, 0.05);
  std::string grid;
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 10; ++j) grid += "m" + std::to_string(i) + std::to_string(j) + "\t";
    grid += "\n";
  }
  const std::string text = ReadFile("mm.out");
  EXPECT_NE(text.find(std::string(57, '-') + "\n" + grid + "\n"), std::string::npos);
  EXPECT_NE(grid.find("m18\tm19\tm110\t\nm21\t"), std::string::npos);
  EXPECT_NE(grid.find("m39\tm310\t\n"), std::string::npos);
}

// ---------------------------------------------------------------- files

TEST(Reports, EveryWriterReturnsWhyItsFileWasLost) {
  const Selection s;
  const ModelList m;
  TempCwd cwd;
  std::filesystem::create_symlink("/dev/full", "full.out");
  using Writer = std::function<WriteOutcome(const std::string&)>;
  const std::pair<const char*, Writer> writers[] = {
      {"header",
       [](const std::string& p) {
         return writeProgramHeader(p, "Kovrin", "1.0", kBanner, "pop.txt", 120);
       }},
      {"discrete tests",
       [](const std::string& p) {
         return writeDiscreteTestst(p, 0.05, kChitests, 3, 4, kPval, 0);
       }},
      {"quantitative tests",
       [](const std::string& p) {
         return writeQTests(p, 0.05, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, 4);
       }},
      {"accumulation line",
       [](const std::string& p) { return writeInferences(p, "12", {1.0}, {1.0}, {1.0}); }},
      {"models explained", [&m](const std::string& p) { return ModelSetReport(m, p, 3); }},
      {"multi-model", [&s](const std::string& p) { return ModelInfer(s, p, "AICc", true); }},
      {"best fit", [&s](const std::string& p) { return BestFit(s, p, "AICc", true); }},
  };
  const std::pair<const char*, const char*> places[] = {
      {"written.out", ""},
      // The results folder is missing: the file cannot be opened.
      {"Dlv_Results/report.out", "No such file or directory"},
      // The disk is full: the file opens, its writing fails.
      {"full.out", "No space left on device"},
  };
  for (const auto& [name, write] : writers) {
    for (const auto& [path, error] : places) {
      SCOPED_TRACE(std::string(name) + " into " + path);
      EXPECT_EQ(write(path).error, error);
    }
  }
  EXPECT_FALSE(FileExists("Dlv_Results"));
  EXPECT_TRUE(std::filesystem::is_symlink("full.out"));
}

TEST(ReportsDeathTest, CallerSizingIsAnInvariant) {
  Selection s;
  s.B.clear();
  TempCwd cwd;
  EXPECT_DEATH(BestFit(s, "b.out", "BIC", false), "assertion failed");
  ModelList m;
  EXPECT_DEATH(writeModelSet("m.out", "pop.txt", m.names, 1.0, 5.0, 3, 9, m.descriptions,
                             m.estimates, m.likelihoods),
               "assertion failed");
}

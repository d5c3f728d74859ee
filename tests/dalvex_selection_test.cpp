// Tests of model selection: the overdispersion estimate and its warning, the
// criteria AICc, KICc and BIC against their formulas, the best models, the
// weights and the rankings, and the handling of criteria that are undefined
// for tiny samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "dalvex_modelset.h"
#include "run_test_util.h"
#include "test_util.h"

using kvx_test::FileExists;
using kvx_test::OpenedModelSet;
using kvx_test::ReadFile;
using kvx_test::StdoutOf;
using kvx_test::TempCwd;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// A model with `nestimates` estimates, propensity 1.5 in its first cell,
// handed to the best-model update with `npar` parameters.
void Add(DalvexRun& r, const std::string& name, double logL, int nestimates, int npar) {
  FittedModel m;
  m.name = name;
  m.description = name + "\n";
  m.logL = logL;
  m.estimates.assign(nestimates, 1.5);
  m.propensities.assign(r.K, 1.0);
  m.variances.assign(r.K, 0.0);
  m.mask.assign(r.K, false);
  m.propensities[0] = 1.5;
  m.variances[0] = 0.02;
  m.mask[0] = true;
  m.npar = npar;
  AddModel(r, std::move(m));
}

// Closes the set with the saturated model and gives it the log-likelihood
// `satLogL`, so that the overdispersion estimate is known exactly.
void Close(DalvexRun& r, double satLogL) {
  SaturatedModel(r);
  r.modelset.likelihoods.back() = satLogL;
  ModelSetCheck(r);
}

// The criteria as written out in their definitions, D = -2 logL / v.
double AICcOf(double D, double k, double n) { return D + 2 * k + 2 * k * (k + 1) / (n - k - 1); }
double KICcOf(double D, double k, double n) {
  return D + n * std::log(n / (n - k)) + n * ((n - k) * (2 * k + 3) - 2) / ((n - k) * (n - k - 2));
}
double BICOf(double D, double k, double n) { return D + k * std::log(n); }

// The 3 x 3 table of the overdispersion cases: 54 matings and one empty cell
// filled with 1e-06, so samplesize is 54.000001 and n = 54.
DalvexRun ThreeByThree(int bestnpar, double bestLogL) {
  DalvexRun r =
      OpenedModelSet(3, 3, {12, 5, 3, 4, 15, 6, 2, 7, 1e-06}, {0.3, 0.3, 0.4}, {0.2, 0.5, 0.3});
  Add(r, "C-1P", bestLogL, 1, bestnpar);   // model 1, the best (M0's logL is near -148)
  Add(r, "B-2P", bestLogL - 5, 2, 2);      // model 2
  Add(r, "User1-3P", bestLogL - 3, 4, 3);  // model 3: 3 stated parameters, 4 estimates
  Close(r, -100.0);                        // model 4, Msat-8P: m_s = 200
  return r;
}

double Sum(const std::vector<weights>& l) {
  double s = 0;
  for (const weights& w : l) s += w.weight;
  return s;
}

}  // namespace

TEST(OverdispersionEstimate, ThresholdsWarningAndTheCriteriaOnTheScaledDeviance) {
  struct Case {
    int bestnpar;
    double bestLogL;
    double v;  // expected: (m_b - m_s) / d, m_s = 200, d = max(8 - bestnpar, 1)
    int c;
    const char* shown;  // v as the warning shows it; nullptr for no warning
  };
  const Case cases[] = {
      {4, -102.5, 1.0, 0, nullptr},   // (205 - 200) / 4 = 1.25 exactly: not estimated
      {4, -102.6, 1.3, 1, nullptr},   // 5.2 / 4
      {4, -110.0, 5.0, 1, nullptr},   // 20 / 4: the warning needs more than 5
      {4, -110.02, 5.01, 1, "5.01"},  // 20.04 / 4
      {8, -100.65, 1.3, 1, nullptr},  // bestnumparams = K - 1: d = 1
      {9, -103.0, 6.0, 1, "6"},       // bestnumparams > K - 1: d = 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bestnpar " << c.bestnpar << " logL " << c.bestLogL);
    TempCwd cwd;
    DalvexRun r = ThreeByThree(c.bestnpar, c.bestLogL);
    ASSERT_EQ(r.bestModel.bestindex, 1);
    const std::string out = StdoutOf([&] { OverdispersionEstimate(r); });
    EXPECT_NEAR(r.v, c.v, 1e-12);
    EXPECT_EQ(r.odparam, c.c);
    ASSERT_EQ(r.m2logL.size(), 5u);
    for (int s = 0; s < 5; ++s) EXPECT_EQ(r.m2logL[s], -2 * r.modelset.likelihoods[s]);
    if (c.shown == nullptr) {
      EXPECT_EQ(out, "");
      EXPECT_FALSE(FileExists("Dalvex_odWARNING.log"));
    } else {
      const std::string message = std::string(
                                      "\nPoor model structure as indicated by the high "
                                      "estimated overdispersion ") +
                                  c.shown + "\n";
      EXPECT_EQ(out, message);
      EXPECT_EQ(ReadFile("Dalvex_odWARNING.log"), message + "\n");
    }

    InformationCriteria(r);
    // Parameter counts: M0 c, C-1P 1 + c, B-2P 2 + c, User1-3P its stated 3 + c,
    // Msat-8P K - 1 + c.
    const double base[] = {0, 1, 2, 3, 8};
    const double n = 54;
    for (int s = 0; s < 5; ++s) {
      SCOPED_TRACE(r.modelset.modelnames[s]);
      const double k = base[s] + c.c;
      const double D = -2 * r.modelset.likelihoods[s] / r.v;
      EXPECT_NEAR(r.AICc[s], AICcOf(D, k, n), 1e-9);
      EXPECT_NEAR(r.KICc[s], KICcOf(D, k, n), 1e-9);
      EXPECT_NEAR(r.BIC[s], BICOf(D, k, n), 1e-9);
    }
    if (c.c == 0) {
      // C-1P, D = 205, k = 1, n = 54, worked out by hand: 205 + 2 + 4/52;
      // 205 + 54 ln(54/53) + 54 (53 * 5 - 2) / (53 * 51); 205 + ln 54.
      EXPECT_NEAR(r.AICc[1], 207.07692307692307, 1e-9);
      EXPECT_NEAR(r.KICc[1], 211.2635372248316, 1e-9);
      EXPECT_NEAR(r.BIC[1], 208.98898404656427, 1e-9);
    }
    // The criteria share one best model here: C-1P has the highest likelihood
    // by a margin that no parameter penalty outweighs.
    EXPECT_EQ(r.bestAindx, 1);
    EXPECT_EQ(r.bestKindx, 1);
    EXPECT_EQ(r.bestBindx, 1);
  }
}

TEST(ModelWeights, TiesGoToTheLowerNumberAndKeepNumberOrder) {
  TempCwd cwd;
  DalvexRun r =
      OpenedModelSet(3, 3, {12, 5, 3, 4, 15, 6, 2, 7, 1e-06}, {0.3, 0.3, 0.4}, {0.2, 0.5, 0.3});
  Add(r, "A-1P", -110, 1, 1);      // 1: best
  Add(r, "B-1P", -110, 1, 1);      // 2: tied with 1
  Add(r, "C-1P", -120, 1, 1);      // 3: 20 above the best under every criterion
  Add(r, "D-1P", -120, 1, 1);      // 4: tied with 3
  Add(r, "User1-2P", -111, 3, 2);  // 5
  // 6 to 35: three groups of ten tied models, interleaved, enough models for
  // an unstable sort to reorder equal weights.
  for (int i = 0; i < 30; ++i) Add(r, "E" + std::to_string(i) + "-1P", -112 - i % 3, 1, 1);
  Close(r, -106);  // 36: v = (220 - 212) / 7 <= 1.25, so c = 0
  OverdispersionEstimate(r);
  ASSERT_EQ(r.odparam, 0);
  InformationCriteria(r);
  ModelWeights(r);
  EXPECT_EQ(r.bestAindx, 1);
  EXPECT_EQ(r.bestKindx, 1);
  EXPECT_EQ(r.bestBindx, 1);

  const std::vector<double>* values[] = {&r.AICc, &r.KICc, &r.BIC};
  const std::vector<weights>* lists[] = {&r.lA, &r.lK, &r.lB};
  for (int x = 0; x < 3; ++x) {
    SCOPED_TRACE(x);
    const std::vector<double>& X = *values[x];
    const std::vector<weights>& l = *lists[x];
    const int T = 37;
    ASSERT_EQ(l.size(), 37u);
    // Naive ranking: lower value first, the lower number on equal values.
    std::vector<int> order;
    for (int s = 0; s < T; ++s) order.push_back(s);
    std::sort(order.begin(), order.end(),
              [&X](int a, int b) { return X[a] < X[b] || (X[a] == X[b] && a < b); });
    double lowest = X[order[0]], sum = 0;
    for (double value : X) sum += std::exp(-0.5 * (value - lowest));
    for (int t = 0; t < T; ++t) {
      EXPECT_EQ(l[t].index, order[t]) << t;
      EXPECT_EQ(l[t].delta, X[order[t]] - lowest);
      EXPECT_NEAR(l[t].weight, std::exp(-0.5 * (X[order[t]] - lowest)) / sum, 1e-15);
    }
    EXPECT_EQ(l[0].index, 1);
    EXPECT_EQ(l[1].index, 2);
    EXPECT_EQ(l[0].weight, l[1].weight);
    EXPECT_NEAR(Sum(l), 1.0, 1e-14);  // 37 rounded quotients
    // Models 3 and 4: delta 20 (to rounding), unnormalised weight exp(-10),
    // equal weights in number order.
    int p3 = -1, p4 = -1;
    for (int t = 0; t < T; ++t) {
      if (l[t].index == 3) p3 = t;
      if (l[t].index == 4) p4 = t;
    }
    EXPECT_EQ(p4, p3 + 1);
    EXPECT_NEAR(l[p3].delta, 20.0, 1e-12);
    EXPECT_NEAR(l[p3].weight / l[0].weight, std::exp(-10.0), 1e-16);
    EXPECT_EQ(l[p3].weight, l[p4].weight);
  }
}

TEST(ModelWeights, UndefinedCriteriaOfTinySamplesWeighNothing) {
  // Three matings (one empty cell filled): n = 3, reachable only with -force.
  TempCwd cwd;
  DalvexRun r = OpenedModelSet(2, 2, {1, 1, 1, 1e-06}, {0.5, 0.5}, {0.5, 0.5});
  Add(r, "C-1P", -2.0, 1, 1);                                        // 1: best
  Add(r, "Nan-1P", std::numeric_limits<double>::quiet_NaN(), 1, 1);  // 2
  Close(r, -0.5);  // 3: v = (4 - 1) / 2 = 1.5, so c = 1
  StdoutOf([&] { kvx_test::SelectAndAverage(r); });
  ASSERT_EQ(r.odparam, 1);
  // k: M0 1, C-1P 2, Nan-1P 2, Msat-3P 4. AICc needs n > k + 1, KICc n > k + 2.
  const double n = 3;
  const double D0 = -2 * r.modelset.likelihoods[0] / 1.5;
  EXPECT_NEAR(r.AICc[0], AICcOf(D0, 1, n), 1e-12);
  EXPECT_EQ(r.AICc[1], kInf);  // zero denominator
  EXPECT_EQ(r.AICc[2], kInf);  // log-likelihood not a number
  EXPECT_EQ(r.AICc[3], kInf);  // negative correction: 2 * 4 * 5 / (3 - 5)
  for (int s = 0; s < 4; ++s) EXPECT_EQ(r.KICc[s], kInf) << s;  // M0: n - k - 2 = 0
  EXPECT_EQ(r.BIC[2], kInf);
  for (int s : {0, 1, 3}) EXPECT_TRUE(std::isfinite(r.BIC[s])) << s;

  // AICc: only M0 is defined and takes all the weight.
  EXPECT_EQ(r.bestAindx, 0);
  EXPECT_EQ(r.lA[0].index, 0);
  EXPECT_EQ(r.lA[0].weight, 1.0);
  // KICc: no model is defined: M0 gets weight 1 and delta 0, the others
  // weight 0 and delta +infinity, in number order.
  EXPECT_EQ(r.bestKindx, 0);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(r.lK[t].index, t);
    EXPECT_EQ(r.lK[t].weight, t == 0 ? 1.0 : 0.0);
    EXPECT_EQ(r.lK[t].delta, t == 0 ? 0.0 : kInf);
  }
  // BIC: the three defined models share the weight as exp(-delta/2) do.
  double lowest = std::min({r.BIC[0], r.BIC[1], r.BIC[3]}), sum = 0;
  for (int s : {0, 1, 3}) sum += std::exp(-0.5 * (r.BIC[s] - lowest));
  for (const weights& w : r.lB) {
    if (w.index == 2) {
      EXPECT_EQ(w.weight, 0.0);
      EXPECT_EQ(w.delta, kInf);
    } else {
      EXPECT_NEAR(w.weight, std::exp(-0.5 * (r.BIC[w.index] - lowest)) / sum, 1e-15);
    }
  }
  EXPECT_EQ(r.lB.back().index, 2);
  for (const std::vector<weights>* l : {&r.lA, &r.lK, &r.lB}) EXPECT_NEAR(Sum(*l), 1.0, 1e-15);

  // Nothing that is not a number reaches the averages and their errors.
  for (const std::vector<double>* v :
       {&r.avgA, &r.avgK, &r.avgB, &r.avgAn, &r.avgKn, &r.avgBn, &r.seA, &r.seK, &r.seB})
    for (double x : *v) EXPECT_TRUE(std::isfinite(x));
  // KICc fell back on M0: averages 1, no error.
  EXPECT_EQ(r.avgK, std::vector<double>(4, 1.0));
  EXPECT_EQ(r.seK, std::vector<double>(4, 0.0));

  // Nor the multi-model and best-fit reports, under each criterion; SLmodel 0
  // lists the models of weight 0 under KICc, BIC lists them always.
  r.SLmodel = 0.0;
  r.chitests.assign(5, {1.0, 0.5});
  r.pval.assign(5, 0.5);
  r.resultsDir = "Dlv_Results/";
  r.dataName = "tiny.txt";
  std::filesystem::create_directory("Dlv_Results");
  for (const std::string ic : {"AICc", "KICc", "BIC"}) {
    SCOPED_TRACE(ic);
    DalvexRun run = r;
    run.IC = ic;
    ReportEmission(run);
    for (const std::string kind : {"_MultiModel_Kov_", "_BestFitModel_Kov_"}) {
      const std::string text = ReadFile("Dlv_Results/" + ic + kind + "tiny.txt.out");
      EXPECT_NE(text.find("Observed matings"), std::string::npos) << kind;
      EXPECT_EQ(text.find("nan"), std::string::npos) << kind;
    }
  }
  const std::string listed = ReadFile("Dlv_Results/KICc_MultiModel_Kov_tiny.txt.out");
  EXPECT_NE(listed.find("Nan-1P\tinf\t0.0000\n"), std::string::npos);
}

TEST(ModelWeights, CriteriaOfVeryLargeSamplesStillFindTheirBest) {
  // -2 logL above 2147483647 for every model: the lowest value is found all
  // the same, and its model ranks first with the weight.
  TempCwd cwd;
  DalvexRun r = OpenedModelSet(2, 2, {30, 10, 20, 40}, {0.5, 0.5}, {0.5, 0.5});
  Add(r, "C-1P", -110, 1, 1);
  Close(r, -90);
  r.modelset.likelihoods = {-1.5e9, -1.2e9, -1.2e9 + 1};
  r.bestModel = BestModel{1, 1, 0};
  OverdispersionEstimate(r);  // (2.4e9 - (2.4e9 - 2)) / 2 = 1: v = 1, D = -2 logL
  ASSERT_EQ(r.v, 1.0);
  InformationCriteria(r);
  ModelWeights(r);
  EXPECT_EQ(r.bestAindx, 1);
  EXPECT_EQ(r.bestKindx, 1);
  EXPECT_EQ(r.bestBindx, 1);
  for (const std::vector<weights>* l : {&r.lA, &r.lK, &r.lB}) {
    EXPECT_EQ((*l)[0].index, 1);
    EXPECT_EQ((*l)[0].delta, 0.0);
    EXPECT_NEAR(Sum(*l), 1.0, 1e-15);
  }
}

TEST(ModelSelection, EmptyModelSetIsLeftAlone) {
  DalvexRun r;
  OverdispersionEstimate(r);
  InformationCriteria(r);
  ModelWeights(r);
  EXPECT_EQ(r.v, 1.0);
  EXPECT_TRUE(r.m2logL.empty());
  EXPECT_TRUE(r.lA.empty());
}

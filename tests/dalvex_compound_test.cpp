// Tests of the separated and compound families (FemaleCompetitionModels,
// MaleCompetitionModels): the models each table shape gets, their cells,
// estimates, variances and descriptions, the compound fits against an exact
// maximum of the likelihood, the marks of a simplex that gives up, and the
// console lines.
#include "dalvex_compound.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "dalvex_modelset.h"
#include "model_test_util.h"
#include "run_test_util.h"
#include "test_util.h"

namespace {

using kvx_test::CheckedRun;
using kvx_test::Groups;
using kvx_test::ModelIndex;
using kvx_test::OpenedModelSet;
using kvx_test::StdoutOf;
using kvx_test::Vec;

void RunPhase(DalvexRun& r, CompetitionSex sex) {
  if (sex == CompetitionSex::kFemale)
    FemaleCompetitionModels(r);
  else
    MaleCompetitionModels(r);
}

DalvexRun Phase(int k1, int k2, CompetitionSex sex, int shift = 0) {
  DalvexRun r = OpenedModelSet(CheckedRun(kvx_test::Skewed(k1, k2, shift)));
  RunPhase(r, sex);
  return r;
}

const char* SexName(CompetitionSex sex) { return sex == CompetitionSex::kFemale ? "F" : "M"; }

// s (N - s) / (N^3 q^2), the variance of a ratio-of-sums propensity.
double Var(double s, double q, double N) { return s * (N - s) / (N * N * N * q * q); }

double Sum(const fargs_parammodel& c, const std::vector<int>& cells, bool counts) {
  double s = 0;
  for (int k : cells) s += counts ? c[kCellcounts][k] : kvx_test::W(c, k);
  return s;
}

// The expected K propensities, variances and flags when parameter t, of value
// value[t], owns the cells groups[t] and its variance comes from the sums over
// varcells[t]; every other cell has 1, 0 and no flag.
struct Expected {
  Vec m, var;
  std::vector<bool> mask;
};

Expected Build(const fargs_parammodel& c, const Groups& groups, const Vec& value,
               const Groups& varcells) {
  const int K = static_cast<int>(c[kCellcounts].size());
  const double N = kvx_test::Total(c[kCellcounts]);
  Expected e{Vec(K, 1.0), Vec(K, 0.0), std::vector<bool>(K, false)};
  for (std::size_t t = 0; t < groups.size(); ++t)
    for (int k : groups[t]) {
      e.m[k] = value[t];
      e.var[k] = Var(Sum(c, varcells[t], true), Sum(c, varcells[t], false), N);
      e.mask[k] = true;
    }
  return e;
}

void ExpectModel(const DalvexRun& r, int model, const Expected& e, double rel) {
  kvx_test::ExpectClose(r.modelset.propensities[model].Dense(), e.m, rel);
  kvx_test::ExpectClose(r.modelset.variances[model].Dense(), e.var, rel);
  EXPECT_EQ(r.modelset.mask[model].Dense(), e.mask);
}

}  // namespace

TEST(CompetitionModels, ModelsOfEachTableShape) {
  struct Case {
    int k1, k2;
    CompetitionSex sex;
    std::vector<std::string> names;
  };
  const std::vector<std::string> female = {"SfemC-2P", "SfemC-HP", "SfemCA-HP", "SfemC-2Pc",
                                           "SfemC-HPc "};
  const std::vector<std::string> male = {"SmaleC-2P", "SmaleC-HP", "SmaleCA-HP", "SmaleC-2Pc",
                                         "SmaleC-HPc"};
  const Case cases[] = {
      {3, 3, CompetitionSex::kFemale, female},
      {3, 4, CompetitionSex::kMale, male},
      // A sex with two classes: models 1, 3 and 4 only.
      {2, 3, CompetitionSex::kFemale, {"SfemC-2P", "SfemCA-HP", "SfemC-2Pc"}},
      {3, 2, CompetitionSex::kMale, {"SmaleC-2P", "SmaleCA-HP", "SmaleC-2Pc"}},
      {2, 2, CompetitionSex::kMale, {"SmaleC-2P", "SmaleCA-HP", "SmaleC-2Pc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k1 << "x" << c.k2 << " " << SexName(c.sex));
    const DalvexRun r = Phase(c.k1, c.k2, c.sex);
    std::vector<std::string> want = {"M0"};
    want.insert(want.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(r.modelset.modelnames, want);
    EXPECT_EQ(r.modelset.param_estim.size(), want.size());
    EXPECT_EQ(r.modelset.variances.size(), want.size());
  }
  // Model 3 of a sex with two classes has the parameters a (b) and c1.
  EXPECT_EQ(Phase(2, 3, CompetitionSex::kFemale).modelset.param_estim[2].size(), 2u);

  DalvexRun off = OpenedModelSet(CheckedRun(kvx_test::Skewed(3, 3, 0)));
  off.models_seppar = false;
  FemaleCompetitionModels(off);
  MaleCompetitionModels(off);
  EXPECT_EQ(off.modelset.modelnames.size(), 1u);
}

// The closed-form models against a naive ratio-of-sums fit of hand-written
// cell groups: parameter t owns groups[t].
TEST(CompetitionModels, ClosedFormModelsMatchANaiveGroupFit) {
  struct Case {
    int k1, k2;
    CompetitionSex sex;
    const char* name;
    Groups groups;
  };
  const CompetitionSex F = CompetitionSex::kFemale, M = CompetitionSex::kMale;
  const Case cases[] = {
      {3, 3, F, "SfemC-2P", {{0, 1, 2}, {4, 8}}},
      {3, 3, F, "SfemC-HP", {{0, 1, 2}, {4}, {8}}},
      // Odd square table: the anti-diagonal cell of the middle row is (1, 1).
      {3, 3, F, "SfemCA-HP", {{0, 1, 2}, {4}, {6}}},
      // k1 > k2: the anti-diagonal cell of row k2-1 is (2, 0) and carries c2.
      {4, 3, F, "SfemCA-HP", {{0, 1, 2}, {4}, {6}}},
      {2, 3, F, "SfemCA-HP", {{0, 1, 2}, {4}}},
      {3, 4, F, "SfemC-HP", {{0, 1, 2, 3}, {5}, {10}}},
      {3, 3, M, "SmaleC-HP", {{0, 3, 6}, {4}, {8}}},
      // Column 0 beyond the H pattern rows carries b: cell (3, 0) = 9.
      {4, 3, M, "SmaleC-2P", {{0, 3, 6, 9}, {4, 8}}},
      // k1 < k2: rows 0 and 1 carry c1 at (0, 3) and c2 at (1, 2); the
      // anti-diagonal cell (2, 1) of row H-1 has no parameter.
      {3, 4, M, "SmaleCA-HP", {{0, 4, 8}, {3}, {6}}},
      // k1 >= k2: the anti-diagonal cell (2, 0) of row H-1 is in column 0.
      {4, 3, M, "SmaleCA-HP", {{0, 3, 6, 9}, {2}, {4}}},
      {3, 2, M, "SmaleCA-HP", {{0, 2, 4}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k1 << "x" << c.k2 << " " << c.name);
    const fargs_parammodel table = kvx_test::Skewed(c.k1, c.k2, 1);
    DalvexRun r = OpenedModelSet(CheckedRun(table));
    RunPhase(r, c.sex);
    const int model = ModelIndex(r, c.name);
    const kvx_test::GroupFit want = kvx_test::FitGroups(table, c.groups);
    kvx_test::ExpectClose(r.modelset.param_estim[model], want.a);
    EXPECT_NEAR(r.modelset.likelihoods[model], want.logL, 1e-9 * std::fabs(want.logL));
    ExpectModel(r, model, Build(table, c.groups, want.a, c.groups), 1e-12);
  }
}

namespace {

// The exact maximum of a log-linear likelihood in two parameters:
// logL(theta) = sum_k n_k ln pi_k with pi_k proportional to
// base_k * exp(x_k . theta), theta = (ln first, ln second). It is concave, so
// Newton's method (with step halving as a safeguard) finds the maximum.
struct LogLinear {
  Vec n, base;
  std::vector<std::array<double, 2>> x;
};

double LogL(const LogLinear& m, const std::array<double, 2>& th) {
  double Z = 0, l = 0;
  for (std::size_t k = 0; k < m.n.size(); ++k)
    Z += m.base[k] * std::exp(m.x[k][0] * th[0] + m.x[k][1] * th[1]);
  for (std::size_t k = 0; k < m.n.size(); ++k)
    l += m.n[k] * (std::log(m.base[k]) + m.x[k][0] * th[0] + m.x[k][1] * th[1] - std::log(Z));
  return l;
}

double MaxLogL(const LogLinear& m, std::array<double, 2>& th) {
  th = {0.0, 0.0};
  const double N = kvx_test::Total(m.n);
  for (int iter = 0; iter < 200; ++iter) {
    double Z = 0, e0 = 0, e1 = 0, e00 = 0, e01 = 0, e11 = 0, s0 = 0, s1 = 0;
    for (std::size_t k = 0; k < m.n.size(); ++k) {
      const double p = m.base[k] * std::exp(m.x[k][0] * th[0] + m.x[k][1] * th[1]);
      Z += p;
      e0 += p * m.x[k][0];
      e1 += p * m.x[k][1];
      e00 += p * m.x[k][0] * m.x[k][0];
      e01 += p * m.x[k][0] * m.x[k][1];
      e11 += p * m.x[k][1] * m.x[k][1];
      s0 += m.n[k] * m.x[k][0];
      s1 += m.n[k] * m.x[k][1];
    }
    e0 /= Z, e1 /= Z, e00 /= Z, e01 /= Z, e11 /= Z;
    const double g0 = s0 - N * e0, g1 = s1 - N * e1;
    // Minus the Hessian: N times the covariance of x.
    const double h00 = N * (e00 - e0 * e0), h01 = N * (e01 - e0 * e1), h11 = N * (e11 - e1 * e1);
    const double det = h00 * h11 - h01 * h01;
    std::array<double, 2> d = {(h11 * g0 - h01 * g1) / det, (h00 * g1 - h01 * g0) / det};
    const double before = LogL(m, th);
    double step = 1;
    std::array<double, 2> next;
    do {
      next = {th[0] + step * d[0], th[1] + step * d[1]};
      step /= 2;
    } while (LogL(m, next) < before && step > 1e-10);
    th = next;
    if (std::fabs(d[0]) + std::fabs(d[1]) < 1e-14) break;
  }
  return LogL(m, th);
}

}  // namespace

// The compound fits reach the maximum of their likelihood, found here by
// Newton's method; the H-parameter model's stage-one values are its closed-form
// ratios against the reference cells, written out by hand per table.
TEST(CompetitionModels, CompoundFitsReachTheMaximumLikelihood) {
  struct Case {
    int k1, k2;
    CompetitionSex sex;
    std::vector<int> selection;  // row 0 or column 0
    std::vector<int> stage_one;  // homotype cells 1 ... H-2
    int last;                    // the last homotype cell, (H-1, H-1)
    std::vector<int> reference;  // reference cells of stage one
  };
  const CompetitionSex F = CompetitionSex::kFemale, M = CompetitionSex::kMale;
  const Case cases[] = {
      {3, 3, F, {0, 1, 2}, {4}, 8, {3, 5, 6, 7}},
      {3, 3, M, {0, 3, 6}, {4}, 8, {1, 2, 5, 7}},
      // 3 x 4: the last homotype cell is (2, 2), and (2, 3) is a reference cell.
      {3, 4, F, {0, 1, 2, 3}, {5}, 10, {4, 6, 7, 8, 9, 11}},
      {3, 4, M, {0, 4, 8}, {5}, 10, {1, 2, 3, 6, 7, 9, 11}},
      {4, 3, F, {0, 1, 2}, {4}, 8, {3, 5, 6, 7, 9, 10, 11}},
      {4, 3, M, {0, 3, 6, 9}, {4}, 8, {1, 2, 5, 7, 10, 11}},
      {4, 4, F, {0, 1, 2, 3}, {5, 10}, 15, {4, 6, 7, 8, 9, 11, 12, 13, 14}},
      {4, 4, M, {0, 4, 8, 12}, {5, 10}, 15, {1, 2, 3, 6, 7, 9, 11, 13, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k1 << "x" << c.k2 << " " << SexName(c.sex));
    const fargs_parammodel table = kvx_test::Skewed(c.k1, c.k2, 2);
    DalvexRun r = OpenedModelSet(CheckedRun(table));
    RunPhase(r, c.sex);
    const bool female = c.sex == F;
    const int K = c.k1 * c.k2;
    const Vec& n = table[kCellcounts];
    std::vector<int> rest(c.selection.begin() + 1, c.selection.end());  // without (0, 0)
    std::vector<int> homotype = c.stage_one;
    homotype.push_back(c.last);

    // Model 4: (0, 0) a*c, the rest of the first class a, homotype cells 1 ... H-1 c.
    {
      LogLinear ll{n, Vec(K), std::vector<std::array<double, 2>>(K, {0.0, 0.0})};
      for (int k = 0; k < K; ++k) ll.base[k] = kvx_test::W(table, k);
      for (int k : c.selection) ll.x[k][0] = 1;
      for (int k : homotype) ll.x[k][1] = 1;
      ll.x[0][1] = 1;
      std::array<double, 2> th;
      const double max = MaxLogL(ll, th);
      const int model = ModelIndex(r, female ? "SfemC-2Pc" : "SmaleC-2Pc");
      EXPECT_NEAR(r.modelset.likelihoods[model], max, 1e-6);
      const double a = std::exp(th[0]), cc = std::exp(th[1]);
      kvx_test::ExpectClose(r.modelset.param_estim[model], {a, cc}, 1e-5);
      const Vec& est = r.modelset.param_estim[model];
      ExpectModel(r, model,
                  Build(table, {{0}, rest, homotype}, {est[0] * est[1], est[0], est[1]},
                        {{0}, rest, homotype}),
                  1e-12);
    }

    // Model 5: stage one, then (0, 0) a*c1, the rest a, the last homotype c1.
    {
      const double rho = Sum(table, c.reference, true) / Sum(table, c.reference, false);
      Vec stage;
      for (int k : c.stage_one) stage.push_back(n[k] / kvx_test::W(table, k) / rho);
      LogLinear ll{n, Vec(K), std::vector<std::array<double, 2>>(K, {0.0, 0.0})};
      for (int k = 0; k < K; ++k) ll.base[k] = kvx_test::W(table, k);
      for (std::size_t t = 0; t < stage.size(); ++t) ll.base[c.stage_one[t]] *= stage[t];
      for (int k : c.selection) ll.x[k][0] = 1;
      ll.x[0][1] = ll.x[c.last][1] = 1;
      std::array<double, 2> th;
      const double max = MaxLogL(ll, th);
      const int model = ModelIndex(r, female ? "SfemC-HPc " : "SmaleC-HPc");
      EXPECT_NEAR(r.modelset.likelihoods[model], max, 1e-6);
      const Vec& est = r.modelset.param_estim[model];
      ASSERT_EQ(est.size(), 2 + stage.size());  // {a, c1, c2, ..., c(H-1)}
      kvx_test::ExpectClose({est[0], est[1]}, {std::exp(th[0]), std::exp(th[1])}, 1e-5);
      kvx_test::ExpectClose({est.begin() + 2, est.end()}, stage, 1e-12);
      Groups groups = {{0}, rest, {c.last}}, sums = {{0}, rest, {c.last}};
      Vec values = {est[0] * est[1], est[0], est[1]};
      for (std::size_t t = 0; t < stage.size(); ++t) {
        groups.push_back({c.stage_one[t]});
        sums.push_back({c.stage_one[t]});
        values.push_back(stage[t]);
      }
      ExpectModel(r, model, Build(table, groups, values, sums), 1e-12);
    }
  }
}

TEST(CompetitionModels, DescriptionsWithTheirPatterns) {
  struct Case {
    int k1, k2;
    CompetitionSex sex;
    const char* name;
    std::string description;
  };
  const CompetitionSex F = CompetitionSex::kFemale, M = CompetitionSex::kMale;
  const Case cases[] = {
      {3, 3, F, "SfemC-2P",
       "Mate choice model (c parameter) with female intra-sexual competition (a parameter): m1j "
       "= a, if i>1 mii = c, 1 otherwise\n"
       "a\ta\ta\t\n1\tc\t1\t\n1\t1\tc\t\n"},
      {3, 4, F, "SfemCA-HP",
       "Mate choice model (cj parameters) with female intra-sexual competition (a parameter): "
       "m1j = a, if i>1 mi,j=k2+1-i = c(i-1), 1 otherwise\n"
       "a\ta\ta\ta\t\n1\t1\tc1\t1\t\n1\tc2\t1\t1\t\n"},
      {3, 4, F, "SfemC-HPc ",
       "Compound H parameter model with female sexual selection: m11 = ac1, m1j = a, if i>1 mii "
       "= ck with cHH=c1, 1 otherwise\n"
       "ac1\ta\ta\ta\t\n1\tc2\t1\t1\t\n1\t1\tc1\t1\t\n"},
      // k1 < k2: row H-1 shows no anti-diagonal parameter.
      {3, 4, M, "SmaleCA-HP",
       "Mate choice model (cj parameters) with male intra-sexual competition (b parameter): mi1 "
       "= b, if i<3 mi,j=k2+1-i = ci, 1 otherwise\n"
       "b\t1\t1\tc1\t\nb\t1\tc2\t1\t\nb\t1\t1\t1\t\n"},
      // Three pattern rows only, although column 0 has four cells.
      {4, 3, M, "SmaleC-2Pc",
       "Compound two parameter model with male sexual selection: m11 = bc, i>1: mi1 = b, j>1: "
       "mjj = c, 1 otherwise\n"
       "bc\t1\t1\t\nb\tc\t1\t\nb\t1\tc\t\n"},
      {4, 4, M, "SmaleC-HPc",
       "Compound H parameter model with male sexual selection: m11 = bc1, mi1 = b, if j>1 mjj = "
       "ck with mHH=c1, 1 otherwise\n"
       "bc1\t1\t1\t1\t\nb\tc2\t1\t1\t\nb\t1\tc3\t1\t\nb\t1\t1\tc1\t\n"},
      {3, 3, M, "SmaleC-HP",
       "Mate choice model (cj parameters) with male intra-sexual competition (a parameter): mi1 "
       "= b, if j>1 mjj = cj, 1 otherwise\n"
       "b\t1\t1\t\nb\tc1\t1\t\nb\t1\tc2\t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k1 << "x" << c.k2 << " " << c.name);
    const DalvexRun r = Phase(c.k1, c.k2, c.sex);
    EXPECT_EQ(r.modelset.modeldescription[ModelIndex(r, c.name)], c.description);
  }
}

TEST(CompetitionModels, ConsoleLinesOnlyWithVerbose) {
  struct Case {
    int k1;
    CompetitionSex sex;
    bool verbose;
    std::string out;
  };
  const Case cases[] = {
      {3, CompetitionSex::kFemale, true, "SfemC-2pc done\n"},
      {3, CompetitionSex::kMale, true, "SmaleC-2pc done\nMale separated parameters done\n"},
      // Without model 5 the male phase still ends with its line.
      {2, CompetitionSex::kMale, true, "SmaleC-2pc done\nMale separated parameters done\n"},
      {3, CompetitionSex::kFemale, false, ""},
      {3, CompetitionSex::kMale, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k1 << "x3 " << SexName(c.sex) << " " << c.verbose);
    DalvexRun r = OpenedModelSet(CheckedRun(kvx_test::Skewed(c.k1, 3, 0)));
    r.verbose = c.verbose;
    EXPECT_EQ(StdoutOf([&] { RunPhase(r, c.sex); }), c.out);
  }
}

// A stage-one cell without matings gives that cell propensity 0 and the
// H-parameter objective the value NaN (0 ln 0) at every point, so the simplex
// never converges and stops at its evaluation limit. (The table checks fill empty
// cells, so only a prepared record gets here.)
TEST(CompetitionModels, SimplexFailureMarksNameAndDescription) {
  kvx_test::TempCwd cwd;
  for (CompetitionSex sex : {CompetitionSex::kFemale, CompetitionSex::kMale}) {
    SCOPED_TRACE(SexName(sex));
    fargs_parammodel table = kvx_test::Skewed(3, 3, 0);
    table[kCellcounts][4] = 0.0;  // (1, 1), the stage-one cell
    DalvexRun r = OpenedModelSet(CheckedRun(table));
    const std::string out = StdoutOf([&] { RunPhase(r, sex); });
    const bool female = sex == CompetitionSex::kFemale;
    const auto& names = r.modelset.modelnames;
    ASSERT_EQ(names.size(), 6u);
    // Model 4 of the male phase gives up as well here (its simplex steps onto
    // the lower bound of c, where the empty cell makes the objective NaN):
    // whichever model fails carries both marks.
    for (int model : {4, 5}) {
      const std::string& name = names[model];
      const bool marked = name.size() > 4 && name.substr(name.size() - 4) == "_???";
      const std::string d = r.modelset.modeldescription[model].text();
      EXPECT_EQ(marked, d.find("_NUMERICAL_OPT_FAILURE") != std::string::npos) << name;
    }
    EXPECT_EQ(names[5], female ? "SfemC-HPc _???" : "SmaleC-HPc_???");
    const std::string d = r.modelset.modeldescription[5].text();
    const std::string mark = "\t\n_NUMERICAL_OPT_FAILURE";
    ASSERT_GE(d.size(), mark.size());
    EXPECT_EQ(d.substr(d.size() - mark.size()), mark);
    EXPECT_EQ(d.find("_NUMERICAL"), d.size() - mark.size() + 2);
    EXPECT_EQ(r.modelset.param_estim[5].size(), 3u);  // the model stays in the set
    EXPECT_NE(out.find("In double bounded b_amoeba procedure, NMAX exceeded 2000000. The "
                       "optimum was not reached.\n"),
              std::string::npos);
  }
  EXPECT_NE(kvx_test::ReadFile("Dalvex_WARNING.log").find("NMAX exceeded"), std::string::npos);
}

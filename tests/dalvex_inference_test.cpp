// Tests of multi-model inference: the ranked lists scaled to each model's
// reference value and mean propensity, the in-place rescaling of the model
// set, the model-averaged propensities and their unconditional standard
// errors, checked against a naive computation written model by model.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "dalvex_modelset.h"
#include "run_test_util.h"

namespace {

using Vec = std::vector<double>;

// The 2 x 3 table of these tests: 86 matings, p1 = (0.4, 0.6),
// p2 = (0.3, 0.3, 0.4). Models (cells row-major, 0 to 5):
//   0 M0
//   1 C-1P      cells 0, 4: 2.0 (variance 0.04)
//   2 Smale-1P  cells 1, 4: 0.6 (variance 0.01)
//   3 B-2P      cells 0, 4: 1.8 (variance 0.05); cell 5: 0.7 (variance 0.03),
//               a cell that no other model estimates
//   4 Msat-5P   every cell, mask without the last
DalvexRun InferenceRun() {
  DalvexRun r = kvx_test::OpenedModelSet(2, 3, {20, 8, 6, 10, 30, 12}, {0.4, 0.6}, {0.3, 0.3, 0.4});
  auto add = [&r](const std::string& name, const std::map<int, std::pair<double, double>>& cells) {
    FittedModel m;
    m.name = name;
    m.description = name + "\n";
    m.logL = -200;
    m.propensities.assign(6, 1.0);
    m.variances.assign(6, 0.0);
    m.mask.assign(6, false);
    for (const auto& [c, pv] : cells) {
      m.propensities[c] = pv.first;
      m.variances[c] = pv.second;
      m.mask[c] = true;
      m.estimates.push_back(pv.first);
    }
    m.npar = static_cast<int>(cells.size());
    AddModel(r, std::move(m));
  };
  add("C-1P", {{0, {2.0, 0.04}}, {4, {2.0, 0.04}}});
  add("Smale-1P", {{1, {0.6, 0.01}}, {4, {0.6, 0.01}}});
  add("B-2P", {{0, {1.8, 0.05}}, {4, {1.8, 0.05}}, {5, {0.7, 0.03}}});
  SaturatedModel(r);
  ModelSetCheck(r);
  r.v = 1.5;
  return r;
}

std::vector<weights> List(const std::vector<std::pair<int, double>>& entries) {
  std::vector<weights> l;
  double delta = 0;
  for (const auto& [index, weight] : entries) {
    l.push_back(weights{index, weight, delta});
    delta += 1.25;  // any value: the deltas are only copied
  }
  return l;
}

// Best model B-2P with weight w0 in lA, the rest shared 0.5 : 0.3 : 0.2 : 0;
// in lK Smale-1P leads (it stands at position 2 of lA); in lB M0.
void SetLists(DalvexRun& r, double w0) {
  const double rest = 1 - w0;
  r.lA = List({{3, w0}, {1, rest * 0.5}, {2, rest * 0.3}, {4, rest * 0.2}, {0, 0.0}});
  r.lK = List({{2, 0.5}, {3, 0.3}, {4, 0.15}, {1, 0.05}, {0, 0.0}});
  r.lB = List({{0, 0.6}, {1, 0.4}, {2, 0.0}, {3, 0.0}, {4, 0.0}});
}

// ---- Naive twin: every quantity written model by model from the set as
// it was before the rescaling. ----
struct NaiveModel {
  Vec scaled;    // propensities / reference value
  double mean;   // sum_ij scaled_ij p1_i p2_j
  Vec variance;  // variances / reference^2, times mean^2 without normalize
};

NaiveModel NaiveOf(const Vec& p, const Vec& var, const std::vector<bool>& mask, const Vec& p1,
                   const Vec& p2, bool normalize) {
  double L = 1.0;
  for (int c = 0; c < 6; ++c)
    if (!mask[c] && p[c] != 1.0) {
      L = p[c];
      break;
    }
  NaiveModel m;
  m.mean = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) {
      m.scaled.push_back(p[i * 3 + j] / L);
      m.mean += m.scaled.back() * p1[i] * p2[j];
    }
  for (int c = 0; c < 6; ++c)
    m.variance.push_back(var[c] / (L * L) * (normalize ? 1.0 : m.mean * m.mean));
  return m;
}

struct NaiveResult {
  Vec avg, avgn, se;
};

NaiveResult NaiveAverage(const std::vector<NaiveModel>& models, const std::vector<CellFlags>& masks,
                         const std::vector<weights>& l, double SLmodel, bool normalize, double v) {
  const NaiveModel& best = models[l[0].index];
  const CellFlags& bestmask = masks[l[0].index];
  const bool others = l[0].weight < 1 - SLmodel;
  NaiveResult res;
  for (int c = 0; c < 6; ++c) {
    if (!bestmask[c]) {
      res.avg.push_back(best.scaled[c]);
      res.avgn.push_back(best.scaled[c] / best.mean);
      continue;
    }
    double sw = 0, s = 0, sn = 0;
    for (const weights& w : l) {
      if (!masks[w.index][c] || (!others && w.index != l[0].index)) continue;
      sw += w.weight;
      s += w.weight * models[w.index].scaled[c];
      sn += w.weight * models[w.index].scaled[c] / models[w.index].mean;
    }
    res.avg.push_back(s / sw);
    res.avgn.push_back(sn / sw);
  }
  if (!normalize) {
    double ref = 1.0;
    for (int c = 0; c < 6; ++c)
      if (!bestmask[c]) {
        ref = res.avg[c];
        break;
      }
    for (double& x : res.avg) x /= ref;
  }
  for (int c = 0; c < 6; ++c) {
    double se = 0;
    if (bestmask[c])
      for (const weights& w : l) {
        if (!masks[w.index][c]) continue;
        const NaiveModel& m = models[w.index];
        const double value = normalize ? m.scaled[c] / m.mean : m.scaled[c];
        const double centre = normalize ? res.avgn[c] : res.avg[c];
        se += w.weight * std::sqrt(m.variance[c] * v + (value - centre) * (value - centre));
      }
    res.se.push_back(se);
  }
  return res;
}

void ExpectNear(const Vec& got, const Vec& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t c = 0; c < want.size(); ++c)
    EXPECT_NEAR(got[c], want[c], 1e-12 * std::max(1.0, std::fabs(want[c])))
        << what << " cell " << c;
}

void RunInference(DalvexRun& r) {
  RankedModelLists(r);
  ModelAveraging(r);
  UnconditionalErrors(r);
}

}  // namespace

TEST(RankedModelLists, ReferenceValuesMeansAndTheRescaledModelSet) {
  for (bool normalize : {false, true}) {
    SCOPED_TRACE(normalize ? "normalize" : "plain");
    DalvexRun r = InferenceRun();
    r.normalize = normalize;
    SetLists(r, 0.94);
    const ModelSet before = r.modelset;
    RankedModelLists(r);
    const ModelSet& ms = r.modelset;
    const double Lsat = before.propensities[4][5];  // the saturated model's last cell
    ASSERT_NE(Lsat, 1.0);

    // odqe: p1_i p2_j row-major.
    ExpectNear(r.odqe, {0.12, 0.12, 0.16, 0.18, 0.18, 0.24}, "odqe");

    // Naive twin of every model.
    std::vector<NaiveModel> naive;
    for (int e = 0; e < 5; ++e)
      naive.push_back(NaiveOf(before.propensities[e].Dense(), before.variances[e].Dense(),
                              before.mask[e].Dense(), r.p1, r.p2, normalize));

    const std::vector<estim_m>* us[] = {&r.estimAu, &r.estimKu, &r.estimBu};
    const std::vector<estim_m>* ns[] = {&r.estimA, &r.estimK, &r.estimB};
    const std::vector<weights>* ls[] = {&r.lA, &r.lK, &r.lB};
    const Vec* means[] = {&r.meanA, &r.meanK, &r.meanB};
    for (int x = 0; x < 3; ++x) {
      ASSERT_EQ(us[x]->size(), 5u);
      ASSERT_EQ(ns[x]->size(), 5u);
      for (int t = 0; t < 5; ++t) {
        const weights& w = (*ls[x])[t];
        const estim_m& u = (*us[x])[t];
        EXPECT_EQ(u.index, w.index);
        EXPECT_EQ(u.weight, w.weight);
        EXPECT_EQ(u.delta, w.delta);
        EXPECT_EQ((*ns[x])[t].index, w.index);
        ExpectNear(u.values.ToVector(), naive[w.index].scaled, "reference-scaled values");
        EXPECT_NEAR((*means[x])[t], naive[w.index].mean, 1e-12);
        Vec normed = naive[w.index].scaled;
        for (double& v : normed) v /= naive[w.index].mean;
        ExpectNear((*ns[x])[t].values.ToVector(), normed, "mean-normalised values");
      }
    }
    // Reference 1.0: the built-in models' scaled values are their propensities.
    for (int t = 0; t < 5; ++t) {
      if (r.estimAu[t].index != 4) {
        EXPECT_EQ(r.estimAu[t].values, before.propensities[r.estimAu[t].index].Dense());
      }
    }
    // The saturated model (position 3 of lA): 1.0 in its last cell.
    ASSERT_EQ(r.estimAu[3].index, 4);
    EXPECT_EQ(r.estimAu[3].values[5], 1.0);
    // Model 2 at position 2 of lA and 0 of lK: one reference, one mean.
    ASSERT_EQ(r.lA[2].index, 2);
    ASSERT_EQ(r.lK[0].index, 2);
    EXPECT_EQ(r.meanA[2], r.meanK[0]);
    EXPECT_EQ(r.estimA[2].values, r.estimK[0].values);

    // The set itself: propensities divided by L once, variances by L^2, and
    // without normalize times the square of the mean.
    for (int e = 0; e < 5; ++e) {
      SCOPED_TRACE(e);
      ExpectNear(ms.propensities[e].Dense(), naive[e].scaled, "propensities");
      ExpectNear(ms.variances[e].Dense(), naive[e].variance, "variances");
      EXPECT_EQ(ms.mask[e].Dense(), before.mask[e].Dense());
    }
    // Every record holds exactly the doubles of a copy of the rescaled set:
    // the model's propensities, and in the normalised lists those divided by
    // its mean.
    for (int x = 0; x < 3; ++x)
      for (int t = 0; t < 5; ++t) {
        const int e = (*us[x])[t].index;
        Vec divided = ms.propensities[e].Dense();
        for (double& v : divided) v = v / (*means[x])[t];
        EXPECT_EQ((*us[x])[t].values, ms.propensities[e].Dense());
        EXPECT_EQ((*ns[x])[t].values, divided);
      }
    // A built-in model, by hand: C-1P has mean 0.12*2 + 0.12 + 0.16 + 0.18 +
    // 0.18*2 + 0.24 = 1.3, so its variance 0.04 becomes 0.04 * 1.69 without
    // normalize and stays 0.04 with it.
    EXPECT_NEAR(r.meanA[1], 1.3, 1e-15);
    EXPECT_NEAR(ms.variances[1][0], normalize ? 0.04 : 0.04 * 1.69, 1e-15);
    EXPECT_NEAR(
        ms.variances[4][2],
        before.variances[4][2] / (Lsat * Lsat) * (normalize ? 1.0 : r.meanA[3] * r.meanA[3]),
        1e-15);
  }
}

// The records read the model set's propensities in place. A copied list (or
// a copied run) keeps the values it was copied with when the model set then
// changes; a moved run keeps reading its own model set.
TEST(RankedModelLists, CopiesKeepTheirValuesAndMovesKeepReading) {
  DalvexRun r = InferenceRun();
  SetLists(r, 0.5);
  RankedModelLists(r);
  const std::vector<estim_m> copyA = r.estimA, copyAu = r.estimAu;
  std::vector<Vec> wantA, wantAu;
  for (std::size_t t = 0; t < copyA.size(); ++t) {
    wantA.push_back(r.estimA[t].values.ToVector());
    wantAu.push_back(r.modelset.propensities[r.estimAu[t].index].Dense());
  }
  DalvexRun moved = std::move(r);
  for (std::size_t t = 0; t < wantA.size(); ++t) {
    EXPECT_EQ(moved.estimA[t].values, wantA[t]) << t;
    EXPECT_EQ(moved.estimAu[t].values, wantAu[t]) << t;
  }
  for (CellValues& values : moved.modelset.propensities)
    values = CellValues(Vec(values.size(), -1.0));
  for (std::size_t t = 0; t < wantA.size(); ++t) {
    EXPECT_EQ(copyA[t].values, wantA[t]) << t;
    EXPECT_EQ(copyAu[t].values, wantAu[t]) << t;
    EXPECT_EQ(moved.estimAu[t].values, Vec(6, -1.0)) << t;  // still read in place
  }
}

// The records read the model set in place, so the set is frozen once they
// exist: a model added after them, which could move the values they read, is
// an internal error. Before the lists the same model is added.
TEST(RankedModelListsDeathTest, AddingAModelAfterTheListsFails) {
  DalvexRun r = InferenceRun();
  SetLists(r, 0.5);
  FittedModel late;
  late.name = "late";
  late.propensities.assign(6, 1.0);
  late.variances.assign(6, 0.0);
  late.mask.assign(6, false);
  DalvexRun before = r;
  EXPECT_EQ(AddModel(before, late), 5);
  RankedModelLists(r);
  EXPECT_TRUE(r.modelset.frozen);
  EXPECT_DEATH(AddModel(r, late), "assertion failed: !r\\.modelset\\.frozen\n");
}

TEST(ModelAveraging, AveragesAndErrorsAgainstTheNaiveTwin) {
  struct Case {
    bool normalize;
    double SLmodel;
    double w0;      // weight of the best model of lA
    bool othersIn;  // expected: the other models are averaged in
  };
  const Case cases[] = {
      {false, 0.05, 0.94, true},  {false, 0.05, 0.96, false},
      {true, 0.05, 0.94, true},   {true, 0.05, 0.96, false},
      {false, 0.0, 0.999, true},  {false, 0.0, 1.0, false},
      {false, 1.0, 0.4, false},   {true, 1.5, 0.4, false},
      {false, 0.25, 0.75, false},  // w0 exactly 1 - SLmodel: the best model alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "normalize " << c.normalize << " SLmodel " << c.SLmodel << " w0 " << c.w0);
    DalvexRun r = InferenceRun();
    r.normalize = c.normalize;
    r.SLmodel = c.SLmodel;
    SetLists(r, c.w0);
    const ModelSet before = r.modelset;
    RunInference(r);

    std::vector<NaiveModel> naive;
    for (int e = 0; e < 5; ++e)
      naive.push_back(NaiveOf(before.propensities[e].Dense(), before.variances[e].Dense(),
                              before.mask[e].Dense(), r.p1, r.p2, c.normalize));
    const std::vector<weights>* ls[] = {&r.lA, &r.lK, &r.lB};
    const Vec* avg[] = {&r.avgA, &r.avgK, &r.avgB};
    const Vec* avgn[] = {&r.avgAn, &r.avgKn, &r.avgBn};
    const Vec* se[] = {&r.seA, &r.seK, &r.seB};
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(x);
      const NaiveResult want =
          NaiveAverage(naive, before.mask, *ls[x], c.SLmodel, c.normalize, r.v);
      ExpectNear(*avg[x], want.avg, "avg");
      ExpectNear(*avgn[x], want.avgn, "avgn");
      ExpectNear(*se[x], want.se, "se");
    }

    // lA, best B-2P (reference 1.0): the averages of its cells are its own
    // values exactly when the others stay out.
    const double w0 = c.w0;
    if (!c.othersIn) {
      EXPECT_DOUBLE_EQ(r.avgA[0], 1.8);
      EXPECT_DOUBLE_EQ(r.avgA[4], 1.8);
    } else {
      EXPECT_GT(std::fabs(r.avgA[0] - 1.8), 1e-4);
    }
    // Cell 5, estimated by the best model alone: its value, and only the best
    // model in its error (the deviation from the average is nil).
    EXPECT_DOUBLE_EQ(r.avgA[5], 0.7);
    const double var5 = 0.03 * (c.normalize ? 1.0 : r.meanA[0] * r.meanA[0]);
    EXPECT_NEAR(r.seA[5], w0 * std::sqrt(var5 * 1.5), 1e-12);
    // Cells 1 to 3 are no parameter of B-2P: 1.0 and error 0, although
    // Smale-1P and the saturated model estimate them.
    for (int cell : {1, 2, 3}) {
      EXPECT_EQ(r.avgA[cell], 1.0);
      EXPECT_EQ(r.avgAn[cell], 1.0 / r.meanA[0]);
      EXPECT_EQ(r.seA[cell], 0.0);
    }
    // lB, best M0 (no parameter): the averages are M0's values, no error.
    EXPECT_EQ(r.avgB, Vec(6, 1.0));
    EXPECT_EQ(r.seB, Vec(6, 0.0));
  }
}

TEST(ModelAveraging, SaturatedBestModelAveragesItsRescaledValues) {
  // The saturated model as the best of lA: every cell but the last is its
  // parameter; its last cell is 1.0 after the rescaling and is the reference
  // of step M5; the errors come from the variances divided by L^2.
  DalvexRun r = InferenceRun();
  r.normalize = true;
  SetLists(r, 0.5);
  r.lA = List({{4, 0.7}, {3, 0.2}, {1, 0.1}, {2, 0.0}, {0, 0.0}});
  const ModelSet before = r.modelset;
  RunInference(r);
  const double L = before.propensities[4][5];
  std::vector<NaiveModel> naive;
  for (int e = 0; e < 5; ++e)
    naive.push_back(NaiveOf(before.propensities[e].Dense(), before.variances[e].Dense(),
                            before.mask[e].Dense(), r.p1, r.p2, true));
  const NaiveResult want = NaiveAverage(naive, before.mask, r.lA, r.SLmodel, true, r.v);
  ExpectNear(r.avgA, want.avg, "avg");
  ExpectNear(r.avgAn, want.avgn, "avgn");
  ExpectNear(r.seA, want.se, "se");
  EXPECT_EQ(r.avgA[5], 1.0);
  EXPECT_EQ(r.seA[5], 0.0);
  // Cell 2: only the saturated model estimates it.
  const double value = before.propensities[4][2] / L;
  EXPECT_NEAR(r.avgA[2], value, 1e-12);
  EXPECT_NEAR(r.seA[2],
              0.7 * std::sqrt(before.variances[4][2] / (L * L) * 1.5 +
                              std::pow(value / r.meanA[0] - r.avgAn[2], 2)),
              1e-12);
}

TEST(MultiModelInference, EmptyModelSetIsLeftAlone) {
  DalvexRun r;
  RunInference(r);
  EXPECT_TRUE(r.estimA.empty());
  EXPECT_TRUE(r.avgA.empty());
  EXPECT_TRUE(r.seA.empty());
}

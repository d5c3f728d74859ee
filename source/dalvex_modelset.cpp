// The model set: its set-up from the filled mating table, the common steps of
// adding a model, and the checks that close it.
#include "dalvex_modelset.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <utility>

#include "kvx_assert.h"
#include "models.h"
#include "text.h"

namespace {

// The reference class of one sex from its ratios (rowRatio or colRatio).
// `maxclass` is the first class with the largest ratio, `lowest` the first
// with the smallest. The lowest class serves as the reference unless it is
// (nearly) empty: its ratio at most `threshold`. Every estimate of the
// sexual-selection families is divided by the reference class's share, so an
// empty reference class would make them meaningless; the ratio walk then picks
// the nearest other class that is neither the lowest nor the highest.
int ReferenceClass(const std::vector<double>& ratio, int maxclass, int lowest, double threshold) {
  const int k = static_cast<int>(ratio.size());
  if (!(ratio[lowest] <= threshold)) return lowest;
  int c = lowest;
  bool upward = true;
  while (true) {
    if (upward && c != k - 1) {
      ++c;
    } else {
      upward = false;
      --c;
      if (c <= 0) return 0;  // the downward walk ends at class 0, whatever it is
    }
    if (c == maxclass) continue;
    if (c != lowest) return c;
  }
}

// First position of the largest and of the smallest value (ties keep the
// earlier position).
void FirstExtremes(const std::vector<double>& values, int& maxpos, int& minpos) {
  maxpos = 0;
  minpos = 0;
  for (int i = 1; i < static_cast<int>(values.size()); ++i) {
    if (values[i] > values[maxpos]) maxpos = i;
    if (values[i] < values[minpos]) minpos = i;
  }
}

}  // namespace

double ParamVariance(const DalvexRun& r, double s, double q) {
  const double N = r.totmatings;
  return s * (N - s) / (q * (q * r.N3));
}

int AddModel(DalvexRun& r, FittedModel model) { return AddModelKeepingCells(r, model); }

int AddModelKeepingCells(DalvexRun& r, FittedModel& model) {
  // The ranked lists read the set in place: a model added now could move it.
  KVX_ASSERT(!r.modelset.frozen);
  KVX_ASSERT(static_cast<int>(model.propensities.size()) == r.K);
  KVX_ASSERT(static_cast<int>(model.variances.size()) == r.K);
  KVX_ASSERT(static_cast<int>(model.mask.size()) == r.K);
  ModelSet& ms = r.modelset;
  const int number = static_cast<int>(ms.modelnames.size());
  ms.modelnames.push_back(std::move(model.name));
  ms.modeldescription.push_back(std::move(model.description));
  ms.likelihoods.push_back(model.logL);
  ms.param_estim.push_back(std::move(model.estimates));
  // The model's one mask; its values are held compact against it when the
  // other cells share one value, as they do in nearly every model.
  ms.mask.emplace_back(model.mask);
  const CellFlags& flags = ms.mask.back();
  ms.propensities.push_back(CellValues::Compact(model.propensities, flags));
  ms.variances.push_back(CellValues::Compact(model.variances, flags));
  // A NaN log-likelihood fails the comparison and never becomes the best.
  if (model.logL > static_cast<double>(r.bestModel.bestlogL)) {
    r.bestModel.bestnumparams = model.npar;
    r.bestModel.bestlogL = static_cast<int>(model.logL);
    r.bestModel.bestindex = number;
  }
  return number;
}

int AddClosedFormModel(DalvexRun& r, std::string name, std::string description, int npar,
                       const ModelRoutine& routine, const std::vector<int>& cellparam,
                       const CellFinish& finish) {
  KVX_ASSERT(static_cast<int>(cellparam.size()) == r.K);
  std::vector<double> a_estim(npar, 0.0), s_estim(npar, 0.0), q_estim(npar, 0.0);
  FittedModel model;
  model.name = std::move(name);
  model.description = std::move(description);
  routine(r.params, a_estim, model.logL, s_estim, q_estim);
  model.propensities.assign(r.K, 1.0);
  model.variances.assign(r.K, 0.0);
  model.mask.assign(r.K, false);
  for (int k = 0; k < r.K; ++k) {
    const int t = cellparam[k];
    if (t < 0) continue;
    KVX_ASSERT(t < npar);
    model.propensities[k] = a_estim[t];
    model.mask[k] = true;
    model.variances[k] = ParamVariance(r, s_estim[t], q_estim[t]);
  }
  model.estimates = std::move(a_estim);
  model.npar = npar;
  if (finish) finish(model, s_estim, q_estim);
  return AddModel(r, std::move(model));
}

bool ModelSetup(DalvexRun& r) {
  // The set starts empty; only a table with premating counts gets models.
  r.H = std::min(r.k1, r.k2);
  r.ftol = std::numeric_limits<double>::epsilon();
  r.maxPTIcell = -1;
  r.bestModel = BestModel{};
  r.modelset = ModelSet{};
  if (!HasPrematingCounts(r.format)) return false;

  // The container, and the cell extremes of the filled table in one pass.
  r.params.assign(kContainerSlots, {});
  std::vector<double>& cellcounts = r.params[kCellcounts];
  CellExtremes& ext = r.cellExtremes;
  ext = CellExtremes{};
  double maxhomo = 0, maxhetero = 0, minhetero = std::trunc(r.samplesize);
  for (int i = 0; i < r.k1; ++i)
    for (int j = 0; j < r.k2; ++j) {
      const double n = r.table.matings[i][j];
      const int cell = i * r.k2 + j;
      cellcounts.push_back(n);
      if (i == j) {
        if (n > maxhomo) {
          ext.maxhomocell = cell;
          maxhomo = std::trunc(n);
        }
      } else {
        if (n < minhetero) {
          ext.minheterocell = cell;
          minhetero = std::trunc(n);
        }
        if (n > maxhetero) {
          ext.maxheterocell = cell;
          maxhetero = std::trunc(n);
        }
      }
    }

  // The cells with the largest and the smallest pair total index (or count).
  if (!r.pti_parameterized) r.onedPTI = cellcounts;
  FirstExtremes(r.onedPTI, r.maxPTIcell, r.minPTIcell);

  // The highest and the reference class of each sex.
  int lowest = 0;
  FirstExtremes(r.rowRatio, r.maxfemclass, lowest);
  r.reffemclass = ReferenceClass(r.rowRatio, r.maxfemclass, lowest, r.zeros * r.k1);
  FirstExtremes(r.colRatio, r.maxmaleclass, lowest);
  r.refmaleclass = ReferenceClass(r.colRatio, r.maxmaleclass, lowest, r.zeros * r.k2);

  // The total that every variance takes.
  r.totmatings = 0.0;
  for (double n : cellcounts) r.totmatings += n;
  r.N3 = r.totmatings * r.totmatings * r.totmatings;
  KVX_ASSERT(static_cast<int>(cellcounts.size()) == r.K);
  KVX_ASSERT(std::fabs(r.samplesize - r.totmatings) < minerr);
  return true;
}

void ModelM0(DalvexRun& r) {
  r.params[kP1] = r.p1;
  r.params[kP2] = r.p2;
  FittedModel m0;
  m0.name = "M0";
  m0.description = "Random mating model: mij = 1 for every i and j\n" +
                   PropensityPattern(r.H, r.k2, [](int, int) { return std::string(); });
  randM0(r.params, m0.logL);
  m0.estimates = {1.0};
  m0.propensities.assign(r.K, 1.0);
  m0.variances.assign(r.K, 0.0);
  m0.mask.assign(r.K, false);
  const double logL = m0.logL;
  AddModel(r, std::move(m0));
  r.bestModel.bestindex = 0;
  r.bestModel.bestlogL = static_cast<int>(logL);
  if (r.verbose) std::cout << "\n" << r.modelset.modelnames.back() << " done\n";
}

void SaturatedModel(DalvexRun& r) {
  const int K = r.K;
  FittedModel sat;
  sat.mask.assign(K, true);
  sat.mask[K - 1] = false;  // the last cell's frequency is 1 minus the others
  sat.name = "Msat-" + NtoS(K - 1) + "P";
  sat.description =
      "Saturated model mij=nij/n with " + NtoS(K - 1) + " independent parameters: m11 ...m" +
      NtoS(r.k1) + NtoS(r.k2 - 1) + "\n" +
      PropensityPattern(r.k1, r.k2, [](int i, int j) { return "m" + NtoS(i + 1) + NtoS(j + 1); });
  sat.estimates.assign(K, 0.0);
  satMultinomial(r.params, sat.estimates, sat.logL);
  // A propensity and a variance in every cell, the last one included.
  sat.propensities = sat.estimates;
  sat.variances.assign(K, 0.0);
  const std::vector<double>& n = r.params[kCellcounts];
  for (int c = 0; c < K; ++c)
    sat.variances[c] = ParamVariance(r, n[c], r.p1[c / r.k2] * r.p2[c % r.k2]);
  sat.npar = K - 1;
  // The saturated model never becomes the best model.
  const BestModel best = r.bestModel;
  const int number = AddModel(r, std::move(sat));
  r.bestModel = best;
  r.modelset.totnummodels = number + 1;
  if (r.verbose)
    std::cout << "Msat-" << NtoS(K - 1) << "P"
              << " done\n";
}

void ModelCountCheck(DalvexRun& r) {
  const int T = r.modelset.totnummodels;
  if (static_cast<double>(T) >= r.totmatings - 1) {
    const std::string message = "Too many models!. Sample size " + NtoS(r.totmatings) +
                                " <= than the number of models +1 " + NtoS(T + 1) + "\n";
    ShowAndLog(kWarningLog, message);
  }
}

void ModelSetCheck(DalvexRun& r) {
  r.params.clear();
  r.params.shrink_to_fit();
  const ModelSet& ms = r.modelset;
  const std::size_t T = static_cast<std::size_t>(ms.totnummodels);
  KVX_ASSERT(ms.mask.size() == T);
  KVX_ASSERT(ms.modelnames.size() == T);
  KVX_ASSERT(ms.likelihoods.size() == T);
  KVX_ASSERT(ms.param_estim.size() == T);
  KVX_ASSERT(ms.propensities.size() == T);
  KVX_ASSERT(ms.modeldescription.size() == T);
  KVX_ASSERT(ms.propensities.size() == ms.variances.size());
}

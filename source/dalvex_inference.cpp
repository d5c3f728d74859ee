// Multi-model inference: the ranked lists of every criterion with each model's
// propensities scaled to its reference value (and to its mean propensity), the
// model-averaged propensities of every cell and their unconditional standard
// errors.
//
// RankedModelLists also rescales the model set in place: every model's
// propensities are divided by its reference value L and its variances by L^2,
// and without normalisation the variances are then multiplied by the square
// of the model's mean propensity. The best-fit report prints these variances.
#include <cmath>
#include <cstddef>
#include <tuple>
#include <vector>

#include "Dalvex.h"
#include "kvx_assert.h"

namespace {

// The reference value of a model: the first value other than 1.0 among the
// cells without an estimated parameter, or 1.0 when there is none.
double ReferenceValue(const CellValues& values, const CellFlags& mask) {
  double L = 1.0;
  for (std::size_t c = 0; c < values.size(); ++c)
    if (!mask[c] && L == 1.0) L = values[c];
  return L;
}

// The cells flagged in `mask`, ascending.
std::vector<int> MaskedCells(const CellFlags& mask) {
  std::vector<int> cells;
  cells.reserve(mask.count());
  mask.ForEachFlagged([&](std::size_t c) { cells.push_back(static_cast<int>(c)); });
  return cells;
}

// The averages of one criterion's list `l` (reference-scaled in avg, mean-
// normalised in avgn). A model of weight 0 adds nothing to a sum; it is
// skipped, which also keeps a model whose criterion was undefined out of them.
void Average(const DalvexRun& r, const std::vector<weights>& l, const std::vector<double>& mean,
             std::vector<double>& avg, std::vector<double>& avgn) {
  const ModelSet& ms = r.modelset;
  const CellValues& m0 = ms.propensities[l[0].index];
  const CellFlags& mask0 = ms.mask[l[0].index];
  const double w0 = l[0].weight;
  avg = m0.Dense();
  for (int c = 0; c < r.K; ++c)
    if (mask0[c]) avg[c] = m0[c] * w0;
  avgn = avg;
  for (double& x : avgn) x = x / mean[0];

  if (1.0 - r.SLmodel > w0) {
    // Model by model over the best model's cells, so that each cell's sums
    // still take the models in list order.
    const std::vector<int> cells0 = MaskedCells(mask0);
    std::vector<double> wsum(r.K, w0);
    for (std::size_t j = 1; j < l.size(); ++j) {
      const double wj = l[j].weight;
      if (wj == 0.0) continue;
      const CellFlags& maskj = ms.mask[l[j].index];
      const CellValues& mj = ms.propensities[l[j].index];
      for (const int c : cells0) {
        if (!maskj[c]) continue;
        const double x = mj[c] * wj;
        avg[c] += x;
        avgn[c] += x / mean[j];
        wsum[c] += wj;
      }
    }
    for (const int c : cells0) {
      avg[c] /= wsum[c];
      avgn[c] /= wsum[c];
    }
  } else {
    for (int c = 0; c < r.K; ++c)
      if (mask0[c]) {
        avg[c] /= w0;
        avgn[c] /= w0;
      }
  }

  if (!r.normalize) {
    double ref = 1.0;
    for (int c = 0; c < r.K; ++c)
      if (!mask0[c]) {
        ref = avg[c];
        break;
      }
    for (double& x : avg) x = x / ref;
  }
}

// The unconditional standard errors of one criterion: over the positions t
// whose model estimates cell c as the best model does,
// w_t sqrt(variance * v + (value - average)^2).
std::vector<double> StandardErrors(const DalvexRun& r, const std::vector<weights>& l,
                                   const std::vector<estim_m>& normalised,
                                   const std::vector<estim_m>& scaled,
                                   const std::vector<double>& avg,
                                   const std::vector<double>& avgn) {
  const ModelSet& ms = r.modelset;
  const std::vector<estim_m>& list = r.normalize ? normalised : scaled;
  const std::vector<double>& centre = r.normalize ? avgn : avg;
  const CellFlags& mask0 = ms.mask[l[0].index];
  std::vector<double> se(r.K, 0.0);
  // Model by model over the best model's cells; each cell's sum still takes
  // the models in list order.
  const std::vector<int> cells0 = MaskedCells(mask0);
  for (std::size_t t = 0; t < l.size(); ++t) {
    const int e = l[t].index;
    const double wt = l[t].weight;
    if (wt == 0.0) continue;
    const CellFlags& mask = ms.mask[e];
    const CellValues& var = ms.variances[e];
    const ModelValues& values = list[t].values;
    for (const int c : cells0) {
      if (!mask[c]) continue;
      const double dev = values[c] - centre[c];
      se[c] += wt * std::sqrt(var[c] * r.v + dev * dev);
    }
  }
  return se;
}

}  // namespace

void RankedModelLists(DalvexRun& r) {
  ModelSet& ms = r.modelset;
  const std::size_t T = static_cast<std::size_t>(ms.totnummodels);
  if (T == 0) return;
  KVX_ASSERT(r.lA.size() == T && r.lK.size() == T && r.lB.size() == T);
  KVX_ASSERT(ms.propensities.size() == T && ms.variances.size() == T && ms.mask.size() == T);

  r.odqe.clear();
  for (int i = 0; i < r.k1; ++i)
    for (int j = 0; j < r.k2; ++j) r.odqe.push_back(r.p1[i] * r.p2[j]);
  KVX_ASSERT(static_cast<int>(r.odqe.size()) == r.K);

  // The same model has the same reference value and the same mean propensity
  // in every list, so both are found once per model, in the pass over lA that
  // rescales the model set. Its propensities then are its reference-scaled
  // values, and the records of the model in all six lists read them in place,
  // those of the normalised lists divided by the mean. The model set outlives
  // the lists and is not changed after this: it is frozen below, and adding a
  // model then fails an assertion.
  std::vector<double> mean(T, 0.0);
  std::vector<bool> scaled(T, false);
  for (std::size_t t = 0; t < T; ++t) {
    const int e = r.lA[t].index;
    KVX_ASSERT(e >= 0 && static_cast<std::size_t>(e) < T && !scaled[e]);
    CellValues& values = ms.propensities[e];
    CellValues& variances = ms.variances[e];
    const double L = ReferenceValue(values, ms.mask[e]);
    if (L != 1.0) {  // dividing by 1 would change no value
      values.Transform([L](double x) { return x / L; });
      variances.Transform([L](double x) { return x / (L * L); });
    }
    double sum = 0.0;
    std::size_t c = 0;
    values.ForEach([&](double x) { sum = sum + x * r.odqe[c++]; });
    mean[e] = sum;
    scaled[e] = true;
    if (!r.normalize) variances.Transform([sum](double x) { return x * (sum * sum); });
  }

  ms.frozen = true;
  for (auto [l, scaledList, normalisedList, means] :
       {std::tuple{&r.lA, &r.estimAu, &r.estimA, &r.meanA},
        std::tuple{&r.lK, &r.estimKu, &r.estimK, &r.meanK},
        std::tuple{&r.lB, &r.estimBu, &r.estimB, &r.meanB}}) {
    scaledList->clear();
    normalisedList->clear();
    means->clear();
    scaledList->reserve(T);
    normalisedList->reserve(T);
    means->reserve(T);
    for (std::size_t t = 0; t < T; ++t) {
      const weights& w = (*l)[t];
      KVX_ASSERT(w.index >= 0 && static_cast<std::size_t>(w.index) < T);
      means->push_back(mean[w.index]);
      const CellValues& values = ms.propensities[w.index];
      scaledList->push_back(estim_m{w.index, w.weight, w.delta, ModelValues::InPlace(values)});
      normalisedList->push_back(
          estim_m{w.index, w.weight, w.delta, ModelValues::InPlaceDivided(values, mean[w.index])});
    }
  }
}

void ModelAveraging(DalvexRun& r) {
  if (r.modelset.totnummodels <= 0) return;
  Average(r, r.lA, r.meanA, r.avgA, r.avgAn);
  Average(r, r.lK, r.meanK, r.avgK, r.avgKn);
  Average(r, r.lB, r.meanB, r.avgB, r.avgBn);
}

void UnconditionalErrors(DalvexRun& r) {
  if (r.modelset.totnummodels <= 0) return;
  r.seA = StandardErrors(r, r.lA, r.estimA, r.estimAu, r.avgA, r.avgAn);
  r.seK = StandardErrors(r, r.lK, r.estimK, r.estimKu, r.avgK, r.avgKn);
  r.seB = StandardErrors(r, r.lB, r.estimB, r.estimBu, r.avgB, r.avgBn);
}

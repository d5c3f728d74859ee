// The double-effect family: models in which a few cells chosen from the data,
// homotype or heterotype, carry their own propensity parameters while every
// other cell keeps propensity 1, so that one model expresses mate choice and
// sexual selection at once. The cells come from the cell extremes of the table
// (largest homotype, largest and smallest heterotype cell) or from the ranking
// of the cells by onedPTI (rank_scan.h); their texts from
// double_effect_texts.h. This file fits the models. A large table gets
// thousands of them, so they are fitted through one set of K-sized working
// buffers that each model sets and resets, and the descriptions of the ranked
// models are deferred to the report.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Dalvex.h"
#include "celllist.h"
#include "dalvex_modelset.h"
#include "double_effect_texts.h"
#include "kvx_assert.h"
#include "rank_scan.h"
#include "text.h"

namespace {

// The working buffers of the family's listed models: a model whose K-sized
// propensities, variances and mask are 1, 0 and false between models (each
// model sets its cells and resets them), with the sums of the fitting routine.
// A family of thousands of models on a large table thus allocates and fills
// them once.
struct ListedBuffers {
  explicit ListedBuffers(const DalvexRun& r) {
    model.propensities.assign(r.K, 1.0);
    model.variances.assign(r.K, 0.0);
    model.mask.assign(r.K, false);
  }
  FittedModel model;
  std::vector<double> s, q;
};

// Fits a model whose parameter cells are `cells` (ascending; a cell listed
// twice counts once) with `routine` and npar estimates, and adds it with
// `description`: the d-th distinct cell takes parameter param(d), that is its
// estimate, its mask flag and the variance from that parameter's sums.
template <typename Routine, typename Param>
void AddListedModel(DalvexRun& r, ListedBuffers& b, std::string name, ModelDescription description,
                    int npar, Routine routine, const std::vector<int>& cells, Param param) {
  std::vector<double> a(npar, 0.0);
  b.s.assign(npar, 0.0);
  b.q.assign(npar, 0.0);
  FittedModel& model = b.model;
  model.name = std::move(name);
  model.description = std::move(description);
  model.logL = 0.0;
  routine(r.params, a, model.logL, b.s, b.q);
  int d = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0 && cells[i] == cells[i - 1]) continue;
    const int k = cells[i];
    const int t = param(d++);
    KVX_ASSERT(k >= 0 && k < r.K && t >= 0 && t < npar);
    model.propensities[k] = a[t];
    model.mask[k] = true;
    model.variances[k] = ParamVariance(r, b.s[t], b.q[t]);
  }
  model.estimates = std::move(a);
  model.npar = npar;
  AddModelKeepingCells(r, model);
  for (const int k : cells) {
    model.propensities[k] = 1.0;
    model.variances[k] = 0.0;
    model.mask[k] = false;
  }
}

// Adds a model in which the t-th distinct cell of `cells` (ascending, a cell
// possibly listed twice) has parameter t, fitted by MixedMultiParam with one
// estimate per entry of `cells`.
void AddOwnParameterModel(DalvexRun& r, ListedBuffers& b, std::string name,
                          ModelDescription description, const std::vector<int>& cells) {
  r.params[kParampositions].assign(cells.begin(), cells.end());
  AddListedModel(r, b, std::move(name), std::move(description), static_cast<int>(cells.size()),
                 &MixedMultiParam<double>, cells, [](int d) { return d; });
}

// Adds a model whose cells (ascending, distinct) share the parameters of
// `index` (one entry per cell), fitted by MixedMultiParam_n.
void AddSharedParameterModel(DalvexRun& r, ListedBuffers& b, std::string name,
                             ModelDescription description, int npar, const std::vector<int>& cells,
                             const std::vector<int>& index) {
  KVX_ASSERT(index.size() == cells.size());
  for (std::size_t t = 1; t < cells.size(); ++t) KVX_ASSERT(cells[t - 1] < cells[t]);
  r.params[kParampositions].assign(cells.begin(), cells.end());
  r.params[kParamindex].assign(index.begin(), index.end());
  AddListedModel(r, b, std::move(name), std::move(description), npar, &MixedMultiParam_n<double>,
                 cells, [&](int d) { return index[d]; });
}

// The heterotype cell of D2-c1P, from the row d of the largest homotype cell.
int D2c1PCell(const DalvexRun& r) {
  const int d = r.cellExtremes.maxhomocell / r.k2;
  if (d == 0) return 1;                                 // (0, 1)
  if (d == r.H - 1) return (r.H - 2) * r.k2 + r.H - 1;  // (H-2, H-1)
  const int low = r.cellExtremes.minheterocell;
  if (low >= 0 && (low / r.k2 == d || low % r.k2 == d)) return low;
  return r.cellExtremes.maxheterocell;
}

// D2-c1P: 1 - c at (r, c) and its mirror (c, r), 1 + c at (c, c). A cell whose
// mirror or homotype partner lies outside the table (possible when k1 != k2)
// gives no model.
void AddD2c1P(DalvexRun& r, const DoubleEffectTexts& texts) {
  const int cell = D2c1PCell(r);
  const int row = cell / r.k2, col = cell % r.k2;
  if (cell < 0 || cell >= r.K || row == col || col >= r.k1 || row >= r.k2) {
    if (r.verbose)
      std::cout << "D2-c1P not fitted: cell m"
                << (cell < 0 ? std::string("?") : CellDigits(r, cell))
                << " has no mirror cell in the table\n";
    return;
  }
  const int mirror = col * r.k2 + row, homo = col * r.k2 + col;
  r.params[kParampositions] = {static_cast<double>(cell)};
  std::vector<double> a(1, 0.0), s(1, 0.0), q(1, 0.0);
  FittedModel model;
  model.name = "D2-c1P";
  model.description = D2c1PDescription(r, texts, cell, mirror, homo);
  MixedSBothSexesOneParam(r.params, a, model.logL, s, q);
  const double theta = a[0];
  const double variance = ParamVariance(r, s[0], q[0]);
  model.propensities.assign(r.K, 1.0);
  model.variances.assign(r.K, 0.0);
  model.mask.assign(r.K, false);
  for (int k : {cell, mirror, homo}) {
    model.propensities[k] = k == homo ? 1.0 + theta : 1.0 - theta;
    model.variances[k] = variance;
    model.mask[k] = true;
  }
  model.estimates = a;
  model.npar = 1;
  AddModel(r, std::move(model));
}

// The two parameter cells of D-2P: the smallest and the largest onedPTI cell,
// or on a 2 x 2 table the two cells outside the first pair of closest values.
std::vector<int> D2PCells(const DalvexRun& r) {
  if (r.K != 4) {
    std::vector<int> cells{r.minPTIcell, r.maxPTIcell};
    std::sort(cells.begin(), cells.end());
    return cells;
  }
  const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  const std::vector<double>& v = r.onedPTI;
  int closest = 0;
  for (int p = 1; p < 6; ++p)
    if (std::fabs(v[pairs[p][0]] - v[pairs[p][1]]) <
        std::fabs(v[pairs[closest][0]] - v[pairs[closest][1]]))
      closest = p;
  std::vector<int> cells;
  for (int k = 0; k < 4; ++k)
    if (k != pairs[closest][0] && k != pairs[closest][1]) cells.push_back(k);
  return cells;
}

}  // namespace

void DoubleEffectModels(DalvexRun& r) {
  if (!r.models_double) return;
  const int K = r.K;
  KVX_ASSERT(r.H >= 2);  // the table checks refuse a sex with a single class
  KVX_ASSERT(static_cast<int>(r.onedPTI.size()) == K);
  const auto texts = std::make_shared<const DoubleEffectTexts>(r);
  ListedBuffers buffers(r);
  // The models' cell lists grow up to K cells: room for them once.
  r.params[kParampositions].reserve(K);
  r.params[kParamindex].reserve(K);

  // D-1P: the largest homotype cell.
  const int homo = r.cellExtremes.maxhomocell;
  KVX_ASSERT(homo >= 0);
  AddOwnParameterModel(r, buffers, "D-1P", D1PDescription(r, *texts, homo), {homo});

  AddD2c1P(r, *texts);

  const std::vector<int> two = D2PCells(r);
  AddOwnParameterModel(r, buffers, "D-2P", D2PDescription(r, *texts, two), two);

  // D-1P-Rep<n> and D-<k>P take maxPTIcell and the cells of ranks 1 ... n-1 of
  // the scan without it, D-2P-Rep<n> minPTIcell and those of ranks 0 ... n-1 of
  // the scan without that one; a rank scan for more ranks begins with the cells
  // of every scan for fewer, so each family's models extend one scan. Their
  // descriptions are written from the same scan when the report asks for them.
  using Kind = RankedDescriptions::Kind;
  const auto scan = [&](int excluded, int count) {
    return std::make_shared<const std::vector<int>>(RankScanOrder(r.onedPTI, excluded, count));
  };
  if (K >= 5) {
    const auto order = scan(r.maxPTIcell, K / 2 - 1);
    RankedCells ranked(order, r.maxPTIcell);
    const auto descriptions = std::make_shared<DescriptionWriter>(
        RankedDescriptions(Kind::kOneShared, r, texts, order, r.maxPTIcell));
    for (int n = 2; n <= K / 2; ++n) {
      const std::vector<int>& cells = ranked.UpTo(n - 1);
      AddSharedParameterModel(r, buffers, "D-1P-Rep" + NtoS(n) + " ",
                              ModelDescription::Deferred(descriptions, n - 1), 1, cells,
                              std::vector<int>(cells.size(), 0));
    }
  }

  if (K >= 4) {
    const auto order = scan(r.minPTIcell, K / 2);
    RankedCells ranked(order, r.minPTIcell);
    const auto descriptions = std::make_shared<DescriptionWriter>(
        RankedDescriptions(Kind::kTwoShared, r, texts, order, r.minPTIcell));
    std::vector<int> index;
    for (int n = 2; n <= K / 2; ++n) {
      const std::vector<int>& cells = ranked.UpTo(n);
      index.clear();
      for (const int cell : cells) index.push_back(cell == r.minPTIcell ? 0 : 1);
      AddSharedParameterModel(r, buffers, "D-2P-Rep" + NtoS(n) + " ",
                              ModelDescription::Deferred(descriptions, n), 2, cells, index);
    }
  }

  if (K >= 6) {
    const auto order = scan(r.maxPTIcell, K - 3);
    RankedCells ranked(order, r.maxPTIcell);
    const auto descriptions = std::make_shared<DescriptionWriter>(
        RankedDescriptions(Kind::kOwn, r, texts, order, r.maxPTIcell));
    for (int k = 3; k <= K - 2; ++k) {
      const std::vector<int>& cells = ranked.UpTo(k - 1);
      AddOwnParameterModel(r, buffers, "D-" + NtoS(k) + "P",
                           ModelDescription::Deferred(descriptions, k - 1), cells);
    }
  }

  if (r.verbose)
    std::cout << "General K-parameter double models"
              << " done\n";
}

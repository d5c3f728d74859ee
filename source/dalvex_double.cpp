// The double-effect family: models in which a few cells chosen from the data,
// homotype or heterotype, carry their own propensity parameters while every
// other cell keeps propensity 1, so that one model expresses mate choice and
// sexual selection at once. The cells come from the cell extremes of the table
// (largest homotype, largest and smallest heterotype cell) or from the ranking
// of the cells by onedPTI.
#include "dalvex_double.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "celllist.h"
#include "dalvex_modelset.h"
#include "kvx_assert.h"
#include "text.h"

namespace {

// The label of cell k in descriptions: its female and its male class, 1-based,
// written one after the other ("12" for cell (0, 1)).
std::string Digits(const DalvexRun& r, int cell) {
  return NtoS(cell / r.k2 + 1) + NtoS(cell % r.k2 + 1);
}

// The digits of every cell and the labels "c1", "c2", ... "c<K>" of the
// parameters, made once for the whole family: its models name up to K cells
// each.
class FamilyTexts {
 public:
  explicit FamilyTexts(const DalvexRun& r) {
    digits_.reserve(r.K);
    c_.reserve(r.K);
    for (int k = 0; k < r.K; ++k) {
      digits_.push_back(Digits(r, k));
      c_.push_back("c" + NtoS(k + 1));
    }
  }

  const std::string& digits(int cell) const { return digits_[cell]; }

  // "c" + t, t counted from 1. REQUIRES: 1 <= t <= K.
  const std::string& c(int t) const { return c_[t - 1]; }

 private:
  std::vector<std::string> digits_;
  std::vector<std::string> c_;
};

// The labels of a pattern whose parameter cells are `cells` (ascending; a cell
// listed twice counts once), for AppendPattern: the d-th distinct cell has the
// label label(d), every other cell none. AppendPattern asks for the cells in
// row-major order, so the labels walk the list alongside; cells in rows H and
// above, which the pattern does not show, are never reached.
template <typename Label>
auto ListedLabels(int k2, const std::vector<int>& cells, Label label) {
  return [k2, &cells, label, next = std::size_t{0}, d = 0](int i, int j) mutable {
    const int k = i * k2 + j;
    if (next == cells.size() || cells[next] != k) return std::string_view();
    while (next < cells.size() && cells[next] == k) ++next;
    return std::string_view(label(d++));
  };
}

// The ranking order: larger values first; values that are not numbers rank
// below every number (and equal to one another), so that the sort is a strict
// weak ordering whatever onedPTI holds.
bool RanksAbove(double x, double y) {
  if (std::isnan(y)) return !std::isnan(x);
  return x > y;
}

bool SameRank(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

// Grows the ascending cell list of a family's models from one rank scan
// (`order`, the cells found in the order found): the model for `count` ranks
// holds `excluded` and the first `count` cells found. Models come in
// increasing count, so each cell is inserted once; a smaller count than the
// last starts the list again.
class RankedCells {
 public:
  RankedCells(std::shared_ptr<const std::vector<int>> order, int excluded)
      : order_(std::move(order)), excluded_(excluded), cells_{excluded} {}

  const std::vector<int>& upTo(int count) {
    KVX_ASSERT(count >= 0 && count <= static_cast<int>(order_->size()));
    if (count < used_) {
      cells_.assign(1, excluded_);
      used_ = 0;
    }
    for (; used_ < count; ++used_) {
      const int cell = (*order_)[used_];
      cells_.insert(std::upper_bound(cells_.begin(), cells_.end(), cell), cell);
    }
    return cells_;
  }

 private:
  std::shared_ptr<const std::vector<int>> order_;
  int excluded_;
  std::vector<int> cells_;
  int used_ = 0;
};

const std::string kHead = "Choice (Double effect) ";
const std::string kLabelC = "c", kLabelC1 = "c1", kLabelC2 = "c2";

// Appends "<digits>= <label>" for every cell, `separator` between two.
template <typename Label>
void AppendLabelledCells(std::string& out, const FamilyTexts& texts, const std::vector<int>& cells,
                         const char* separator, Label label) {
  for (std::size_t t = 0; t < cells.size(); ++t) {
    if (t > 0) out += separator;
    out += texts.digits(cells[t]);
    out += "= ";
    out += label(static_cast<int>(t));
  }
}

// The descriptions of the models of one rank scan, written when the report
// asks for them (a DescriptionWriter): item `count` is the model of the cells
// upTo(count). The models of a large table have thousands of cells between
// them, so their texts are never all held at once.
class RankedDescriptions {
 public:
  enum class Kind {
    kOneShared,  // D-1P-Rep<n>: every cell has the one parameter c
    kTwoShared,  // D-2P-Rep<n>: minPTIcell has c1, every other cell c2
    kOwn,        // D-<k>P: the t-th cell has its own parameter c<t+1>
  };

  RankedDescriptions(Kind kind, const DalvexRun& r, std::shared_ptr<const FamilyTexts> texts,
                     std::shared_ptr<const std::vector<int>> order, int excluded)
      : kind_(kind),
        H_(r.H),
        k2_(r.k2),
        low_(r.minPTIcell),
        texts_(std::move(texts)),
        cells_(std::move(order), excluded) {}

  void operator()(std::size_t item, std::string& out) {
    const std::vector<int>& cells = cells_.upTo(static_cast<int>(item));
    const FamilyTexts& texts = *texts_;
    // The label of the t-th cell, in the sentence and in the pattern.
    const auto label = [&](int t) -> const std::string& {
      switch (kind_) {
        case Kind::kOneShared:
          return kLabelC;
        case Kind::kTwoShared:
          return cells[t] == low_ ? kLabelC1 : kLabelC2;
        case Kind::kOwn:
          break;
      }
      return texts.c(t + 1);
    };
    out += kHead;
    switch (kind_) {
      case Kind::kOneShared:  // the cells are named together, the label once
        out += "one parameter model with sexual selection and assortative mating: m";
        for (std::size_t t = 0; t < cells.size(); ++t) {
          if (t > 0) out += "= m";
          out += texts.digits(cells[t]);
        }
        out += "= c, 1 otherwise\n";
        break;
      case Kind::kTwoShared:
        out += "two parameter model with sexual selection and assortative mating: m";
        AppendLabelledCells(out, texts, cells, ", m", label);
        out += ", 1 otherwise\n";
        break;
      case Kind::kOwn:
        out += NtoS(static_cast<int>(item) + 1);
        out += "-parameter model. The estimated parameters correspond to: m";
        AppendLabelledCells(out, texts, cells, "; m", label);
        out += "; 1 otherwise\n";
        break;
    }
    AppendPattern(out, H_, k2_, ListedLabels(k2_, cells, label));
  }

 private:
  Kind kind_;
  int H_, k2_, low_;
  std::shared_ptr<const FamilyTexts> texts_;
  RankedCells cells_;  // the list of the last item written
};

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
void AddD2c1P(DalvexRun& r) {
  const int cell = D2c1PCell(r);
  const int row = cell / r.k2, col = cell % r.k2;
  if (cell < 0 || cell >= r.K || row == col || col >= r.k1 || row >= r.k2) {
    if (r.verbose)
      std::cout << "D2-c1P not fitted: cell m" << (cell < 0 ? std::string("?") : Digits(r, cell))
                << " has no mirror cell in the table\n";
    return;
  }
  const int mirror = col * r.k2 + row, homo = col * r.k2 + col;
  r.params[kParampositions] = {static_cast<double>(cell)};
  std::vector<double> a(1, 0.0), s(1, 0.0), q(1, 0.0);
  FittedModel model;
  model.name = "D2-c1P";
  std::string description =
      "Choice (Double effect) one parameter (range: -1, +1) model with sexual selection and "
      "assortative mating: m" +
      Digits(r, cell) + "= m" + Digits(r, mirror) + " = 1-c, m" + Digits(r, homo) +
      " = 1+c, 1 otherwise" + "\n";
  std::vector<int> cells{cell, mirror, homo};
  std::sort(cells.begin(), cells.end());
  const std::string lower = "1-c", upper = "1+c";
  AppendPattern(description, r.H, r.k2, ListedLabels(r.k2, cells, [&](int d) -> const std::string& {
                  return cells[d] == homo ? upper : lower;
                }));
  model.description = std::move(description);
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

// The other cells are put in ranking order once, equal values in ascending
// cell order. The ranks of one value are then met one after another, and the
// cyclic scans for them take that value's cells in cyclic order from the first
// one at or after the cursor: a binary search per value, one step per rank.
std::vector<int> RankScanOrder(const std::vector<double>& values, int excluded, int count) {
  const int K = static_cast<int>(values.size());
  KVX_ASSERT(excluded >= 0 && excluded < K);
  KVX_ASSERT(count >= 0 && count < K);
  std::vector<int> order;
  order.reserve(K - 1);
  for (int k = 0; k < K; ++k)
    if (k != excluded) order.push_back(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return RanksAbove(values[a], values[b]); });

  std::vector<int> found;
  found.reserve(count);
  const auto cells = order.begin();
  std::size_t begin = 0;  // the first cell of the value that the next rank asks for
  int cursor = 0;
  while (static_cast<int>(found.size()) < count) {
    const double value = values[order[begin]];
    std::size_t end = begin + 1;
    while (end < order.size() && SameRank(values[order[end]], value)) ++end;
    std::size_t at = std::lower_bound(cells + begin, cells + end, cursor) - cells;
    if (at == end) at = begin;  // past the last cell of this value: wrap to cell 0
    const std::size_t ranks = std::min(end - begin, static_cast<std::size_t>(count) - found.size());
    for (std::size_t n = 0; n < ranks; ++n) {
      found.push_back(order[at]);
      if (++at == end) at = begin;
    }
    cursor = (found.back() + 1) % K;
    begin = end;
  }
  return found;
}

void DoubleEffectModels(DalvexRun& r) {
  if (!r.models_double) return;
  const int K = r.K;
  KVX_ASSERT(r.H >= 2);  // the table checks refuse a sex with a single class
  KVX_ASSERT(static_cast<int>(r.onedPTI.size()) == K);
  const auto texts = std::make_shared<const FamilyTexts>(r);
  ListedBuffers buffers(r);
  // The models' cell lists grow up to K cells: room for them once.
  r.params[kParampositions].reserve(K);
  r.params[kParamindex].reserve(K);

  // D-1P: the largest homotype cell.
  const int homo = r.cellExtremes.maxhomocell;
  KVX_ASSERT(homo >= 0);
  std::string sentence = kHead +
                         "one parameter (range: 0, infinite) model with sexual selection and "
                         "assortative mating: m" +
                         texts->digits(homo) + " = c, m = 1 otherwise\n";
  const std::vector<int> one{homo};
  AppendPattern(sentence, r.H, r.k2,
                ListedLabels(r.k2, one, [](int) -> const std::string& { return kLabelC; }));
  AddOwnParameterModel(r, buffers, "D-1P", std::move(sentence), {homo});

  AddD2c1P(r);

  const std::vector<int> two = D2PCells(r);
  sentence = kHead + "two parameter model with sexual selection and assortative mating: m" +
             texts->digits(two[0]) + " = c1, m" + texts->digits(two[1]) + " = c2, 1 otherwise\n";
  AppendPattern(sentence, r.H, r.k2, ListedLabels(r.k2, two, [](int t) -> const std::string& {
                  return t == 0 ? kLabelC1 : kLabelC2;
                }));
  AddOwnParameterModel(r, buffers, "D-2P", std::move(sentence), two);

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
      const std::vector<int>& cells = ranked.upTo(n - 1);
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
      const std::vector<int>& cells = ranked.upTo(n);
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
      const std::vector<int>& cells = ranked.upTo(k - 1);
      AddOwnParameterModel(r, buffers, "D-" + NtoS(k) + "P",
                           ModelDescription::Deferred(descriptions, k - 1), cells);
    }
  }

  if (r.verbose)
    std::cout << "General K-parameter double models"
              << " done\n";
}

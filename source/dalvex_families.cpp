// The model families with closed-form fits: mate choice (C), mate choice with
// bias (B), and sexual selection in females (Sfem), in males (Smale) and in
// both sexes (S2). Each phase appends its models to the model set through the
// common steps of adding a model; the caller decides which phases run.
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "dalvex_modelset.h"
#include "models.h"
#include "sexsel.h"
#include "text.h"

namespace {

using CellLabel = std::function<std::string(int i, int j)>;

// The propensity pattern of a built-in family: H lines of k2 labels.
std::string Pattern(const DalvexRun& r, const CellLabel& label) {
  return PropensityPattern(r.H, r.k2, label);
}

// The parameter index of every cell, row-major; -1 for a cell whose propensity
// is no single parameter.
std::vector<int> CellParams(const DalvexRun& r, const std::function<int(int i, int j)>& param) {
  std::vector<int> cells(r.K);
  for (int i = 0; i < r.k1; ++i)
    for (int j = 0; j < r.k2; ++j) cells[i * r.k2 + j] = param(i, j);
  return cells;
}

// The position of class c among the classes other than `ref`, increasing.
int Position(int c, int ref) { return c < ref ? c : c - 1; }

void DoneLine(const DalvexRun& r, const std::string& what) {
  if (r.verbose) std::cout << what << " done\n";
}

// What tells the female sexual-selection phase from the male one: whether the
// classes of the sex are the rows (females) or the columns (males) of the
// table, its fit, and the words that name it in model names and descriptions.
struct SelectedSex {
  const char* model_prefix;  // "Sfem": the model names start with it
  const char* title;         // "Female": the descriptions' first word
  const char* adjective;     // "female", as in "the female marginal propensity"
  const char* propensity;    // "mF": the marginal propensity, before a class number
  const char* param;         // "a": the parameter, before a class number when there are many
  const char* index;         // "i": the class index in the many-parameter description
  const char* done;          // the verbose line once the phase is done
  decltype(&FemSexSelParam<double>) fit;  // FemSexSelParam or MaleSexSelParam
  bool rows;                              // the selected classes are the rows
};

// clang-format off
const SelectedSex kFemaleSelection = {"Sfem",  "Female", "female", "mF", "a", "i",
    "Female sexual selection models", FemSexSelParam<double>,  true};
const SelectedSex kMaleSelection   = {"Smale", "Male",   "male",   "mM", "b", "j",
    "Male sexual selection",          MaleSexSelParam<double>, false};
// clang-format on

// The one-parameter model, whose parameter sits on the highest class of the
// sex, and, with three classes or more, the model with one parameter per
// class other than the reference class. The descriptions number the classes
// from 1.
void SelectionModels(DalvexRun& r, const SelectedSex& sex) {
  const int x = sex.rows ? r.maxfemclass : r.maxmaleclass;
  const int y = sex.rows ? r.reffemclass : r.refmaleclass;
  const int k = sex.rows ? r.k1 : r.k2;
  const std::string param = sex.param, index = sex.index, m = sex.propensity;
  const std::string start = std::string(sex.title) + " sexual selection with ";
  const std::string marginal = std::string(": the ") + sex.adjective + " marginal propensity " + m;
  auto classOf = [rows = sex.rows](int i, int j) { return rows ? i : j; };

  r.params[kParampositions] = {static_cast<double>(x), static_cast<double>(x)};
  AddClosedFormModel(
      r, sex.model_prefix + std::string("-1P"),
      start + "one parameter" + marginal + NtoS(x + 1) + " = " + param + ", " + m +
          "j = 1 for every j <> " + NtoS(x + 1) + " from 1 to " + NtoS(k) + "\n" +
          Pattern(r, [&](int i, int j) { return classOf(i, j) == x ? param : std::string(); }),
      1, sex.fit, CellParams(r, [&](int i, int j) { return classOf(i, j) == x ? 0 : -1; }));

  if (k >= 3) {
    r.params[kParampositions] = {static_cast<double>(k), static_cast<double>(y)};
    auto label = [&](int i, int j) {
      const int c = classOf(i, j);
      return c == y ? std::string() : param + NtoS(c + 1);
    };
    auto cell = [&](int i, int j) {
      const int c = classOf(i, j);
      return c == y ? -1 : Position(c, y);
    };
    AddClosedFormModel(r, sex.model_prefix + ("-" + NtoS(k - 1) + "P"),
                       start + NtoS(k - 1) + " parameters" + marginal + NtoS(y + 1) + " = 1, " + m +
                           index + " = " + param + index + " for every " + index + " <> " +
                           NtoS(y + 1) + " from 1 to " + NtoS(k) + "\n" + Pattern(r, label),
                       k - 1, sex.fit, CellParams(r, cell));
  }
  DoneLine(r, sex.done);
}

}  // namespace

void ChoiceModels(DalvexRun& r) {
  if (!r.models_choice) return;
  const int H = r.H;

  AddClosedFormModel(
      r, "C-1P",
      "Mate Choice with one parameter: mii = c for every i from 1 to " + NtoS(H) + "\n" +
          Pattern(r, [](int i, int j) { return std::string(i == j ? "c" : ""); }),
      1, IsolOneParam<double>, CellParams(r, [](int i, int j) { return i == j ? 0 : -1; }));
  DoneLine(r, r.modelset.modelnames.back());

  AddClosedFormModel(
      r, "C-" + NtoS(H) + "P",
      "Mate Choice with " + NtoS(H) + " parameters: mii = ci for every i from 1 to " + NtoS(H) +
          "\n" +
          Pattern(r, [](int i, int j) { return i == j ? "c" + NtoS(i + 1) : std::string(); }),
      H, IsolMultiParam<double>, CellParams(r, [](int i, int j) { return i == j ? i : -1; }));
  DoneLine(r, r.modelset.modelnames.back());

  // With H = 2 the model above is already "C-2P"; this one needs a middle
  // homotype cell between its two.
  if (r.k1 >= 3 && r.k2 >= 3) {
    auto param = [H](int i, int j) {
      if (i != j) return -1;
      return i == 0 ? 0 : i == H - 1 ? 1 : -1;
    };
    auto label = [&param](int i, int j) {
      const int t = param(i, j);
      return t < 0 ? std::string() : "c" + NtoS(t + 1);
    };
    AddClosedFormModel(r, "C-2P",
                       "Mate Choice with two parameters: m11 = c1, mHH = c2\n" + Pattern(r, label),
                       2, Isol2Param<double>, CellParams(r, param));
    DoneLine(r, r.modelset.modelnames.back());
  }
}

void BiasModels(DalvexRun& r) {
  if (!r.models_bias) return;
  const int H = r.H;

  // c on the homotype cells, B on every cell (i, i-1) of the table: with
  // k1 > k2 that includes (k2, k2-1), below the H lines of the pattern.
  auto twoParamLabel = [](int i, int j) {
    return std::string(i == j ? "c" : j == i - 1 ? "B" : "");
  };
  auto twoParamCell = [](int i, int j) { return i == j ? 0 : j == i - 1 ? 1 : -1; };
  AddClosedFormModel(
      r, "B-2P",
      "Mate Choice Bias with two parameters: mii = c, mii+1 = B\n" + Pattern(r, twoParamLabel), 2,
      TwoPBias<double>, CellParams(r, twoParamCell));
  DoneLine(r, r.modelset.modelnames.back());

  // One parameter per homotype cell (i, i) and per bias cell (i, i-1) with
  // i < H, numbered in row-major cell order: c1, b1, c2, b2, ..., cH.
  std::vector<int> cells(r.K, -1);
  int t = 0;
  for (int i = 0; i < r.k1; ++i)
    for (int j = 0; j < r.k2; ++j)
      if (i < H && (j == i || j == i - 1)) cells[i * r.k2 + j] = t++;
  const int npar = 2 * H - 1;
  auto manyParamLabel = [](int i, int j) {
    return i == j ? "c" + NtoS(i + 1) : j == i - 1 ? "B" + NtoS(i) : std::string();
  };
  AddClosedFormModel(r, "B-" + NtoS(npar) + "P",
                     "General Mate Choice Bias with " + NtoS(npar) +
                         " parameters: mii = ci, mii+1 = Bj. The list of MLE values are arranged "
                         "as c1, b1, c2, b2, c3, b3...cH\n" +
                         Pattern(r, manyParamLabel),
                     npar, GeneralBias<double>, cells);
  DoneLine(r, r.modelset.modelnames.back());
}

void FemaleSelectionModels(DalvexRun& r) {
  if (r.models_femcompet) SelectionModels(r, kFemaleSelection);
}

void MaleSelectionModels(DalvexRun& r) {
  if (r.models_malecompet) SelectionModels(r, kMaleSelection);
}

void TwoSexModels(DalvexRun& r) {
  if (!r.models_femcompet || !r.models_malecompet) return;
  const int fc = r.reffemclass, mc = r.refmaleclass, k1 = r.k1, k2 = r.k2;
  const std::string F = NtoS(fc + 1), M = NtoS(mc + 1);
  const double N = r.totmatings;

  r.params[kParampositions] = {static_cast<double>(fc), static_cast<double>(mc)};
  const std::vector<double>& n = r.params[kCellcounts];
  const std::vector<double>& p1 = r.params[kP1];
  const std::vector<double>& p2 = r.params[kP2];

  // S2-2P: a in column mc, b in row fc, a*b in the product cells, 1 at
  // (fc, mc). The product cells share one variance, from the whole number S'
  // of matings outside them, D = N - S' and their premating share Q'; S'·D
  // reaches about N^2/4 and is formed exactly in 64-bit integers.
  auto twoParamProducts = [&](FittedModel& m, const std::vector<double>& s,
                              const std::vector<double>& q) {
    const std::int64_t Sp = static_cast<std::int64_t>(s[0] + s[1] + n[fc * k2 + mc]);
    const std::int64_t D = static_cast<std::int64_t>(N - static_cast<double>(Sp));
    const double Qp = 1 - (q[0] + q[1] + p1[fc] * p2[mc]);
    const double variance = static_cast<double>(Sp * D) / (r.N3 * (Qp * Qp));
    for (int i = 0; i < k1; ++i)
      for (int j = 0; j < k2; ++j) {
        if (i == fc || j == mc) continue;
        const int k = i * k2 + j;
        m.propensities[k] = m.estimates[0] * m.estimates[1];
        m.mask[k] = true;
        m.variances[k] = variance;
      }
  };
  auto twoParamLabel = [fc, mc](int i, int j) {
    if (i == fc) return std::string(j == mc ? "" : "b");
    return std::string(j == mc ? "a" : "ab");
  };
  auto twoParamCell = [fc, mc](int i, int j) {
    if (i != fc && j == mc) return 0;
    if (i == fc && j != mc) return 1;
    return -1;
  };
  AddClosedFormModel(
      r, "S2-2P",
      "Female and male sexual selection with two parameters: m" + F + M +
          " = 1, mij = ab for i<> " + F + ", j <>" + M + ", mij = a " + " for i<> " + F + ", j =" +
          M + ", mij = b " + " for i= " + F + ", j <> " + M + "\n" + Pattern(r, twoParamLabel),
      2, TwoSexSelSexSelParam<double>, CellParams(r, twoParamCell), twoParamProducts);

  if (k1 + k2 < 5) return;  // 2 x 2: the two-parameter model is the only one

  // S2-(k1+k2-2)P: a_r for the rows other than fc, then b_c for the columns
  // other than mc. Each product cell has its own variance from its count n';
  // n'·D is formed exactly in 64-bit integers.
  const int npar = k1 + k2 - 2;
  auto manyParamProducts = [&](FittedModel& m, const std::vector<double>&,
                               const std::vector<double>&) {
    for (int i = 0; i < k1; ++i)
      for (int j = 0; j < k2; ++j) {
        if (i == fc || j == mc) continue;
        const int k = i * k2 + j;
        const std::int64_t nk = static_cast<std::int64_t>(n[k]);
        const std::int64_t D = static_cast<std::int64_t>(N - static_cast<double>(nk));
        const double w = p1[i] * p2[j];
        m.propensities[k] = m.estimates[k1 - 1 + Position(j, mc)] * m.estimates[Position(i, fc)];
        m.mask[k] = true;
        m.variances[k] = static_cast<double>(nk * D) / (r.N3 * (w * w));
      }
  };
  auto manyParamLabel = [fc, mc](int i, int j) {
    if (i == fc) return j == mc ? std::string() : "b" + NtoS(j + 1);
    return j == mc ? "a" + NtoS(i + 1) : "a" + NtoS(i + 1) + "b" + NtoS(j + 1);
  };
  auto manyParamCell = [fc, mc, k1](int i, int j) {
    if (i != fc && j == mc) return Position(i, fc);
    if (i == fc && j != mc) return k1 - 1 + Position(j, mc);
    return -1;
  };
  AddClosedFormModel(
      r, "S2-" + NtoS(npar) + "P",
      "Female and male sexual selection with " + NtoS(npar) + " parameters: m" + F + M +
          " = 1, mij = aibj for i<> " + F + ", j <>" + M + ", mij = ai " + " for i<> " + F +
          ", j =" + M + ", mij = bj " + " for i= " + F + ", j <> " + M +
          ". The MLEs correspond to the a parameters followed by the b parameters.\n" +
          Pattern(r, manyParamLabel),
      npar, TwoSexSelSexSelParam<double>, CellParams(r, manyParamCell), manyParamProducts);
  DoneLine(r, "Two-sex sexual selection");
}

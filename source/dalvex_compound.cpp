// The separated and compound families: mate choice combined with sexual
// selection in one sex. FemaleCompetitionModels puts the sexual-selection
// parameter a on every cell of row 0 (female class 0), MaleCompetitionModels
// puts b on every cell of column 0 (male class 0). Each adds up to five models:
// three closed-form fits with separate parameters (choice on the homotype or
// the anti-diagonal cells), the compound two-parameter model and the compound
// H-parameter model, whose cell (0, 0) carries a product of two parameters and
// which the bounded simplex fits.
#include "dalvex_compound.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "celllist.h"
#include "dalvex_modelset.h"
#include "kvx_assert.h"
#include "process_state.h"
#include "simplex.h"
#include "text.h"

namespace {

// What tells the female phase from the male phase.
struct Sex {
  const char* names[5];
  const char* sentences[5];
  const char* label;  // the sexual-selection parameter
  bool female;
};

const Sex kFemale = {
    {"SfemC-2P", "SfemC-HP", "SfemCA-HP", "SfemC-2Pc", "SfemC-HPc "},
    {"Mate choice model (c parameter) with female intra-sexual competition (a parameter): m1j = "
     "a, if i>1 mii = c, 1 otherwise",
     "Mate choice model (cj parameters) with female intra-sexual competition (a parameter): m1j "
     "= a, if j>1 mjj = cj, 1 otherwise",
     "Mate choice model (cj parameters) with female intra-sexual competition (a parameter): m1j "
     "= a, if i>1 mi,j=k2+1-i = c(i-1), 1 otherwise",
     "Compound two parameter model with female sexual selection: m11 = ac, j>1: m1j = a, i>1: "
     "mii = c, 1 otherwise",
     "Compound H parameter model with female sexual selection: m11 = ac1, m1j = a, if i>1 mii = "
     "ck with cHH=c1, 1 otherwise"},
    "a",
    true};

const Sex kMale = {
    {"SmaleC-2P", "SmaleC-HP", "SmaleCA-HP", "SmaleC-2Pc", "SmaleC-HPc"},
    {"Mate choice model (c parameter) with male intra-sexual competition (b parameter): mi1 = b, "
     "if j>1 mjj = c, 1 otherwise",
     "Mate choice model (cj parameters) with male intra-sexual competition (a parameter): mi1 = "
     "b, if j>1 mjj = cj, 1 otherwise",
     "Mate choice model (cj parameters) with male intra-sexual competition (b parameter): mi1 = "
     "b, if i<3 mi,j=k2+1-i = ci, 1 otherwise",
     "Compound two parameter model with male sexual selection: m11 = bc, i>1: mi1 = b, j>1: mjj "
     "= c, 1 otherwise",
     "Compound H parameter model with male sexual selection: m11 = bc1, mi1 = b, if j>1 mjj = ck "
     "with mHH=c1, 1 otherwise"},
    "b",
    false};

const Sex& SexOf(CompetitionSex sex) { return sex == CompetitionSex::kFemale ? kFemale : kMale; }

// The cells of the first class of the sex, in increasing cell order: row 0
// for females, column 0 (all k1 rows) for males.
std::vector<int> SelectionCells(const DalvexRun& r, const Sex& sex) {
  std::vector<int> cells;
  if (sex.female) {
    for (int j = 0; j < r.k2; ++j) cells.push_back(j);
  } else {
    for (int i = 0; i < r.k1; ++i) cells.push_back(i * r.k2);
  }
  return cells;
}

int Homotype(const DalvexRun& r, int m) { return m * r.k2 + m; }

// One model's cells: its parameter index (-1 for none) and its pattern label
// (empty prints "1").
struct CellPlan {
  std::vector<int> param;
  std::vector<std::string> label;
  explicit CellPlan(int K) : param(K, -1), label(K) {}
  // Gives `cell` the parameter and label unless an earlier call did: the
  // sexual-selection cells are set first and keep theirs.
  void Set(int cell, int p, const std::string& l) {
    if (param[cell] >= 0) return;
    param[cell] = p;
    label[cell] = l;
  }
};

// Slots 3 and 4: the parameter cells in increasing cell order and their
// parameter indices.
void SetParameterCells(DalvexRun& r, const std::vector<int>& param) {
  std::vector<double>& positions = r.params[kParampositions];
  std::vector<double>& index = r.params[kParamindex];
  positions.clear();
  index.clear();
  for (int k = 0; k < r.K; ++k)
    if (param[k] >= 0) {
      positions.push_back(k);
      index.push_back(param[k]);
    }
}

std::string Description(const DalvexRun& r, const char* sentence, const CellPlan& plan) {
  return std::string(sentence) + "\n" +
         PropensityPattern(r.H, r.k2, [&](int i, int j) { return plan.label[i * r.k2 + j]; });
}

// Closed-form models 1 (choice c on homotype cells 1 ... H-1), 2 (c_m on
// homotype cell m) and 3 (choice on the anti-diagonal), fitted by
// MixedMultiParam_n.
void SeparatedModel(DalvexRun& r, const Sex& sex, int model) {
  CellPlan plan(r.K);
  for (int cell : SelectionCells(r, sex)) plan.Set(cell, 0, sex.label);
  if (model == 1) {
    for (int m = 1; m < r.H; ++m) plan.Set(Homotype(r, m), 1, "c");
  } else if (model == 2) {
    for (int m = 1; m < r.H; ++m) plan.Set(Homotype(r, m), m, "c" + NtoS(m));
  } else {
    // Female: rows 1 ... H-1 carry c_r. Male: rows 0 ... H-2 carry c(r+1);
    // the anti-diagonal cell of row H-1 is in column 0 when k1 >= k2 and no
    // parameter cell otherwise.
    const int first = sex.female ? 1 : 0;
    const int shift = sex.female ? 0 : 1;
    for (int row = first; row < r.H - 1 + first; ++row)
      plan.Set(row * r.k2 + (r.k2 - 1 - row), row + shift, "c" + NtoS(row + shift));
  }
  SetParameterCells(r, plan.param);
  const int npar = model == 1 ? 2 : r.H;
  AddClosedFormModel(r, sex.names[model - 1], Description(r, sex.sentences[model - 1], plan), npar,
                     &MixedMultiParam_n<double>, plan.param);
}

struct SimplexFit {
  double first = 0.0;   // mean of the first coordinates of the final vertices
  double second = 0.0;  // mean of the second coordinates
  double logL = 0.0;    // mean of the final vertex log-likelihoods
  int nfunk = 0;
  bool failed = false;
};

// Minimises `objective` (minus the log-likelihood) over the two parameters of
// the compound model set up in r.params, from inisimplex({1, 1}) in the box
// [qzero, 2147483647].
template <typename Objective>
SimplexFit FitBySimplex(DalvexRun& r, Objective objective) {
  simplex_t<double> simplex;
  inisimplex(std::vector<double>{1.0, 1.0}, simplex);
  std::vector<double> y(simplex.size());
  for (std::size_t v = 0; v < simplex.size(); ++v) {
    r.params[kCurrentparams] = simplex[v];
    y[v] = objective(r.params);
  }
  const std::vector<double> lower(2, qzero), upper(2, 2147483647.0);
  SimplexFit fit;
  b_amoeba(true, simplex, y, r.ftol, r.params, objective, fit.nfunk, lower, upper, fit.failed);
  double a = 0, c = 0, l = 0;
  for (std::size_t v = 0; v < simplex.size(); ++v) {
    a += simplex[v][0];
    c += simplex[v][1];
    l += y[v];
  }
  const double V = static_cast<double>(simplex.size());
  fit.first = a / V;
  fit.second = c / V;
  fit.logL = l / V;
  return fit;
}

// The count and p1*p2 sums of a parameter over its cells.
struct Sums {
  std::vector<double> s, q;
  explicit Sums(int npar) : s(npar, 0.0), q(npar, 0.0) {}
  void Add(const DalvexRun& r, int cell, int p) {
    s[p] += r.params[kCellcounts][cell];
    q[p] += r.params[kP1][cell / r.k2] * r.params[kP2][cell % r.k2];
  }
};

double CellVariance(const DalvexRun& r, int cell) {
  return ParamVariance(r, r.params[kCellcounts][cell],
                       r.params[kP1][cell / r.k2] * r.params[kP2][cell % r.k2]);
}

void MarkFailure(FittedModel& model, bool failed) {
  if (!failed) return;
  model.name += "_???";
  model.description += "_NUMERICAL_OPT_FAILURE";
}

}  // namespace

int CompoundTwoParamModel(DalvexRun& r, CompetitionSex which) {
  const Sex& sex = SexOf(which);
  KVX_ASSERT(r.H >= 2);
  const std::vector<int> selection = SelectionCells(r, sex);
  CellPlan plan(r.K);
  Sums sums(2);
  for (int cell : selection) {
    plan.Set(cell, 0, cell == 0 ? std::string(sex.label) + "c" : std::string(sex.label));
    if (cell != 0) sums.Add(r, cell, 0);
  }
  for (int m = 1; m < r.H; ++m) {
    plan.Set(Homotype(r, m), 1, "c");
    sums.Add(r, Homotype(r, m), 1);
  }
  FittedModel model;
  model.name = sex.names[3];
  model.description = Description(r, sex.sentences[3], plan);

  SetParameterCells(r, plan.param);
  r.params[kCompoundpositions] = {0.0};
  r.params[kCompoundindex] = {0.0, 1.0};
  r.params[kCurrentparams] = {0.0, 0.0};
  const SimplexFit fit =
      FitBySimplex(r, [](fargs_parammodel& p) { return LogLGeneralCompoundMultiParam(p); });
  MarkFailure(model, fit.failed);

  const double a = fit.first, c = fit.second;
  model.estimates = {a, c};
  model.logL = fit.logL;
  model.propensities.assign(r.K, 1.0);
  model.variances.assign(r.K, 0.0);
  model.mask.assign(r.K, false);
  for (int k = 0; k < r.K; ++k) {
    const int p = plan.param[k];
    if (p < 0) continue;
    model.mask[k] = true;
    if (k == 0) {
      model.propensities[k] = a * c;
      model.variances[k] = CellVariance(r, 0);
    } else {
      model.propensities[k] = p == 0 ? a : c;
      model.variances[k] = ParamVariance(r, sums.s[p], sums.q[p]);
    }
  }
  model.npar = 2;
  AddModel(r, std::move(model));
  if (r.verbose) std::cout << (sex.female ? "SfemC-2pc done\n" : "SmaleC-2pc done\n");
  return fit.nfunk;
}

int CompoundHParamModel(DalvexRun& r, CompetitionSex which) {
  const Sex& sex = SexOf(which);
  KVX_ASSERT(r.k1 >= 3 && r.k2 >= 3);
  const int H = r.H;
  const int last = Homotype(r, H - 1);
  const std::vector<int> selection = SelectionCells(r, sex);

  // Labels and sums: the sexual-selection cells but (0, 0) share parameter 0,
  // homotype cell m = 1 ... H-2 has its own sums at m, the last homotype cell
  // (parameter c1) at H-1.
  CellPlan labels(r.K);
  Sums sums(H);
  for (int cell : selection) {
    labels.Set(cell, 0, cell == 0 ? std::string(sex.label) + "c1" : std::string(sex.label));
    if (cell != 0) sums.Add(r, cell, 0);
  }
  for (int m = 1; m <= H - 2; ++m) {
    labels.Set(Homotype(r, m), m, "c" + NtoS(m + 1));
    sums.Add(r, Homotype(r, m), m);
  }
  labels.Set(last, H - 1, "c1");
  sums.Add(r, last, H - 1);
  FittedModel model;
  model.name = sex.names[4];
  model.description = Description(r, sex.sentences[4], labels);
  model.mask.assign(r.K, false);

  // Stage one: the homotype parameters c2 ... c(H-1) against the reference
  // cells, the cells of the simplex stage set aside.
  std::vector<double>& positions = r.params[kParampositions];
  std::vector<double>& index = r.params[kParamindex];
  std::vector<double>& compound = r.params[kCompoundpositions];
  positions.clear();
  index.clear();
  for (int m = 1; m <= H - 2; ++m) {
    positions.push_back(Homotype(r, m));
    index.push_back(m - 1);
  }
  compound.clear();
  for (int cell : selection)
    if (cell < last) compound.push_back(cell);
  compound.push_back(last);
  for (int cell : selection)
    if (cell > last) compound.push_back(cell);
  std::vector<double> stage_one(H - 2, 0.0);
  double ignored = 0.0;
  SelSexChoice_MultiParam_n(r.params, stage_one, ignored);

  // Stage two: the first class (parameter 0) and the last homotype cell
  // (parameter 1) by the simplex, the stage-one cells at their estimates.
  CellPlan plan(r.K);
  for (int cell : selection) plan.Set(cell, 0, "");
  plan.Set(last, 1, "");
  SetParameterCells(r, plan.param);
  r.params[kCompoundpositions] = {0.0};
  r.params[kCompoundindex] = {0.0, 1.0};
  std::vector<double>& fixed = r.params[kFixedpropensities];
  fixed.assign(r.K, 1.0);
  for (int k = 0; k < r.K; ++k)
    if (plan.param[k] >= 0) fixed[k] = -99.0;  // never read: these cells carry parameters
  for (int m = 1; m <= H - 2; ++m) {
    fixed[Homotype(r, m)] = stage_one[m - 1];
    model.mask[Homotype(r, m)] = true;
  }
  const SimplexFit fit =
      FitBySimplex(r, [](fargs_parammodel& p) { return LogLGeneralMLEplusCompoundMultiParam(p); });
  MarkFailure(model, fit.failed);

  const double a = fit.first, c1 = fit.second;
  model.estimates = {a, c1};
  model.estimates.insert(model.estimates.end(), stage_one.begin(), stage_one.end());
  KVX_ASSERT(static_cast<int>(model.estimates.size()) == H);
  model.logL = fit.logL;
  model.propensities = fixed;
  model.variances.assign(r.K, 0.0);
  for (int cell : selection) {
    model.mask[cell] = true;
    if (cell == 0) {
      model.propensities[cell] = a * c1;
      model.variances[cell] = CellVariance(r, 0);
    } else {
      model.propensities[cell] = a;
      model.variances[cell] = ParamVariance(r, sums.s[0], sums.q[0]);
    }
  }
  for (int m = 1; m <= H - 2; ++m)
    model.variances[Homotype(r, m)] = ParamVariance(r, sums.s[m], sums.q[m]);
  model.propensities[last] = c1;
  model.variances[last] = ParamVariance(r, sums.s[H - 1], sums.q[H - 1]);
  model.mask[last] = true;
  model.npar = H;
  AddModel(r, std::move(model));
  return fit.nfunk;
}

namespace {

void CompetitionModels(DalvexRun& r, CompetitionSex which) {
  if (!r.models_seppar) return;
  KVX_ASSERT(r.H >= 2);  // the table checks refuse a sex with a single class
  const Sex& sex = SexOf(which);
  const bool all_five = r.k1 >= 3 && r.k2 >= 3;
  SeparatedModel(r, sex, 1);
  if (all_five) SeparatedModel(r, sex, 2);
  SeparatedModel(r, sex, 3);
  CompoundTwoParamModel(r, which);
  if (all_five) CompoundHParamModel(r, which);
  if (!sex.female && r.verbose)
    std::cout << "Male separated parameters"
              << " done\n";
}

}  // namespace

void FemaleCompetitionModels(DalvexRun& r) { CompetitionModels(r, CompetitionSex::kFemale); }

void MaleCompetitionModels(DalvexRun& r) { CompetitionModels(r, CompetitionSex::kMale); }

// The steps that every model block of the model set shares: the propensity
// pattern of a description (one writer for every family), the variance of a
// fitted propensity, and the appending of a fitted model to the model set with
// the best-model update.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Dalvex.h"

// The variance of a propensity whose parameter has the count sum s and the sum
// q of p1*p2 over its cells: s(N - s) / (q (q N^3)), N = r.totmatings.
double ParamVariance(const DalvexRun& r, double s, double q);

// Appends a propensity pattern to `out`: `rows` lines of k2 labels, every
// label followed by "\t" and every line by "\n". label(i, j) gives the label
// of cell (i, j), as anything a std::string_view is made from; it is called
// once per cell, in row-major order, so that it may walk a list of cells
// alongside. An empty label prints "1". The pattern is written in place: room
// for "1" in every cell is made once, and a longer label makes more as it is
// met, at least doubling what has been made.
template <typename Label>
void AppendPattern(std::string& out, int rows, int k2, Label&& label) {
  const std::size_t start = out.size();
  // Two characters per cell ("1\t") and a line end per line.
  std::size_t room = 2 * static_cast<std::size_t>(rows) * k2 + rows;
  out.resize(start + room);
  char* at = out.data() + start;
  std::size_t spare = 0;  // room beyond two characters for each cell still to come
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < k2; ++j) {
      const auto& text = label(i, j);
      const std::string_view l(text);
      if (l.empty()) {
        *at++ = '1';
      } else {
        if (l.size() - 1 > spare) {
          const std::size_t written = at - out.data();
          const std::size_t more = std::max(l.size() - 1 - spare, room);
          out.resize(out.size() + more);
          room += more;
          spare += more;
          at = out.data() + written;
        }
        spare -= l.size() - 1;
        at = std::copy(l.begin(), l.end(), at);
      }
      *at++ = '\t';
    }
    *at++ = '\n';
  }
  out.resize(at - out.data());
}

// The pattern of AppendPattern as a text of its own.
template <typename Label>
std::string PropensityPattern(int rows, int k2, Label&& label) {
  std::string pattern;
  AppendPattern(pattern, rows, k2, label);
  return pattern;
}

// A model as its family hands it to the model set.
struct FittedModel {
  std::string name;
  ModelDescription description;      // formula sentence followed by the propensity pattern
  std::vector<double> estimates;     // its entry of param_estim
  double logL = 0.0;                 // its entry of likelihoods
  std::vector<double> propensities;  // K values, 1 where no parameter
  std::vector<double> variances;     // K values, 0 where no parameter
  std::vector<bool> mask;            // K flags, true at the parameter cells (made into
                                     // the model's CellFlags when it is added)
  int npar = 0;                      // the parameter count recorded by the best-model update
};

// Appends the model to the seven lists of the model set and updates bestModel
// when its log-likelihood is strictly greater than the whole number bestlogL
// (a log-likelihood that is not a number never does). Returns the model's
// number. KVX_ASSERT on K-sized propensities, variances and mask, and on a
// model set that the ranked lists do not read yet (not frozen).
int AddModel(DalvexRun& r, FittedModel model);

// AddModel for a caller that adds many models through one FittedModel: the
// model's name, description and estimates are moved into the model set, its
// propensities, variances and mask are copied and stay as they were, so that
// the caller can reset the cells it set and reuse them for the next model.
int AddModelKeepingCells(DalvexRun& r, FittedModel& model);

// A closed-form model routine: (container, a_estim, logL, s_estim, q_estim).
using ModelRoutine = std::function<void(const fargs_parammodel&, std::vector<double>&, double&,
                                        std::vector<double>&, std::vector<double>&)>;

// Sets the cells of a closed-form model that belong to no single parameter
// (products of two parameters): gets the model with its estimates and its
// single-parameter cells already set, and the routine's s_estim and q_estim.
using CellFinish = std::function<void(FittedModel& model, const std::vector<double>& s_estim,
                                      const std::vector<double>& q_estim)>;

// The usual closed-form model block: runs `routine` on r.params with npar
// zeros in a_estim, s_estim and q_estim; every cell k whose cellparam[k] is a
// parameter index t >= 0 gets the propensity a_estim[t], its mask flag and the
// variance ParamVariance(s_estim[t], q_estim[t]); `finish`, when given, then
// sets the remaining parameter cells; the model is then added with AddModel
// (npar recorded for the best-model update). Returns its number.
int AddClosedFormModel(DalvexRun& r, std::string name, std::string description, int npar,
                       const ModelRoutine& routine, const std::vector<int>& cellparam,
                       const CellFinish& finish = nullptr);

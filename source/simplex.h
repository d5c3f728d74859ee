// The compound models of mate choice with sexual selection have a cell whose
// propensity is the product of two parameters and no closed-form maximum. This
// unit holds their objectives (minus the log-likelihood at the parameter
// vector in the container's last slot), the start simplex and the bounded
// downhill simplex (Nelder-Mead with reflection, expansion, contraction and
// shrink, every trial point clamped into [lower, upper]) that minimises them.
//
// The simplex may evaluate its objective up to 2,000,000 times per model, so
// neither the objectives nor the simplex allocate per evaluation: the
// objectives recompute each cell's weight instead of storing the K weights and
// test cell membership without sorted copies, and the simplex evaluates every
// trial point on one working copy of the container made per call.
#pragma once

#include <cmath>
#include <cstddef>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "celllist.h"
#include "kvx_assert.h"
#include "process_state.h"
#include "quadratic.h"
#include "records.h"
#include "text.h"

template <typename T>
using simplex_t = std::vector<std::vector<T>>;

namespace kvx_detail {

// Minus the log-likelihood of the compound model held in `params` at
// theta = params.back(). Cells not in slot 3 have propensity 1, or
// fixedpropensities[c] when `fixed`; a cell in slot 3 only has
// theta[paramindex[r]] (r counting the slot-3 cells met); a cell in slots 3
// and 5 has theta[compoundindex[2s]] * theta[compoundindex[2s + 1]] (s counting
// the compound cells met; its paramindex entry is skipped).
template <typename T>
T CompoundNegLogL(fargs_parammodel_t<T>& params, bool fixed, const char* name) {
  if (params.size() < kContainerSlots) {
    std::cout << "Bad arguments dimension in " << name << " Psum = " << params.size() << std::endl;
    LogFatalError(static_cast<int>(params.size()),
                  std::string("Bad arguments dimension in ") + name);
  }
  const std::vector<T>& compound = params[kCompoundpositions];
  if (compound.empty()) {
    std::cout << "No compound parameters " << name << " params[5].size() = " << compound.size()
              << std::endl;
    LogFatalError(1, std::string("No compound parameters ") + name);
  }
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const std::vector<T>& positions = params[kParampositions];
  const std::vector<T>& paramindex = params[kParamindex];
  const std::vector<T>& compoundindex = params[kCompoundindex];
  const std::vector<T>& fixedpropensities = params[kFixedpropensities];
  const std::vector<T>& theta = params.back();
  const std::size_t k1 = p1.size();
  const std::size_t k2 = p2.size();
  const std::size_t K = n.size();
  KVX_ASSERT(compoundindex.size() == 2 * compound.size());
  KVX_ASSERT(K == k1 * k2);
  KVX_ASSERT(theta.size() < K);
  KVX_ASSERT(positions.size() == paramindex.size());
  if (fixed) KVX_ASSERT(fixedpropensities.size() == K);

  // Calls visit(c, n_c, w_c) for every cell in row-major order.
  auto walk = [&](auto&& visit) {
    ListedCells<T> in_params(positions);
    ListedCells<T> in_compound(compound);
    std::size_t r = 0, s = 0;
    for (std::size_t i = 0; i < k1; ++i)
      for (std::size_t j = 0; j < k2; ++j) {
        const std::size_t c = i * k2 + j;
        const bool is_param = in_params.contains(c);
        const bool is_compound = in_compound.contains(c);
        T m;
        if (!is_param) {
          m = fixed ? fixedpropensities[c] : T(1);
        } else if (!is_compound) {
          m = theta[IndexBelow(paramindex[r], theta.size())];
          ++r;
        } else {
          m = theta[IndexBelow(compoundindex[2 * s], theta.size())] *
              theta[IndexBelow(compoundindex[2 * s + 1], theta.size())];
          ++s;
          ++r;
        }
        visit(c, p1[i] * p2[j] * m);
      }
  };
  T S = 0;
  walk([&](std::size_t, T w) { S += w; });
  T W = 0, sum = 0;
  walk([&](std::size_t c, T w) {
    const T q = w / S;
    W += q;
    sum += n[c] * std::log(q);
  });
  if (std::fabs(W - T(1)) > T(minerr)) {
    std::cout << "Bound violation in " << name << " W = " << W << std::endl;
    LogFatalError(TruncToInt32(W), std::string("Bound violation in ") + name);
  }
  return -sum;
}

// Vertex sum: coordinate j is the sum of coordinate j over the vertices, in
// vertex order.
template <typename T>
void VertexSum(const simplex_t<T>& simplex, std::vector<T>& psum) {
  for (std::size_t j = 0; j < psum.size(); ++j) {
    T sum = 0;
    for (const std::vector<T>& vertex : simplex) sum += vertex[j];
    psum[j] = sum;
  }
}

}  // namespace kvx_detail

// Minus the log-likelihood at currentparams (the last slot) of the compound
// model in `params`, cells without a parameter having propensity 1. `params`
// is not modified. Fatal (a console line, then LogFatalError): fewer
// than nine slots, status = the number of slots; slot 5 empty, status 1; the
// fitted frequencies summing to W with |W - 1| > minerr, status W truncated
// (a W that is not a number passes).
// REQUIRES (KVX_ASSERT): slot 6 twice the length of slot 5; slot 0 of k1*k2
// values; theta shorter than K; slots 3 and 4 of one length; every parameter
// index in [0, theta.size()).
template <typename T>
T LogLGeneralCompoundMultiParam(fargs_parammodel_t<T>& params) {
  return kvx_detail::CompoundNegLogL(params, false, "LogLGeneralCompoundMultiParam");
}

// As LogLGeneralCompoundMultiParam, cells without a parameter having the
// propensity fixedpropensities[c] (slot 7, K values, asserted).
template <typename T>
T LogLGeneralMLEplusCompoundMultiParam(fargs_parammodel_t<T>& params) {
  return kvx_detail::CompoundNegLogL(params, true, "LogLGeneralMLEplusCompoundMultiParam");
}

// The start simplex: D + 1 copies of `start`, coordinate i of vertex i + 1
// raised by 0.05 (by 0.00025 where start[i] is 0).
template <typename T>
void inisimplex(const std::vector<T>& start, simplex_t<T>& simplex) {
  const std::size_t D = start.size();
  simplex.assign(D + 1, start);
  for (std::size_t i = 0; i < D; ++i) simplex[i + 1][i] += start[i] != T(0) ? T(0.05) : T(0.00025);
}

// One trial move of the worst vertex `iworst` by the factor `fac` through the
// opposite face (-1 reflection, 2 expansion, 0.5 contraction): the trial point
// psum*f1 - vertex*f2 with f1 = (1 - fac)/D and f2 = f1 - fac, clamped
// coordinate by coordinate to [lower, upper], is written into work.back() and
// evaluated there. When it improves y[iworst] it replaces that vertex, its
// value and its share of psum. Returns the trial value.
template <typename T, typename Objective>
T b_amotry(simplex_t<T>& simplex, std::vector<T>& y, fargs_parammodel_t<T>& work,
           std::vector<T>& psum, Objective&& objective, int iworst, T fac,
           const std::vector<T>& lower, const std::vector<T>& upper) {
  const std::size_t D = psum.size();
  const T f1 = (T(1) - fac) / static_cast<T>(D);
  const T f2 = f1 - fac;
  std::vector<T>& trial = work.back();
  std::vector<T>& worst = simplex[static_cast<std::size_t>(iworst)];
  for (std::size_t j = 0; j < D; ++j) {
    T x = psum[j] * f1 - worst[j] * f2;
    if (x < lower[j]) x = lower[j];
    if (x > upper[j]) x = upper[j];
    trial[j] = x;
  }
  const T t = objective(work);
  if (t < y[static_cast<std::size_t>(iworst)]) {
    y[static_cast<std::size_t>(iworst)] = t;
    for (std::size_t j = 0; j < D; ++j) {
      psum[j] += trial[j] - worst[j];
      worst[j] = trial[j];
    }
  }
  return t;
}

// Minimises `objective` (called as objective(container&)) over the box
// [lower, upper] from `simplex` (D + 1 vertices of D coordinates), whose
// values y must hold on entry. The objective sees a working copy of `args`
// with the trial point in its last slot; `args` itself is never changed.
// Stops when 2|y_worst - y_best| / (|y_worst| + |y_best| + qzero) < ftol, or
// when nfunk (counted from 0: one per reflection, expansion, contraction and
// shrunk vertex) has reached 2,000,000: then `failed` is set (never cleared
// here), the NMAX warning is printed and appended to kWarningLog, and the run
// goes on. On return vertex 0 is the best vertex and y its values in vertex
// order, negated when `negate`.
// Fatal (FatalError, status 1): no vertex, or a vertex without coordinates.
// REQUIRES (KVX_ASSERT): D + 1 vertices of D coordinates, y of D + 1 values,
// lower and upper of D values, args.back() of D values.
template <typename T, typename Objective>
void b_amoeba(bool negate, simplex_t<T>& simplex, std::vector<T>& y, T ftol,
              const fargs_parammodel_t<T>& args, Objective&& objective, int& nfunk,
              const std::vector<T>& lower, const std::vector<T>& upper, bool& failed) {
  if (simplex.empty()) FatalError(0, "empty matrix in amoeba");
  for (const std::vector<T>& vertex : simplex)
    if (vertex.empty()) FatalError(0, "empty row in amoeba");
  const std::size_t V = simplex.size();
  const std::size_t D = simplex[0].size();
  KVX_ASSERT(V == D + 1);
  for (const std::vector<T>& vertex : simplex) KVX_ASSERT(vertex.size() == D);
  KVX_ASSERT(y.size() == V);
  KVX_ASSERT(lower.size() == D && upper.size() == D);
  KVX_ASSERT(!args.empty() && args.back().size() == D);

  constexpr int NMAX = 2000000;
  fargs_parammodel_t<T> work = args;  // the one copy; trial points go into its last slot
  std::vector<T> psum(D);
  kvx_detail::VertexSum(simplex, psum);
  nfunk = 0;
  std::size_t ibest = 0;
  for (;;) {
    ibest = 0;
    std::size_t iworst, inext;
    if (y[0] > y[1]) {
      iworst = 0;
      inext = 1;
    } else {
      iworst = 1;
      inext = 0;
    }
    for (std::size_t i = 0; i < V; ++i) {
      if (y[i] <= y[ibest]) ibest = i;
      if (y[i] > y[iworst]) {
        inext = iworst;
        iworst = i;
      } else if (y[i] > y[inext] && i != iworst) {
        inext = i;
      }
    }
    const T rtol = T(2) * std::fabs(y[iworst] - y[ibest]) /
                   (std::fabs(y[iworst]) + std::fabs(y[ibest]) + T(qzero));
    if (rtol < ftol) break;
    if (nfunk >= NMAX) {
      failed = true;
      const std::string warning = "In double bounded b_amoeba procedure, NMAX exceeded " +
                                  NtoS(nfunk) + ". The optimum was not reached.\n";
      std::cout << warning << std::flush;  // the warning ends in its own line end
      AppendToLog(kWarningLog, warning);
      break;
    }
    nfunk += 2;
    const int w = static_cast<int>(iworst);
    T t = b_amotry(simplex, y, work, psum, objective, w, T(-1), lower, upper);
    if (t <= y[ibest]) {
      b_amotry(simplex, y, work, psum, objective, w, T(2), lower, upper);
    } else if (t >= y[inext]) {
      const T saved = y[iworst];
      t = b_amotry(simplex, y, work, psum, objective, w, T(0.5), lower, upper);
      if (t >= saved) {
        std::vector<T>& point = work.back();
        for (std::size_t i = 0; i < V; ++i) {
          if (i == ibest) continue;
          for (std::size_t j = 0; j < D; ++j) {
            T x = T(0.5) * (simplex[i][j] + simplex[ibest][j]);
            if (x < lower[j]) x = lower[j];
            if (x > upper[j]) x = upper[j];
            simplex[i][j] = point[j] = x;
          }
          y[i] = objective(work);
        }
        nfunk += static_cast<int>(D);
        kvx_detail::VertexSum(simplex, psum);
      }
    } else {
      --nfunk;
    }
  }
  std::swap(y[0], y[ibest]);
  std::swap(simplex[0], simplex[ibest]);
  if (negate)
    for (T& value : y) value = -value;
}

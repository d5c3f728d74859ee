// Models whose parameter cells are listed in the model container: the
// double-effect models (MixedMultiParam, MixedMultiParam_n and the
// one-parameter MixedSBothSexesOneParam), the likelihood of given propensities
// (LikelihoodMultiParam, for user models) and the closed-form start values of
// the compound models (SelSexChoice_MultiParam_n).
//
// A parameter cell is a cell whose number equals an entry of `parampositions`
// (slot 3); entries may come in any order, an entry that is no cell number
// selects nothing and a cell listed twice is one parameter cell. Parameter
// cells are met in increasing cell order, and the t-th one met takes the t-th
// estimate, given value or `paramindex` entry. Every other cell is a
// reference cell with propensity 1. Log-likelihoods are ModelLogLikelihood's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <vector>

#include "kvx_assert.h"
#include "likelihood.h"
#include "quadratic.h"
#include "records.h"
#include "text.h"

namespace kvx_detail {

// Answers "is cell k listed?" for k asked in non-decreasing order. A list in
// ascending order is walked with one cursor; any other list is searched whole.
// Both give the answer of a binary search in a sorted copy of the list, without
// making the copy (the compound objectives ask this millions of times).
// Entries that are not numbers never match.
template <typename T>
class ListedCells {
 public:
  explicit ListedCells(const std::vector<T>& list)
      : list_(list), sorted_(std::is_sorted(list.begin(), list.end())) {}

  bool contains(std::size_t k) {
    const T cell = static_cast<T>(k);
    if (!sorted_) return std::find(list_.begin(), list_.end(), cell) != list_.end();
    while (next_ < list_.size() && !(list_[next_] >= cell)) ++next_;
    return next_ < list_.size() && list_[next_] == cell;
  }

 private:
  const std::vector<T>& list_;
  bool sorted_;
  std::size_t next_ = 0;
};

// A parameter index stored as a double, truncated to a whole number.
// KVX_ASSERT: 0 <= x < bound.
template <typename T>
std::size_t IndexBelow(T x, std::size_t bound) {
  KVX_ASSERT(x >= T(0) && x < static_cast<T>(bound));
  return static_cast<std::size_t>(x);
}

// The log-likelihood of a cell-list model: value(t) in the t-th parameter
// cell (in increasing cell order), 1 in every other cell. The propensities
// are not stored: each pass of the likelihood walks the list with its own
// cursor.
template <typename T, typename Value>
T ListedLogLikelihood(const fargs_parammodel_t<T>& params, Value value) {
  const std::vector<T>& positions = params[kParampositions];
  return LogLikelihoodInTwoPasses(params, [&] {
    return [&, listed = ListedCells<T>(positions), t = std::size_t(0)](std::size_t k) mutable {
      return listed.contains(k) ? value(t++) : T(1);
    };
  });
}

}  // namespace kvx_detail

// Double-effect models D-1P, D-2P and D-<k>P: every listed cell is a parameter
// of its own. a_estim[t] = (n/(p1*p2) of the t-th parameter cell) / (N_R/P_R),
// s_estim[t] = its count, q_estim[t] = its p1*p2; an entry that no cell filled
// (a cell listed twice) stays 0. logL is that of the estimates.
// REQUIRES (KVX_ASSERT): slots 0 to 3 present; a_estim, s_estim and q_estim the
// length of `parampositions`, which is below K.
template <typename T>
void MixedMultiParam(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                     std::vector<T>& s_estim, std::vector<T>& q_estim) {
  KVX_ASSERT(params.size() > kParampositions);
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const std::size_t k1 = p1.size();
  const std::size_t k2 = p2.size();
  KVX_ASSERT(a_estim.size() == params[kParampositions].size());
  KVX_ASSERT(a_estim.size() < k1 * k2);
  KVX_ASSERT(s_estim.size() == a_estim.size() && q_estim.size() == a_estim.size());
  KVX_ASSERT(n.size() == k1 * k2);

  std::fill(a_estim.begin(), a_estim.end(), T(0));
  std::fill(s_estim.begin(), s_estim.end(), T(0));
  std::fill(q_estim.begin(), q_estim.end(), T(0));
  kvx_detail::ListedCells<T> listed(params[kParampositions]);
  T NR = 0, PR = 0;
  std::size_t t = 0;
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) {
      const std::size_t k = i * k2 + j;
      const T e = p1[i] * p2[j];
      if (listed.contains(k)) {
        a_estim[t] = n[k] / e;
        s_estim[t] = n[k];
        q_estim[t] = e;
        ++t;
      } else {
        NR += n[k];
        PR += e;
      }
    }
  if (!a_estim.empty()) {
    const T rho = NR / PR;
    for (T& a : a_estim) a /= rho;
  }
  logL = kvx_detail::ListedLogLikelihood(params, [&](std::size_t u) { return a_estim[u]; });
}

// Double-effect models D-1P-Rep<n> and D-2P-Rep<n> and the separated
// mate-choice models: the t-th parameter cell belongs to parameter
// p = paramindex[t]. a_estim[p] = (S_p/Q_p) / (N_R/P_R), s_estim[p] = S_p and
// q_estim[p] = Q_p, the count and p1*p2 sums over the cells of p; logL is that
// of the estimates.
// REQUIRES (KVX_ASSERT): slots 0 to 4 present; `parampositions` and
// `paramindex` of one length; a_estim, s_estim and q_estim of one length
// numparams < K; every paramindex entry used is in [0, numparams).
template <typename T>
void MixedMultiParam_n(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                       std::vector<T>& s_estim, std::vector<T>& q_estim) {
  KVX_ASSERT(params.size() > kParamindex);
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const std::vector<T>& paramindex = params[kParamindex];
  const std::size_t k1 = p1.size();
  const std::size_t k2 = p2.size();
  const std::size_t numparams = a_estim.size();
  KVX_ASSERT(params[kParampositions].size() == paramindex.size());
  KVX_ASSERT(numparams < k1 * k2);
  KVX_ASSERT(q_estim.size() == numparams && s_estim.size() == numparams);
  KVX_ASSERT(n.size() == k1 * k2);

  std::fill(a_estim.begin(), a_estim.end(), T(0));
  std::fill(s_estim.begin(), s_estim.end(), T(0));
  std::fill(q_estim.begin(), q_estim.end(), T(0));
  std::vector<T> q_a(numparams, T(0));
  kvx_detail::ListedCells<T> listed(params[kParampositions]);
  T NR = 0, PR = 0;
  std::size_t t = 0;
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) {
      const std::size_t k = i * k2 + j;
      const T e = p1[i] * p2[j];
      if (listed.contains(k)) {
        const std::size_t p = kvx_detail::IndexBelow(paramindex[t++], numparams);
        a_estim[p] += n[k];
        q_a[p] += e;
      } else {
        NR += n[k];
        PR += e;
      }
    }
  if (numparams > 0) {
    const T rho = NR / PR;
    for (std::size_t p = 0; p < numparams; ++p) {
      s_estim[p] = a_estim[p];
      a_estim[p] = (a_estim[p] / q_a[p]) / rho;
      q_estim[p] = q_a[p];
    }
  }
  logL = kvx_detail::ListedLogLikelihood(params, [&](std::size_t u) {
    return a_estim[kvx_detail::IndexBelow(paramindex[u], numparams)];
  });
}

// The log-likelihood of given propensities: a_estim[t] in the t-th parameter
// cell, 1 elsewhere (user models). Writes logL only.
// REQUIRES (KVX_ASSERT): slots 0 to 3 present; a_estim the length of
// `parampositions`.
template <typename T>
void LikelihoodMultiParam(const fargs_parammodel_t<T>& params, const std::vector<T>& a_estim,
                          T& logL) {
  KVX_ASSERT(params.size() > kParampositions);
  KVX_ASSERT(a_estim.size() == params[kParampositions].size());
  logL = kvx_detail::ListedLogLikelihood(params, [&](std::size_t t) { return a_estim[t]; });
}

// Model D2-c1P. For the heterotype cell (r, c) = parampositions[0] the model
// has m = 1 - theta at (r, c) and (c, r), m = 1 + theta at (c, c) and 1
// elsewhere; theta is the root in (-1, 1) of the quadratic score equation
// (the one of higher logL when both are, x1 on a tie). N in that equation is
// the total count truncated toward zero after every addition.
// Sets a_estim[0] = theta, s_estim[0] = n(c,c) + n(r,c) + n(c,r),
// q_estim[0] = p1_r*p2_c + p1_c*p2_r + p1_c*p2_c and logL at theta.
// Fatal (a console line, then LogFatalError; status 1): a homotype cell, or
// no root in (-1, 1), roots that are not numbers included. A negative
// discriminant ends the process in quadratic.
// REQUIRES (KVX_ASSERT): outputs of size 1; parampositions[0] a cell of the
// table whose mirror (c, r) and homotype partner (c, c) exist (c < k1, r < k2).
template <typename T>
void MixedSBothSexesOneParam(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                             std::vector<T>& s_estim, std::vector<T>& q_estim) {
  KVX_ASSERT(params.size() > kParampositions);
  KVX_ASSERT(a_estim.size() == 1 && s_estim.size() == 1 && q_estim.size() == 1);
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const std::size_t k1 = p1.size();
  const std::size_t k2 = p2.size();
  const std::size_t K = k1 * k2;
  KVX_ASSERT(n.size() == K);
  a_estim[0] = s_estim[0] = q_estim[0] = T(0);

  KVX_ASSERT(!params[kParampositions].empty());
  const T l = params[kParampositions][0];
  KVX_ASSERT(l >= T(0) && l < static_cast<T>(K));
  const std::size_t r = static_cast<std::size_t>(l / static_cast<T>(k2));
  const std::size_t c = static_cast<std::size_t>(l) % k2;
  if (r == c) {
    std::cout << "Problem with heterotype loc in MixedSBothSexesOneParam"
              << " i = j" << 1 << std::endl;
    LogFatalError(1, "Problem with heterotype loc in MixedSBothSexesOneParam");
  }
  KVX_ASSERT(c < k1 && r < k2);
  const std::size_t rc = r * k2 + c, cr = c * k2 + r, cc = c * k2 + c;

  const T h = n[cc];
  const T g = n[rc] + n[cr];
  const T u = p1[r] * p2[c] + p1[c] * p2[r];
  const T v = p1[c] * p2[c];
  const T D = u - v;
  T N = 0;
  for (const T& count : n) N = std::trunc(N + count);
  s_estim[0] = n[cc] + n[rc] + n[cr];
  q_estim[0] = u + v;

  const T A = (h + g - N) * D;
  const T B = -((h - g) * D + (h + g));
  const T C = N * D + (h - g);
  T x1 = 0, x2 = 0;
  quadratic(A, B, C, x1, x2);

  auto logL_at = [&](T theta) {
    std::vector<T> m(K, T(1));
    m[rc] = m[cr] = T(1) - theta;
    m[cc] = T(1) + theta;
    return ModelLogLikelihood(params, m);
  };
  const bool ok1 = std::fabs(x1) < T(1);
  const bool ok2 = std::fabs(x2) < T(1);
  T theta = 0;
  if (!ok1 && !ok2) {
    std::cout << "No acceptable solution in MixedSBothSexesOneParam"
              << " r1, r2" << x1 << ", " << x2 << std::endl;
    LogFatalError(0, "No acceptable solution in MixedSBothSexesOneParam");
  } else if (ok1 && ok2) {
    const T L1 = logL_at(x1);
    const T L2 = logL_at(x2);
    theta = L1 >= L2 ? x1 : x2;
    logL = L1 >= L2 ? L1 : L2;
  } else {
    theta = ok1 ? x1 : x2;
    logL = logL_at(theta);
  }
  a_estim[0] = theta;
}

// Closed-form start values of the compound H-parameter models: the
// ratio-of-sums estimator of MixedMultiParam_n with the cells of
// `compoundpositions` (slot 5) set aside, neither parameter nor reference
// cells (a cell in both lists is a parameter cell). a_estim[p] =
// (S_p/Q_p) / (N_R/P_R). logL is written only when slot 5 is empty.
// Fatal (a console line, then LogFatalError; status 1): slot 5 not empty and
// `parampositions` empty, checked before the sizes.
// REQUIRES (KVX_ASSERT): slots 0 to 5 present; `parampositions`, `paramindex`
// and a_estim of one length, below K; every paramindex entry in
// [0, a_estim.size()).
template <typename T>
void SelSexChoice_MultiParam_n(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim,
                               T& logL) {
  KVX_ASSERT(params.size() > kCompoundpositions);
  const std::vector<T>& compound = params[kCompoundpositions];
  const std::vector<T>& positions = params[kParampositions];
  if (!compound.empty() && positions.empty()) {
    std::cout << "No independent parameters SelSexChoice_MultiParam_n"
              << " params[3].size() = " << positions.size() << std::endl;
    LogFatalError(1, "No independent parameters SelSexChoice_MultiParam_n");
  }
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const std::vector<T>& paramindex = params[kParamindex];
  const std::size_t k1 = p1.size();
  const std::size_t k2 = p2.size();
  const std::size_t numparams = a_estim.size();
  KVX_ASSERT(positions.size() == paramindex.size());
  KVX_ASSERT(positions.size() == numparams);
  KVX_ASSERT(numparams < k1 * k2);
  KVX_ASSERT(n.size() == k1 * k2);

  std::fill(a_estim.begin(), a_estim.end(), T(0));
  std::vector<T> Q(numparams, T(0));
  kvx_detail::ListedCells<T> listed(positions);
  kvx_detail::ListedCells<T> set_aside(compound);
  T NR = 0, PR = 0;
  std::size_t t = 0;
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) {
      const std::size_t k = i * k2 + j;
      const T e = p1[i] * p2[j];
      const bool is_param = listed.contains(k);
      // Asked for every cell, so that the cursor of the sorted list keeps in step.
      const bool is_compound = set_aside.contains(k);
      if (is_param) {
        const std::size_t p = kvx_detail::IndexBelow(paramindex[t++], numparams);
        a_estim[p] += n[k];
        Q[p] += e;
      } else if (!is_compound) {
        NR += n[k];
        PR += e;
      }
    }
  if (numparams > 0) {
    const T rho = NR / PR;
    for (std::size_t p = 0; p < numparams; ++p) a_estim[p] = (a_estim[p] / Q[p]) / rho;
  }
  if (compound.empty())
    logL = kvx_detail::ListedLogLikelihood(params, [&](std::size_t u) {
      return a_estim[kvx_detail::IndexBelow(paramindex[u], numparams)];
    });
}

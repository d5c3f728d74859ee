// Sexual-selection models of mutual mating propensity: the propensity of a
// cell depends only on its female class (FemSexSelParam), only on its male
// class (MaleSexSelParam), or on both as a product of a row factor and a column
// factor (TwoSexSelSexSelParam).
//
// The routines read slots 0 to 3 of the model container; slot 3 holds two
// class numbers (doubles, truncated toward zero) instead of cell numbers. They
// write only their caller-sized outputs (estimates, log-likelihood, and per
// parameter the summed counts s_estim and summed products p1_i*p2_j q_estim of
// the cells whose propensity is that parameter) and keep no state. Every fit is
// the maximum-likelihood one, so at random mating every estimate is 1; the
// log-likelihood is that of ModelLogLikelihood with the fitted propensities.
//
// Only sizes and class numbers are checked (KVX_ASSERT). With the positive
// counts and frequencies the driver guarantees every denominator is positive.
// The checks keep their spelling (formatting is off around them): a failed
// check prints its expression, and that text is part of the program's output.
#pragma once

#include <algorithm>
#include <climits>
#include <vector>

#include "kvx_assert.h"
#include "likelihood.h"
#include "records.h"

namespace kvx_sexsel_detail {

// A class number of slot 3 truncated toward zero. A value that no int holds
// (NaN included) becomes -1 or INT_MAX, which the class checks refuse, instead
// of an undefined conversion.
template <typename T>
int ClassNumber(T v) {
  if (v > T(-1) && v < T(2147483648.0)) return static_cast<int>(v);
  return v > 0 ? INT_MAX : -1;
}

// Parameter index of class c: in the one-parameter variant 0 for the class
// `cls` and -1 (no parameter) for the others; in the many-parameter variant -1
// for the reference class `cls` and otherwise c's position among the other
// classes in increasing order.
inline int ParamOfClass(int c, bool oneparam, int cls) {
  if (oneparam) return c == cls ? 0 : -1;
  if (c == cls) return -1;
  return c < cls ? c : c - 1;
}

}  // namespace kvx_sexsel_detail

// Female sexual selection. Slot 3 = {x, x}: one parameter a on every cell of
// row x ("Sfem-1P"). Slot 3 = {u, y} with u != y (compared as doubles, so a
// NaN selects this variant): one parameter per row other than the reference
// row y, in increasing row order ("Sfem-(k1-1)P"). Per parameter
// a = (s/q) / (N_R/P_R), R being the rows without parameter.
// REQUIRES (KVX_ASSERT): slot 3 holds two numbers; the outputs hold 1 value
// (one parameter) or k1-1 values; the class lies in 0 .. k1-1.
// a_estim is cleared; the row sums are ADDED to s_estim and q_estim as handed
// over, so the caller passes them zeroed.
template <typename T>
void FemSexSelParam(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                    std::vector<T>& s_estim, std::vector<T>& q_estim) {
  using kvx_sexsel_detail::ClassNumber;
  using kvx_sexsel_detail::ParamOfClass;
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const int k1 = (int)p1.size();
  const int k2 = (int)p2.size();
  // clang-format off
  KVX_ASSERT(params.size()>kParampositions && params[kParampositions].size()>=2);
  // clang-format on
  const std::vector<T>& classes = params[kParampositions];
  const bool oneparam = !(classes[0] != classes[1]);
  int femclass;
  if (oneparam) {
    femclass = ClassNumber(classes[0]);
    // clang-format off
    KVX_ASSERT((1)==a_estim.size());
    KVX_ASSERT(1==s_estim.size());
    KVX_ASSERT(1==q_estim.size());
    // clang-format on
  } else {
    femclass = ClassNumber(classes[1]);
    // clang-format off
    KVX_ASSERT((k1-1)==(int)a_estim.size());
    // clang-format on
  }
  // clang-format off
  KVX_ASSERT(femclass<k1);
  KVX_ASSERT(femclass>=0);
  KVX_ASSERT(s_estim.size()==a_estim.size() && q_estim.size()==a_estim.size());
  // clang-format on
  std::fill(a_estim.begin(), a_estim.end(), T(0));
  T NR = 0, PR = 0;
  for (int i = 0; i < k1; ++i) {
    const int t = ParamOfClass(i, oneparam, femclass);
    for (int j = 0; j < k2; ++j) {
      const T nk = n[i * k2 + j];
      const T w = p1[i] * p2[j];
      if (t >= 0) {
        s_estim[t] += nk;
        q_estim[t] += w;
      } else {
        NR += nk;
        PR += w;
      }
    }
  }
  for (std::size_t t = 0; t < a_estim.size(); ++t)
    a_estim[t] = (s_estim[t] / q_estim[t]) / (NR / PR);
  std::vector<T> m(k1 * k2, T(1));
  for (int i = 0; i < k1; ++i) {
    const int t = ParamOfClass(i, oneparam, femclass);
    if (t >= 0)
      for (int j = 0; j < k2; ++j) m[i * k2 + j] = a_estim[t];
  }
  logL = ModelLogLikelihood(params, m);
}

// Male sexual selection: FemSexSelParam on columns. Slot 3 = {x, x}: one
// parameter b on every cell of column x ("Smale-1P"); {u, y}, u != y: one
// parameter per column other than the reference column y, in increasing column
// order ("Smale-(k2-1)P"). A column's sums collect over all rows.
// REQUIRES (KVX_ASSERT): slot 3 holds two numbers; the outputs hold 1 value
// or k2-1 values each; the class lies in 0 .. k2-1. All three outputs are
// cleared.
template <typename T>
void MaleSexSelParam(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                     std::vector<T>& s_estim, std::vector<T>& q_estim) {
  using kvx_sexsel_detail::ClassNumber;
  using kvx_sexsel_detail::ParamOfClass;
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const int k1 = (int)p1.size();
  const int k2 = (int)p2.size();
  // clang-format off
  KVX_ASSERT(params.size()>kParampositions && params[kParampositions].size()>=2);
  // clang-format on
  const std::vector<T>& classes = params[kParampositions];
  const bool oneparam = !(classes[0] != classes[1]);
  int maleclass;
  if (oneparam) {
    maleclass = ClassNumber(classes[0]);
    // clang-format off
    KVX_ASSERT((1)==a_estim.size());
    KVX_ASSERT((1)==s_estim.size());
    KVX_ASSERT((1)==q_estim.size());
    // clang-format on
  } else {
    maleclass = ClassNumber(classes[1]);
    // clang-format off
    KVX_ASSERT((k2-1)==(int)a_estim.size());
    KVX_ASSERT(a_estim.size() == s_estim.size());
    KVX_ASSERT(q_estim.size() == s_estim.size());
    // clang-format on
  }
  // clang-format off
  KVX_ASSERT(maleclass<k2);
  KVX_ASSERT(maleclass>=0);
  // clang-format on
  std::fill(a_estim.begin(), a_estim.end(), T(0));
  std::fill(s_estim.begin(), s_estim.end(), T(0));
  std::fill(q_estim.begin(), q_estim.end(), T(0));
  T NR = 0, PR = 0;
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) {
      const int t = ParamOfClass(j, oneparam, maleclass);
      const T nk = n[i * k2 + j];
      const T w = p1[i] * p2[j];
      if (t >= 0) {
        s_estim[t] += nk;
        q_estim[t] += w;
      } else {
        NR += nk;
        PR += w;
      }
    }
  for (std::size_t t = 0; t < a_estim.size(); ++t)
    a_estim[t] = (s_estim[t] / q_estim[t]) / (NR / PR);
  std::vector<T> m(k1 * k2, T(1));
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) {
      const int t = ParamOfClass(j, oneparam, maleclass);
      if (t >= 0) m[i * k2 + j] = a_estim[t];
    }
  logL = ModelLogLikelihood(params, m);
}

// Two-sex sexual selection: m_ij = alpha_i * beta_j with alpha_fc = 1 and
// beta_mc = 1, where slot 3 = {fc, mc} names the reference row and column.
// The size of a_estim chooses the variant:
//  - 2 ("S2-2P"): alpha_i = a for every row but fc, beta_j = b for every
//    column but mc; a_estim = {a, b}, s_estim and q_estim sum the cells
//    (i, mc), i != fc, for a and (fc, j), j != mc, for b.
//  - k1+k2-2 ("S2-(k1+k2-2)P"): a_i for each row but fc (increasing), then b_j
//    for each column but mc (increasing); a_i = (N_i./p1_i) / (N_fc./p1_fc),
//    b_j = (N_.j/p2_j) / (N_.mc/p2_mc); s_estim and q_estim hold the single
//    cell (i, mc) for a_i and (fc, j) for b_j.
// REQUIRES (KVX_ASSERT): 1 < a_estim.size() < k1+k2-1, equal output sizes,
// and beyond 2 exactly k1+k2-2; fc in 0 .. k1-1 and mc in 0 .. k2-1. All three
// outputs are cleared.
template <typename T>
void TwoSexSelSexSelParam(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                          std::vector<T>& s_estim, std::vector<T>& q_estim) {
  using kvx_sexsel_detail::ClassNumber;
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const int k1 = (int)p1.size();
  const int k2 = (int)p2.size();
  const int numparams = (int)a_estim.size();
  // clang-format off
  KVX_ASSERT(numparams>1);
  KVX_ASSERT(numparams < (k1+k2-1));
  KVX_ASSERT(a_estim.size() == s_estim.size());
  KVX_ASSERT(q_estim.size() == s_estim.size());
  KVX_ASSERT(params.size()>kParampositions && params[kParampositions].size()>=2);
  // clang-format on
  const int femclass = ClassNumber(params[kParampositions][0]);
  const int maleclass = ClassNumber(params[kParampositions][1]);
  // clang-format off
  KVX_ASSERT(femclass<k1);
  KVX_ASSERT(maleclass<k2);
  KVX_ASSERT(femclass>=0 && maleclass>=0);
  // clang-format on
  const int fc = femclass, mc = maleclass;
  std::fill(a_estim.begin(), a_estim.end(), T(0));
  std::fill(s_estim.begin(), s_estim.end(), T(0));
  std::fill(q_estim.begin(), q_estim.end(), T(0));
  std::vector<T> m(k1 * k2, T(1));

  if (numparams == 2) {
    T NF = 0, Nfc = 0, NM = 0, Nmc = 0;
    for (int i = 0; i < k1; ++i)
      for (int j = 0; j < k2; ++j) {
        const T nk = n[i * k2 + j];
        (i != fc ? NF : Nfc) += nk;
        (j != mc ? NM : Nmc) += nk;
        if (j == mc && i != fc) {
          s_estim[0] += nk;
          q_estim[0] += p1[i] * p2[mc];
        }
        if (i == fc && j != mc) {
          s_estim[1] += nk;
          q_estim[1] += p1[fc] * p2[j];
        }
      }
    // 1 - p1_fc and 1 - p2_mc are the premating shares of the other classes.
    const T a = (NF / (1 - p1[fc])) / (Nfc / p1[fc]);
    const T b = (NM / (1 - p2[mc])) / (Nmc / p2[mc]);
    a_estim[0] = a;
    a_estim[1] = b;
    for (int i = 0; i < k1; ++i)
      for (int j = 0; j < k2; ++j) {
        T& mk = m[i * k2 + j];
        if (i != fc && j != mc)
          mk = a * b;
        else if (i != fc)
          mk = a;
        else if (j != mc)
          mk = b;
      }
    logL = ModelLogLikelihood(params, m);
    return;
  }

  // clang-format off
  KVX_ASSERT(numparams==k1+k2-2);
  // clang-format on
  // A[r]: row total over p1 for the r-th row other than fc; B[c]: the sum of
  // n/p2_j down the c-th column other than mc.
  std::vector<T> A(k1 - 1, T(0)), B(k2 - 1, T(0));
  T Nfc = 0, Nmc = 0;
  int r = 0;
  for (int i = 0; i < k1; ++i) {
    int c = 0;
    for (int j = 0; j < k2; ++j) {
      const T nk = n[i * k2 + j];
      if (i != fc) {
        A[r] += nk;
        if (j == mc) {
          s_estim[r] += nk;
          q_estim[r] += p1[i] * p2[mc];
        }
      } else {
        Nfc += nk;
        if (j != mc) {
          s_estim[k1 - 1 + c] += nk;
          q_estim[k1 - 1 + c] += p1[fc] * p2[j];
        }
      }
      if (j == mc) Nmc += nk;
      if (j != mc) {
        B[c] += nk / p2[j];
        ++c;
      }
    }
    if (i != fc) {
      A[r] /= p1[i];
      ++r;
    }
  }
  const T Afc = Nfc / p1[fc];
  const T Bmc = Nmc / p2[mc];
  for (int t = 0; t < k1 - 1; ++t) a_estim[t] = A[t] / Afc;
  for (int t = 0; t < k2 - 1; ++t) a_estim[k1 - 1 + t] = B[t] / Bmc;
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) {
      const int ri = i < fc ? i : i - 1;
      const int cj = j < mc ? j : j - 1;
      T& mk = m[i * k2 + j];
      if (i != fc && j != mc)
        mk = a_estim[ri] * a_estim[k1 - 1 + cj];
      else if (i != fc)
        mk = a_estim[ri];
      else if (j != mc)
        mk = a_estim[k1 - 1 + cj];
    }
  logL = ModelLogLikelihood(params, m);
}

// Closed-form models of mutual mating propensity: random mating (randM0), the
// saturated model (satMultinomial), mate choice on the homotype cells
// (IsolOneParam, IsolMultiParam, Isol2Param) and mate choice with bias towards
// the cells just below the diagonal (TwoPBias, GeneralBias).
//
// Every routine reads slots 0 to 2 of the model container (cell counts, female
// and male premating frequencies), writes only its caller-sized outputs and
// keeps no state. Cells are numbered row-major, k = i*k2 + j; k1 and k2 are the
// lengths of slots 1 and 2 and H = min(k1, k2).
//
// The models with parameters are fitted by the ratio-of-sums estimator: a
// parameter owning the cells C gets (S_C/Q_C) / (N_R/P_R), where S sums the
// counts, Q sums the products p1_i*p2_j and R is the set of cells without
// parameter (propensity 1). It is the maximum-likelihood estimate: the fitted
// frequency of each parameter's cells, and of R, equals its observed share.
// `s_estim` and `q_estim` receive S and Q of each parameter. Log-likelihoods
// are those of ModelLogLikelihood with the fitted propensities.
//
// Nothing is checked but the output sizes (KVX_ASSERT). With the positive
// counts and frequencies the driver guarantees every denominator is positive;
// an empty reference set gives an infinite or undefined estimate, silently.
// The checks keep their spelling (formatting is off around them): a failed
// check prints its expression, and that text is part of the program's output.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "kvx_assert.h"
#include "likelihood.h"
#include "records.h"

// Random mating ("M0"): every propensity 1. Sets logL to the log-likelihood.
template <typename T>
void randM0(const fargs_parammodel_t<T>& params, T& logL) {
  const std::vector<T> m(params[kP1].size() * params[kP2].size(), T(1));
  logL = ModelLogLikelihood(params, m);
}

// The saturated model: each cell's fitted frequency is its observed share
// n_k/N, except the last cell, which takes 1 minus the sum of the others.
// a_estim[k] = q_k / (p1_i*p2_j) for all K cells (K-1 of them are free);
// logL = sum_k n_k ln q_k.
// REQUIRES (KVX_ASSERT): slot 0 and a_estim hold K values. Every entry of
// a_estim is written; nothing is cleared first.
template <typename T>
void satMultinomial(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL) {
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const int k1 = (int)p1.size();
  const int k2 = (int)p2.size();
  const int K = k1 * k2;
  // clang-format off
  KVX_ASSERT((int)params[0].size()==K);
  KVX_ASSERT(a_estim.size()==params[0].size());
  // clang-format on
  logL = 0;
  if (K == 0) return;
  T N = 0;
  for (int k = 0; k < K; ++k) N += n[k];
  std::vector<T> q(K);
  T others = 0;
  for (int k = 0; k < K - 1; ++k) {
    q[k] = n[k] / N;
    others += q[k];
  }
  q[K - 1] = 1 - others;
  for (int k = 0; k < K; ++k) a_estim[k] = q[k] / (p1[k / k2] * p2[k % k2]);
  for (int k = 0; k < K; ++k) logL += n[k] * std::log(q[k]);
}

// Mate choice with one parameter ("C-1P"): c on every homotype cell (i, i).
// a_estim = {(P_R*S)/(N_R*Q)}, s_estim = {S}, q_estim = {Q} over the homotype
// cells; logL of the fit.
// REQUIRES (KVX_ASSERT): the three outputs hold 1 value. a_estim is cleared.
template <typename T>
void IsolOneParam(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                  std::vector<T>& s_estim, std::vector<T>& q_estim) {
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const int k1 = (int)p1.size();
  const int k2 = (int)p2.size();
  // clang-format off
  KVX_ASSERT(a_estim.size()==1);
  KVX_ASSERT(s_estim.size()==a_estim.size() && q_estim.size()==a_estim.size());
  // clang-format on
  std::fill(a_estim.begin(), a_estim.end(), T(0));
  T S = 0, Q = 0, NR = 0, PR = 0;
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) {
      const T nk = n[i * k2 + j];
      const T w = p1[i] * p2[j];
      if (i == j) {
        S += nk;
        Q += w;
      } else {
        NR += nk;
        PR += w;
      }
    }
  a_estim[0] = (PR * S) / (NR * Q);
  s_estim[0] = S;
  q_estim[0] = Q;
  std::vector<T> m(k1 * k2, T(1));
  for (int i = 0; i < std::min(k1, k2); ++i) m[i * k2 + i] = a_estim[0];
  logL = ModelLogLikelihood(params, m);
}

// Mate choice with H parameters ("C-HP"): c_{i+1} on homotype cell (i, i),
// at index i. a_estim[i] = (n/(p1_i*p2_i)) / (N_R/P_R), s_estim[i] = n,
// q_estim[i] = p1_i*p2_i; every heterotype cell is a reference cell.
// REQUIRES (KVX_ASSERT): the three outputs hold H values. a_estim is cleared.
template <typename T>
void IsolMultiParam(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                    std::vector<T>& s_estim, std::vector<T>& q_estim) {
  using std::min;
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const int k1 = (int)p1.size();
  const int k2 = (int)p2.size();
  // clang-format off
  KVX_ASSERT((int)a_estim.size() ==min(k1,k2));
  KVX_ASSERT(s_estim.size()==a_estim.size() && q_estim.size()==a_estim.size());
  // clang-format on
  std::fill(a_estim.begin(), a_estim.end(), T(0));
  T NR = 0, PR = 0;
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) {
      const T nk = n[i * k2 + j];
      const T w = p1[i] * p2[j];
      if (i == j) {
        a_estim[i] = nk / w;
        s_estim[i] = nk;
        q_estim[i] = w;
      } else {
        NR += nk;
        PR += w;
      }
    }
  for (T& a : a_estim) a /= NR / PR;
  std::vector<T> m(k1 * k2, T(1));
  for (int i = 0; i < min(k1, k2); ++i) m[i * k2 + i] = a_estim[i];
  logL = ModelLogLikelihood(params, m);
}

// Mate choice with two parameters ("C-2P"): c1 on cell 0 = (0, 0) and c2 on
// cell (H-1)*(k2+1) = (H-1, H-1); the middle homotype cells belong to the
// reference set. Per parameter a_estim = (n/(p1*p2)) / (N_R/P_R), s_estim = n,
// q_estim = p1*p2. Meant for k1 >= 3 and k2 >= 3, where the two cells differ.
// REQUIRES (KVX_ASSERT): the three outputs hold 2 values. Every entry is
// written; nothing is cleared first.
template <typename T>
void Isol2Param(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                std::vector<T>& s_estim, std::vector<T>& q_estim) {
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const int k1 = (int)p1.size();
  const int k2 = (int)p2.size();
  // clang-format off
  KVX_ASSERT(a_estim.size() ==2);
  KVX_ASSERT(s_estim.size()==a_estim.size() && q_estim.size()==a_estim.size());
  // clang-format on
  const int cell[2] = {0, (std::min(k1, k2) - 1) * (k2 + 1)};
  T NR = 0, PR = 0;
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) {
      const int k = i * k2 + j;
      const T w = p1[i] * p2[j];
      const int t = k == cell[0] ? 0 : k == cell[1] ? 1 : -1;
      if (t >= 0) {
        a_estim[t] = n[k] / w;
        s_estim[t] = n[k];
        q_estim[t] = w;
      } else {
        NR += n[k];
        PR += w;
      }
    }
  for (T& a : a_estim) a /= NR / PR;
  std::vector<T> m(k1 * k2, T(1));
  m[cell[1]] = a_estim[1];
  m[cell[0]] = a_estim[0];
  logL = ModelLogLikelihood(params, m);
}

// Mate choice with bias, two parameters ("B-2P"): c on every homotype cell
// (i, i) and B on every bias cell (i, i-1), i >= 1, whose column exists (when
// k1 > k2 that includes (k2, k2-1)). a_estim = {S_c/Q_c, S_B/Q_B} / (N_R/P_R),
// s_estim = {S_c, S_B}, q_estim = {Q_c, Q_B}.
// REQUIRES (KVX_ASSERT): the three outputs hold 2 values. a_estim is cleared;
// s_estim and q_estim are overwritten.
template <typename T>
void TwoPBias(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
              std::vector<T>& s_estim, std::vector<T>& q_estim) {
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const int k1 = (int)p1.size();
  const int k2 = (int)p2.size();
  // clang-format off
  KVX_ASSERT(a_estim.size()==2 && s_estim.size()==2 && q_estim.size()==2);
  // clang-format on
  std::fill(a_estim.begin(), a_estim.end(), T(0));
  // Parameter owning cell (i, j): 0 for c, 1 for B, -1 for a reference cell.
  auto owner = [](int i, int j) { return i == j ? 0 : (i >= 1 && j == i - 1) ? 1 : -1; };
  T S[2] = {0, 0}, Q[2] = {0, 0}, NR = 0, PR = 0;
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) {
      const T nk = n[i * k2 + j];
      const T w = p1[i] * p2[j];
      const int t = owner(i, j);
      if (t >= 0) {
        S[t] += nk;
        Q[t] += w;
      } else {
        NR += nk;
        PR += w;
      }
    }
  for (int t = 0; t < 2; ++t) {
    a_estim[t] = (S[t] / Q[t]) / (NR / PR);
    s_estim[t] = S[t];
    q_estim[t] = Q[t];
  }
  std::vector<T> m(k1 * k2, T(1));
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j)
      if (owner(i, j) >= 0) m[i * k2 + j] = a_estim[owner(i, j)];
  logL = ModelLogLikelihood(params, m);
}

// General mate choice with bias ("B-(2H-1)P"): each homotype cell (i, i),
// i < H, and each bias cell (i, i-1), 1 <= i < H, is its own parameter, numbered
// in row-major cell order: c1 = (0,0), b1 = (1,0), c2 = (1,1), ..., cH. When
// k1 > k2 the cell (k2, k2-1) is a reference cell. Per parameter
// a_estim = (n/(p1*p2)) / (N_R/P_R), s_estim = n, q_estim = p1*p2.
// REQUIRES (KVX_ASSERT): the three outputs hold 2H-1 values. All three are
// cleared.
template <typename T>
void GeneralBias(const fargs_parammodel_t<T>& params, std::vector<T>& a_estim, T& logL,
                 std::vector<T>& s_estim, std::vector<T>& q_estim) {
  using std::min;
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const int k1 = (int)p1.size();
  const int k2 = (int)p2.size();
  const int H = min(k1, k2);
  // clang-format off
  KVX_ASSERT((int)a_estim.size() == 2*min(k1,k2)-1);
  KVX_ASSERT(s_estim.size()==a_estim.size() && q_estim.size()==a_estim.size());
  // clang-format on
  std::fill(a_estim.begin(), a_estim.end(), T(0));
  std::fill(s_estim.begin(), s_estim.end(), T(0));
  std::fill(q_estim.begin(), q_estim.end(), T(0));
  // Parameter of cell (i, j): 2i for (i, i), 2i-1 for (i, i-1), -1 otherwise.
  auto owner = [H](int i, int j) {
    if (i >= H) return -1;
    return i == j ? 2 * i : (j == i - 1) ? 2 * i - 1 : -1;
  };
  T NR = 0, PR = 0;
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) {
      const T nk = n[i * k2 + j];
      const T w = p1[i] * p2[j];
      const int t = owner(i, j);
      if (t >= 0) {
        a_estim[t] = nk / w;
        s_estim[t] = nk;
        q_estim[t] = w;
      } else {
        NR += nk;
        PR += w;
      }
    }
  for (T& a : a_estim) a /= NR / PR;
  std::vector<T> m(k1 * k2, T(1));
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j)
      if (owner(i, j) >= 0) m[i * k2 + j] = a_estim[owner(i, j)];
  logL = ModelLogLikelihood(params, m);
}

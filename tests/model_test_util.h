// Helpers shared by the tests of the model routines: containers as the driver
// hands them over, test tables, closed-form log-likelihoods, a naive twin of
// the ratio-of-sums fit and the regex of a failed assertion.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "records.h"

namespace kvx_test {

using Vec = std::vector<double>;
using Groups = std::vector<std::vector<int>>;
// A model routine with the outputs (a_estim, logL, s_estim, q_estim).
using FourOutputFit = void (*)(const fargs_parammodel&, Vec&, double&, Vec&, Vec&);

// A container as the driver hands it over: slots 0 to 2 filled and the other
// slots holding what earlier models left there (the routines must ignore it).
inline fargs_parammodel Container(const Vec& n, const Vec& p1, const Vec& p2) {
  fargs_parammodel params(kContainerSlots);
  params[kCellcounts] = n;
  params[kP1] = p1;
  params[kP2] = p2;
  params[kParampositions] = {1, 2, 5};
  params[kParamindex] = {0, 1, 1};
  params[kCompoundpositions] = {4};
  params[kCompoundindex] = {0, 1};
  params[kFixedpropensities] = Vec(n.size(), 7.0);
  params[kCurrentparams] = {3.0, 0.5};
  return params;
}

// A table far from random mating; any positive counts and frequencies do.
// `shift` gives a second, different table of the same shape.
inline fargs_parammodel Skewed(int k1, int k2, int shift) {
  Vec n(k1 * k2), p1(k1), p2(k2);
  for (int k = 0; k < k1 * k2; ++k) n[k] = 4 + (7 * k + shift) % 11 + k;
  double s1 = 0, s2 = 0;
  for (int i = 0; i < k1; ++i) s1 += p1[i] = i + 2 + shift;
  for (int j = 0; j < k2; ++j) s2 += p2[j] = 2 * j + 1;
  for (double& p : p1) p /= s1;
  for (double& p : p2) p /= s2;
  return Container(n, p1, p2);
}

// Counts exactly proportional to p1_i * p2_j.
inline fargs_parammodel RandomMating(const Vec& p1, const Vec& p2) {
  Vec n;
  for (double a : p1)
    for (double b : p2) n.push_back(1000 * a * b);
  return Container(n, p1, p2);
}

inline double W(const fargs_parammodel& c, int k) {
  const int k2 = (int)c[kP2].size();
  return c[kP1][k / k2] * c[kP2][k % k2];
}

inline double Total(const Vec& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// log-likelihood of random mating: q_k = p1_i*p2_j / sum of them.
inline double M0Closed(const fargs_parammodel& c) {
  const int K = (int)c[kCellcounts].size();
  double sw = 0, l = 0;
  for (int k = 0; k < K; ++k) sw += W(c, k);
  for (int k = 0; k < K; ++k) l += c[kCellcounts][k] * std::log(W(c, k) / sw);
  return l;
}

// log-likelihood of the saturated model: q_k = n_k / N.
inline double SatClosed(const fargs_parammodel& c) {
  const double N = Total(c[kCellcounts]);
  double l = 0;
  for (double nk : c[kCellcounts]) l += nk * std::log(nk / N);
  return l;
}

// Naive twin of a closed-form fit in which parameter t owns the cells
// groups[t] and every other cell has propensity 1: a_t = (S_t/Q_t)/(N_R/P_R).
// Its log-likelihood comes from the maximum-likelihood frequencies instead of
// the propensities: each group (and the reference set) gets its observed share
// of the matings, spread over its cells in proportion to p1_i*p2_j.
struct GroupFit {
  Vec a, s, q;
  double logL = 0;
};

inline GroupFit FitGroups(const fargs_parammodel& c, const Groups& groups) {
  const Vec& n = c[kCellcounts];
  const int K = (int)n.size(), G = (int)groups.size();
  std::vector<int> owner(K, G);  // G stands for the reference set
  for (int t = 0; t < G; ++t)
    for (int k : groups[t]) owner[k] = t;
  Vec S(G + 1, 0.0), Q(G + 1, 0.0);
  for (int k = 0; k < K; ++k) {
    S[owner[k]] += n[k];
    Q[owner[k]] += W(c, k);
  }
  GroupFit f;
  for (int t = 0; t < G; ++t) {
    f.a.push_back((S[t] / Q[t]) / (S[G] / Q[G]));
    f.s.push_back(S[t]);
    f.q.push_back(Q[t]);
  }
  const double N = Total(n);
  for (int k = 0; k < K; ++k) f.logL += n[k] * std::log(S[owner[k]] / N * W(c, k) / Q[owner[k]]);
  return f;
}

inline void ExpectClose(const Vec& got, const Vec& want, double rel = 1e-12) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t t = 0; t < want.size(); ++t)
    EXPECT_NEAR(got[t], want[t], rel * std::max(1.0, std::fabs(want[t]))) << "entry " << t;
}

struct FitOut {
  Vec a, s, q;
  double logL = 0;
};

// Runs a four-output routine with zeroed outputs of npar values.
inline FitOut Fit(FourOutputFit fit, const fargs_parammodel& c, int npar) {
  FitOut o{Vec(npar, 0.0), Vec(npar, 0.0), Vec(npar, 0.0), 0.0};
  fit(c, o.a, o.logL, o.s, o.q);
  return o;
}

// Regex matching the literal text of a failed assertion.
inline std::string AssertionText(const std::string& expr) {
  std::string re = "assertion failed: ";
  for (char ch : expr) {
    if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) re += '\\';
    re += ch;
  }
  return re + "\n";
}

}  // namespace kvx_test

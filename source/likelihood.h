// The log-likelihood shared by every model of mutual mating propensity.
//
// A model gives each cell k = i*k2 + j a propensity m_k > 0; the expected
// frequency of the cell is q_k = p1_i * p2_j * m_k / W, W being the sum of
// those weights over all cells, and the log-likelihood is sum_k n_k * ln q_k
// (natural logarithm, no multinomial constant, so only differences between
// models are meaningful). The sums run over the cells in row-major order.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "kvx_assert.h"
#include "records.h"

// REQUIRES: params holds at least slots 0 to 2; m has k1*k2 values, k1 and k2
// being the lengths of slots 1 and 2; slot 0 holds the K cell counts.
template <typename T>
T ModelLogLikelihood(const fargs_parammodel_t<T>& params, const std::vector<T>& m) {
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const std::size_t k1 = p1.size();
  const std::size_t k2 = p2.size();
  KVX_ASSERT(m.size() == k1 * k2);
  KVX_ASSERT(n.size() == k1 * k2);
  std::vector<T> q(k1 * k2);
  T W = 0;
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k2; ++j) {
      const std::size_t k = i * k2 + j;
      q[k] = p1[i] * p2[j] * m[k];
      W += q[k];
    }
  for (T& w : q) w /= W;
  T logL = 0;
  for (std::size_t k = 0; k < q.size(); ++k) logL += n[k] * std::log(q[k]);
  return logL;
}

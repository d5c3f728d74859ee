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

namespace kvx_detail {

// The log-likelihood in two passes over the cells, row-major: the first sums
// the weights w_k = p1_i * p2_j * m_k into W, the second adds n_k ln(w_k / W).
// Each pass gets its own propensity function from makePass(), called with
// k = 0 ... K-1 in that order, so that a propensity list can be read through a
// cursor instead of being stored. The weights are formed alike in both passes,
// so the sums are those of storing each w_k and dividing it by W in place.
template <typename T, typename MakePass>
T LogLikelihoodInTwoPasses(const fargs_parammodel_t<T>& params, MakePass makePass) {
  const std::vector<T>& n = params[kCellcounts];
  const std::vector<T>& p1 = params[kP1];
  const std::vector<T>& p2 = params[kP2];
  const std::size_t k1 = p1.size();
  const std::size_t k2 = p2.size();
  KVX_ASSERT(n.size() == k1 * k2);
  T W = 0;
  {
    auto m = makePass();
    for (std::size_t i = 0; i < k1; ++i)
      for (std::size_t j = 0; j < k2; ++j) W += p1[i] * p2[j] * m(i * k2 + j);
  }
  T logL = 0;
  {
    auto m = makePass();
    for (std::size_t i = 0; i < k1; ++i)
      for (std::size_t j = 0; j < k2; ++j) {
        const std::size_t k = i * k2 + j;
        const T q = p1[i] * p2[j] * m(k) / W;
        logL += n[k] * std::log(q);
      }
  }
  return logL;
}

}  // namespace kvx_detail

// REQUIRES: params holds at least slots 0 to 2; m has k1*k2 values, k1 and k2
// being the lengths of slots 1 and 2; slot 0 holds the K cell counts.
template <typename T>
T ModelLogLikelihood(const fargs_parammodel_t<T>& params, const std::vector<T>& m) {
  KVX_ASSERT(m.size() == params[kP1].size() * params[kP2].size());
  return kvx_detail::LogLikelihoodInTwoPasses(
      params, [&m] { return [&m](std::size_t k) { return m[k]; }; });
}

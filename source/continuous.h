// Statistics of continuous traits: avesamplevar, correlJpsixy.
//
// The continuous branch of the engine takes its raw statistics from here: the
// mean and sample variance of a list of trait values that skips the missing
// value marker, and the correlation of the partners' values of mated pairs.
// Generic in the floating type; the engine uses double. No state is kept.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

// Mean and sample variance of the values of `values` that differ from
// `excluded` (compared exactly; a NaN differs from it and is kept). Two passes:
// the mean first, then the variance from the deviations d = value - mean as
// (sum d^2 - (sum d)^2 / N) / (N - 1), the second term correcting the rounding
// of the mean. A negative result of floating-point cancellation becomes 0.
//   N = 0 (also an empty list): mean = variance = excluded.
//   N = 1: variance is NaN (0 / 0).
// No failure path.
template <typename T>
void avesamplevar(const std::vector<T>& values, T& mean, T& variance,
                  const std::type_identity_t<T> excluded) {
  std::size_t n = 0;
  T sum = 0;
  for (const T& v : values) {
    if (v == excluded) continue;
    ++n;
    sum += v;
  }
  if (n == 0) {
    mean = excluded;
    variance = excluded;
    return;
  }
  const T count = static_cast<T>(n);
  mean = sum / count;

  T sumd = 0;
  T sumd2 = 0;
  for (const T& v : values) {
    if (v == excluded) continue;
    const T d = v - mean;
    sumd += d;
    sumd2 += d * d;
  }
  variance = (sumd2 - sumd * sumd / count) / (count - 1);
  if (variance < 0) variance = 0;
}

// correlJpsixy, the correlation of mated pairs, joins this file together with
// the special functions that its tests need (gammq, betaiC in special.h).

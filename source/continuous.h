// Statistics of continuous traits: avesamplevar, correlJpsixy.
//
// The continuous branch of the engine takes its raw statistics from here: the
// mean and sample variance of a list of trait values that skips the missing
// value marker, and the correlation of the partners' values of mated pairs.
// Generic in the floating type; the engine uses double. No state is kept.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kvx_assert.h"
#include "matingtable.h"
#include "special.h"
#include "text.h"

// The mark of a missing trait value in continuous data, compared exactly.
// correlJpsixy drops the pairs whose female value it is, the continuous branch
// passes it to avesamplevar as the value to skip, and that branch's warnings
// count the values that it marks.
inline constexpr double kMissingValue = -99.0;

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

namespace continuous {

// Upper-tail chi-square probability of the statistic x with df degrees of
// freedom, as the quantitative tests need it: x = +infinity gives 0 (the tail
// at infinity), x not a number gives a P value that is not a number (never
// significant), any other x goes to getChiPval (x = 0 gives 1; a negative x or
// df <= 0 ends the process there, status 11). This keeps a statistic that valid
// data can make infinite or undefined away from gammq, which would end the run.
template <typename T>
T chi_upper_tail(const T& x, int df) {
  if (std::isnan(x)) return std::numeric_limits<T>::quiet_NaN();
  if (std::isinf(x) && x > T(0)) return T(0);
  return getChiPval(x, df);
}

// Two-sided Student-t probability P(|t| >= |t0|) with dof degrees of freedom
// (REQUIRES dof > 0), from t2 = t0^2: I_x(dof/2, 1/2) at x = dof/(dof + t2).
// t2 = +infinity gives 0, t2 not a number a P value that is not a number.
template <typename T>
T student_two_sided(const T& t2, const T& dof) {
  if (std::isnan(t2)) return std::numeric_limits<T>::quiet_NaN();
  if (std::isinf(t2)) return T(0);
  return betaiC(dof / T(2), T(0.5), dof / (dof + t2));
}

}  // namespace continuous

// Pearson correlation of the female (x, first value) and male (y, second value)
// trait values of the mated pairs in table.matings, with its tests. Rows whose
// female value is kMissingValue (-99) are dropped (the male value is not
// looked at); N is the number of rows kept.
//   meanX, varX, meanY, varY: mean and sample variance of each sex over the
//     kept rows, written whenever N > 3.
//   Returns (r, P): r and its two-sided Student-t P value with N - 2 degrees
//     of freedom.
//   QJpsi := (h, P): h = r^2 / (1 - r^2), the information measure of
//     assortative mating, and the chi-square P value of N h with df degrees of
//     freedom (df > 0; the engine passes 1). Written only when r exists.
// Sums of squares and products are taken about the means (two passes), so
// equal values give exactly 0 whatever their size (and varX or varY is 0).
// When Sxx * Syy is 0 (all values of one sex equal) r does not exist: returns
// (0, 1) and leaves QJpsi as the caller set it. When r^2 >= 1 (a perfect
// linear relation, or |r| just above 1 by rounding) h and t are infinite:
// returns (r, 0) and sets QJpsi = (+infinity, 0).
// Values that are not numbers propagate into r and into P values that are not
// numbers; no incomplete gamma or beta function is called on them.
// Throws std::invalid_argument("Too low sample size in regcorrelxy: " + N)
// when N <= 3, before any output is written.
template <typename T>
std::pair<T, T> correlJpsixy(const tmatingtable& table, const int df, T& meanX, T& varX, T& meanY,
                             T& varY, std::pair<T, T>& QJpsi) {
  std::size_t n = 0;
  T sumx = 0;
  T sumy = 0;
  for (const std::vector<double>& row : table.matings) {
    KVX_ASSERT(row.size() >= 2);
    if (row[0] == kMissingValue) continue;
    ++n;
    sumx += static_cast<T>(row[0]);
    sumy += static_cast<T>(row[1]);
  }
  if (n <= 3) throw std::invalid_argument("Too low sample size in regcorrelxy: " + NtoS(n));
  const T N = static_cast<T>(n);
  const T mx = sumx / N;
  const T my = sumy / N;

  // Deviations from the means; the second terms correct the rounding of the means.
  T sdx = 0, sdy = 0, sdxx = 0, sdyy = 0, sdxy = 0;
  for (const std::vector<double>& row : table.matings) {
    if (row[0] == kMissingValue) continue;
    const T dx = static_cast<T>(row[0]) - mx;
    const T dy = static_cast<T>(row[1]) - my;
    sdx += dx;
    sdy += dy;
    sdxx += dx * dx;
    sdyy += dy * dy;
    sdxy += dx * dy;
  }
  T Sxx = sdxx - sdx * sdx / N;
  T Syy = sdyy - sdy * sdy / N;
  const T Sxy = sdxy - sdx * sdy / N;
  if (Sxx < 0) Sxx = 0;  // cancellation only: a sum of squares is never negative
  if (Syy < 0) Syy = 0;
  meanX = mx;
  meanY = my;
  varX = Sxx / (N - 1);
  varY = Syy / (N - 1);

  if (Sxx * Syy <= 0) return {T(0), T(1)};
  const T r = Sxy / std::sqrt(Sxx * Syy);
  const T r2 = r * r;
  if (r2 >= T(1)) {
    QJpsi = {std::numeric_limits<T>::infinity(), T(0)};
    return {r, T(0)};
  }
  const T h = r2 / (T(1) - r2);
  QJpsi = {h, continuous::chi_upper_tail(N * h, df)};
  const T dof = N - T(2);
  const T t2 = dof * r2 / (T(1) - r2);  // t = sqrt(N - 2) r / sqrt(1 - r^2)
  return {r, continuous::student_two_sided(t2, dof)};
}

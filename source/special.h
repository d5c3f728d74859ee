// Special functions and significance tests: the upper-tail chi-square
// probability getChiPval, the regularised incomplete gamma function (gammq with
// its series gser and continued fraction gcf) and the regularised incomplete
// beta function (betaiC with its continued fraction betacf), which the engine
// uses for Student-t probabilities.
//
// The routines keep no state. A failure ends the process through the fatal
// helpers of text.h with a fixed message and status; none of them returns an
// error code. Console numbers in the failure texts are written in the default
// stream format, whatever format standard output is in at that moment.
#pragma once

#include <cmath>
#include <iostream>
#include <string>

#include "text.h"

namespace special {

// Most terms of gser and most iterations of gcf.
inline constexpr int ITMAX = 5000;
// Most iterations of betacf; also printed in its failure message.
inline constexpr int MAXIT = 100;
// Convergence tolerance: 2^-52, the machine epsilon of double.
inline constexpr double tolerance = 0x1p-52;  // 2.220446049250313e-16
// Lower bound for the magnitude of the Lentz quantities c and d: 2^-970, the
// smallest normal double divided by the tolerance.
inline constexpr double lentz_floor = 0x1p-970;  // 1.0020841800044864e-292
// Start value of c in gcf: 2^970 = 1/lentz_floor.
inline constexpr double inverse_lentz_floor = 0x1p970;  // 9.9792015476736e+291

// Log-gamma ln Γ(a) in the Lanczos form (six terms, shift 5.5) used by gser
// and gcf. REQUIRES a > 0. Accurate to about 1e-10 relative in Γ(a); the
// incomplete-beta function uses std::lgamma instead.
template <typename T>
T gammln(const T& a) {
  static const T coefficients[6] = {76.18009172947146,  -86.50532032941678,   24.01409824083091,
                                    -1.231739572450155, 0.001208650973866179, -5.395239384953e-06};
  const T t = (a + T(5.5)) - (a + T(0.5)) * std::log(a + T(5.5));
  T S = T(1.000000000190015);
  T denominator = a;
  for (const T& c : coefficients) {
    denominator += T(1);
    S += c / denominator;
  }
  return std::log(T(2.5066282746310007) * S / a) - t;
}

}  // namespace special

// Series of the regularised lower incomplete gamma function: P = P(a, x) and
// L = ln Γ(a) (always computed first). Called only by gammq, which has checked
// x >= 0 and a > 0; x = 0 gives P = 0. After ITMAX terms without convergence
// ends the process: a console line with x, then LogFatalError, status 9.
template <typename T>
void gser(T& P, const T& a, const T& x, T& L) {
  L = special::gammln(a);
  if (x == T(0)) {
    P = T(0);
    return;
  }
  T denominator = a;
  T term = T(1) / a;
  T sum = term;
  for (int n = 1; n <= special::ITMAX; ++n) {
    denominator += T(1);
    term *= x / denominator;
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * T(special::tolerance)) {
      P = sum * std::exp(a * std::log(x) - x - L);
      return;
    }
  }
  const std::string text = "a too large, ITMAX too small in routine gser";
  std::cout << text << " x = " << NtoS(x) << std::endl;
  LogFatalError(9, text);
}

// Continued fraction of the regularised upper incomplete gamma function by the
// modified Lentz method: Q = Q(a, x) and L = ln Γ(a) (always computed first).
// Called only by gammq for x >= a + 1 (or x not a number). After ITMAX
// iterations without convergence ends the process as gser does, status 7.
template <typename T>
void gcf(T& Q, const T& a, const T& x, T& L) {
  L = special::gammln(a);
  T b = x + T(1) - a;
  T c = T(special::inverse_lentz_floor);
  T d = T(1) / b;
  T h = d;
  bool converged = false;
  for (int i = 1; i <= special::ITMAX; ++i) {
    const T alpha = -T(i) * (T(i) - a);
    b += T(2);
    d = alpha * d + b;
    if (std::fabs(d) < T(special::lentz_floor)) d = T(special::lentz_floor);
    c = b + alpha / c;
    if (std::fabs(c) < T(special::lentz_floor)) c = T(special::lentz_floor);
    d = T(1) / d;
    const T step = d * c;
    h *= step;
    if (std::fabs(step - T(1)) <= T(special::tolerance)) {
      converged = true;
      break;
    }
  }
  if (!converged) {
    const std::string text = "a too large, ITMAX too small in routine gcf";
    std::cout << text << " x = " << NtoS(x) << std::endl;
    LogFatalError(7, text);
  }
  Q = std::exp(a * std::log(x) - x - L) * h;
}

// Q(a, x) = Γ(a, x)/Γ(a), the regularised upper incomplete gamma function:
// 1 - gser below x = a + 1, gcf from x = a + 1 on. x = 0 with a > 0 gives 1.
// x < 0 or a <= 0 shows x and a on standard output and ends the process
// through LogFatalError, status 11. An x that is not a number passes that
// check and ends in gcf.
// Relative error within 1e-10 up to a = 90 and within 2e-10 beyond, bounded
// by the absolute error of the Lanczos log-gamma.
template <typename T>
T gammq(const T& a, const T& x) {
  if (x < T(0) || a <= T(0)) {
    std::cout << "x: " << NtoS(x) << " a: " << NtoS(a) << std::endl;
    LogFatalError(11, "Invalid arguments in gammq");
  }
  T L;
  if (x < a + T(1)) {
    T P;
    gser(P, a, x, L);
    return T(1) - P;
  }
  T Q;
  gcf(Q, a, x, L);
  return Q;
}

// Upper-tail chi-square probability P(χ²_df >= x) = Q(df/2, x/2). x exactly 0
// gives exactly 1 for any df (also df = 0) without calling gammq; otherwise
// gammq's checks apply (df <= 0 or x < 0 end the process with status 11).
template <typename T>
T getChiPval(const T& x, int df) {
  if (x == T(0)) return T(1);
  return gammq(T(0.5) * T(df), T(0.5) * x);
}

// Continued fraction of the incomplete beta function (modified Lentz method),
// as betaiC needs it for x below (a+1)/(a+b+2). After MAXIT iterations without
// convergence shows its message with a and b on standard error and ends the
// process through QuennetFatalError, status 1.
template <typename T>
T betacf(const T& a, const T& b, const T& x) {
  const T fl = T(special::lentz_floor);
  T c = T(1);
  T d = T(1) - (a + b) * x / (a + T(1));
  if (std::fabs(d) < fl) d = fl;
  d = T(1) / d;
  T h = d;
  for (int m = 1; m <= special::MAXIT; ++m) {
    const T M = T(m);
    const T m2 = T(2 * m);
    const T e = M * (b - M) * x / ((a - T(1) + m2) * (a + m2));
    d = T(1) + e * d;
    if (std::fabs(d) < fl) d = fl;
    c = T(1) + e / c;
    if (std::fabs(c) < fl) c = fl;
    d = T(1) / d;
    h *= d * c;
    const T o = -(a + M) * (a + b + M) * x / ((a + m2) * (a + T(1) + m2));
    d = T(1) + o * d;
    if (std::fabs(d) < fl) d = fl;
    c = T(1) + o / c;
    if (std::fabs(c) < fl) c = fl;
    d = T(1) / d;
    const T step = d * c;
    h *= step;
    if (std::fabs(step - T(1)) <= T(special::tolerance)) return h;
  }
  const std::string text = "a " + NtoS(a) + " or b " + NtoS(b) + " too big or MAXIT " +
                           NtoS(special::MAXIT) + " too small in betafc";
  std::cerr << text << std::endl;
  QuennetFatalError(1, text);
}

// I_x(a, b), the regularised incomplete beta function; exactly 0 at x = 0 and
// exactly 1 at x = 1. From x = (a+1)/(a+b+2) on it uses the symmetry
// I_x(a, b) = 1 - I_(1-x)(b, a). x < 0 or x > 1 ends the process through
// QuennetFatalError, status 12, with nothing on the console. An x that is not
// a number passes that check and ends in betacf.
template <typename T>
T betaiC(const T& a, const T& b, const T& x) {
  if (x < T(0) || x > T(1)) QuennetFatalError(12, "Bad x in routine betai");
  T F = T(0);
  if (x != T(0) && x != T(1))
    F = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
                 b * std::log(T(1) - x));
  if (x < (a + T(1)) / (a + b + T(2))) return F * betacf(a, b, x) / a;
  return T(1) - F * betacf(b, a, T(1) - x) / b;
}

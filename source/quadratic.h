// The real roots of a quadratic equation, as the one-parameter double-effect
// model needs them, and the conversion of a computed value into an exit status
// that the numerical routines share.
#pragma once

#include <climits>
#include <cmath>
#include <iostream>
#include <string>

#include "text.h"

namespace kvx_detail {

// `x` truncated toward zero to a 32-bit integer, for exit statuses derived from
// a value. A value outside the 32-bit range, or one that is not a number, gives
// INT_MIN (-2147483648), which errormsg turns into status 1.
template <typename T>
int TruncToInt32(T x) {
  if (!(x > T(-2147483649.0) && x < T(2147483648.0))) return INT_MIN;
  return static_cast<int>(x);
}

}  // namespace kvx_detail

// The two roots of a*x^2 + b*x + c = 0, computed without cancellation:
// q = -(b + sign(b)*sqrt(D))/2 with D = b*b - 4*a*c (sign(b) = +1 when b >= 0),
// x1 = q/a and x2 = c/q. With a = 0 and b != 0, x1 is infinite and x2 is the
// root -c/b of the linear equation. When q = 0 and a != 0 (b = 0 and c = 0)
// both roots are 0: x2 is set to x1 instead of 0/0.
// A negative discriminant shows its message with D on standard output, then
// LogFatalError with the same text and status D truncated toward zero (see
// TruncToInt32).
// A discriminant that is not a number passes and gives roots that are not.
template <typename T>
void quadratic(const T& a, const T& b, const T& c, T& x1, T& x2) {
  const T D = b * b - (T(4) * a) * c;
  if (D < T(0)) {
    const std::string message = "Complex root " + NtoS(D) + " in quadratic\n";
    std::cout << message << std::flush;
    LogFatalError(kvx_detail::TruncToInt32(D), message);
  }
  const T s = b >= T(0) ? T(1) : T(-1);
  const T q = T(-0.5) * (b + s * std::sqrt(D));
  x1 = q / a;
  x2 = (q == T(0) && a != T(0)) ? x1 : c / q;
}

// The standard normal distribution function by Abramowitz and Stegun 26.2.17.
//
// Every normal probability of the library takes its univariate values from
// here, and callers compare results to the last bit, so the evaluation order
// is fixed: the exponential is formed before it is scaled by the density
// factor (a 12-digit constant, kept as written), the polynomial is nested
// from its highest coefficient, and the approximation is evaluated for |z|
// only. The sign test is the only branch; it is false for -0.0 and for NaN,
// so both take the unreflected path. Reflecting by 1 - P is exact because P
// never falls below one half.
#include <cmath>

#include "normal.h"

extern "C" QUORVEX_EXPORT double pnorm5(double z) {
  bool reflected = false;
  double u = z;
  if (z < 0) {
    u = -z;
    reflected = true;
  }
  const double t = 1.0 / (0.2316419 * u + 1.0);
  const double g = std::exp((-0.5 * u) * u) * 0.398942280401;
  const double q =
      ((((1.330274429 * t - 1.821255978) * t + 1.781477937) * t - 0.356563782) * t +
       0.31938153) *
      t;
  const double p = 1.0 - g * q;
  return reflected ? 1.0 - p : p;
}

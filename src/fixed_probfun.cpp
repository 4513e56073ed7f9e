// The band-exit probability P(|Z1| < a, |Z2| >= a) by inclusion-exclusion
// over the four orthants of the square (-a, a]^2.
//
// The six calls have no side effects; what fixes the result bit for bit is
// the grouping of the final combination, (p1 - p2) - (((q1 - q2) - q3) + q4),
// which must never be rearranged (it is not associative in floating point,
// and a = 0 must give exactly 0 for every rho, NaN included).
#include "normal.h"

extern "C" QUORVEX_EXPORT double probfun(double a, double rho) {
  const double p1 = pnorm5(a);
  const double p2 = pnorm5(-a);
  const double q1 = bvndfun(a, a, rho);
  const double q2 = bvndfun(-a, a, rho);
  const double q3 = bvndfun(a, -a, rho);
  const double q4 = bvndfun(-a, -a, rho);
  return (p1 - p2) - (((q1 - q2) - q3) + q4);
}

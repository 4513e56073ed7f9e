/*
 * Adds signed terms straight into A, element by element in increasing m, then makes all sums
 * absolute in one last pass.
 */
#include "fixed_straightforward.h"

#include <cmath>

namespace quorvex {

void straightforward_abs_correlation(const NumericMatrix& x, int n, NumericVector& ss,
                                     NumericVector& A) {
  const R_xlen_t p = x.nrow();
  const R_xlen_t N = x.ncol();
  for (R_xlen_t i = 0; i < p; ++i) {
    for (R_xlen_t j = 0; j < p; ++j) {
      for (R_xlen_t m = 0; m < N; ++m) {
        const R_xlen_t q = i * p + j;
        double& a = A.at(q);
        const double c = a;
        const double u = x(i, m);
        const double v = x(j, m);
        const double ri = std::sqrt(ss.at(i));
        const double rj = std::sqrt(ss.at(j));
        // A row of zeros makes d zero, so its terms are 0 / 0 and its sums NaN.
        const double d = rj * ri;
        double t = u * v;
        t = t / n;
        t = t / d;
        a = t + c;
      }
    }
  }
  double* data = A.data();
  const R_xlen_t length = A.size();
  // Only finished sums lose their sign: terms 0.5 and -0.5 must cancel to 0, not give 1.
  for (R_xlen_t q = 0; q < length; ++q) data[q] = std::fabs(data[q]);
}

}  // namespace quorvex

// The third-order exit term: one statistic leaves the band while three
// others correlated with it stay inside. Plain doubles only: no R in here.
//
// Same nested quadrature as the second-order term (terms_trivariate.h), one level
// deeper: an integral over z_j of a conditional trivariate rectangle, itself
// an integral of conditional bivariate rectangles, each of those an integral
// of exact interval probabilities (the last two levels as one bivariate
// rectangle from orthants where that is accurate). A term costs a few
// hundred times a second-order one (about 5 ms against 10 to 13 us on one
// core, bench/terms.R), which is why order 3 is an option and not the default.
#pragma once

#include <cstddef>

#include "parallel.h"

namespace quorvex {

// P(|Z_j| >= c, |Z_a|, |Z_b|, |Z_d| < c) / phi(c), or one-sided
// P(Z_j >= c, Z_a, Z_b, Z_d < c) / phi(c); r = (r_ja, r_jb, r_jd, r_ab,
// r_ad, r_bd). NaN for an invalid correlation matrix.
double exit3_scaled(double c, const double* r, bool one_sided);

// out[i] for threshold c[i % nc] and the correlations in row i of the
// column-major n x 6 array r; the term or, with `scaled`, the term / phi(c).
// Same bits for every thread count.
void exit3_vector(const double* c, std::ptrdiff_t nc, const double* r, std::ptrdiff_t n,
                  bool one_sided, bool scaled, double* out, int threads, Poll& poll);

}  // namespace quorvex

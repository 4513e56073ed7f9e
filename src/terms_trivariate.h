// Higher-order exit terms: the chance that one standard normal statistic
// leaves the band while a few others, correlated with it, stay inside.
// Plain doubles only: no R in here.
//
// The probabilities come from nested adaptive quadrature of positive
// integrands (no differences of orthant probabilities), so they keep their
// relative accuracy where they are tiny; the outermost density phi(c) is
// factored out so that nothing underflows before the term itself does.
#pragma once

#include <cstddef>

#include "parallel.h"

namespace quorvex {

// Standard normal density at c, computed as exp(-c^2 / 2) / sqrt(2 pi).
double normal_density(double c);

// P(Z_0 in tail, Z_i in band for 1 <= i < n) / phi(c) for a standard normal
// vector of n <= 4 components with correlation matrix `cor` (n x n,
// row-major, unit diagonal). Two-sided: tail |z| >= c, band |z| < c;
// one-sided: tail z >= c, band z < c. NaN for a correlation outside
// [-1, 1], NaN or an indefinite matrix (beyond rounding); positive
// semi-definite singular matrices, duplicates (r = +-1) included, give the
// limit. `evaluations` (may be null) receives the number of integrand
// values the quadrature formed, for the benchmark. For n = 3 the fixed rule
// of terms_exit2.h gives the term wherever its error estimate vouches for
// it (evaluations then 0), the adaptive quadrature elsewhere.
double box_tail_scaled(int n, const double* cor, double c, bool one_sided,
                       long* evaluations);

// The same by the adaptive quadrature alone.
double box_tail_scaled_adaptive(int n, const double* cor, double c, bool one_sided,
                                long* evaluations);

// The term itself (0 once it underflows; no overflow for any c).
double box_tail(int n, const double* cor, double c, bool one_sided);

// The second-order term P(|Z_j| >= c, |Z_a| < c, |Z_b| < c), or one-sided
// P(Z_j >= c, Z_a < c, Z_b < c), divided by phi(c).
double exit2_scaled(double c, double r_ja, double r_jb, double r_ab, bool one_sided);

// The same term itself.
double exit2(double c, double r_ja, double r_jb, double r_ab, bool one_sided);

// Element-wise over recycled vectors (lengths len[0..3] for c, r_ja, r_jb,
// r_ab; n the longest, 0 when any is empty), out[i] the term or, with
// `scaled`, the term / phi(c). Items are split over threads; each value is
// computed by one thread alone, so the bits never depend on the count.
void exit2_vector(const double* c, const double* r_ja, const double* r_jb,
                  const double* r_ab, const std::ptrdiff_t* len, std::ptrdiff_t n,
                  bool one_sided, bool scaled, double* out, int threads, Poll& poll);

}  // namespace quorvex

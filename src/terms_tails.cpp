// Normal tails and band-exit probabilities, accurate to a relative 1e-13 or
// so at every threshold, for the sums that bound a family-wise error.
//
// Why this form. Inclusion-exclusion over bivariate orthants subtracts
// numbers of the size of the single tail to get one that can be many orders
// smaller, so it loses all relative accuracy in the tails. Owen's T function
// turns the one-sided exit into one integral of positive terms: for
// a = sqrt((1 - r) / (1 + r)) <= 1,
//   P(Z1 < c, Z2 >= c) = 2 T(c, a)
//                      = exp(-c^2/2) / pi * int_0^a exp(-c^2 x^2 / 2) / (1 + x^2) dx.
// The two-sided exit is twice that minus the far side,
//   M = P(Z1 <= -c, Z2 >= c) = P(Z1 >= c, Z2 >= c; -r)
//     = 2 T(v, a) - Q(v) (1 - 2 Q(c)),  v = c / a,
// and a negative correlation gives the one-sided exit as Q(c) - M. Both
// differences are benign: M is at most about half the near side for c >= 0.5
// and far below rounding once c^2 |r| / (1 - |r|) passes 44 or c passes the
// cut-off, where M is not formed at all. Below c = 1 the two sides approach
// each other (both tend to atan(a) / pi as c falls to 0), and the band exit
// is formed node by node as a sum of positive differences instead.
//
// The integrals are done with one 20-point Gauss-Legendre rule, the
// integration range cut at c x = 8.5 where the Gaussian factor has fallen
// below 1e-16 of its integral. With the range so cut the integrand is a
// Gaussian over at most 8.5 standard deviations times a function analytic
// well beyond [0, 1], which the rule integrates to full precision. The node
// weights a w_j / (1 + a^2 xi_j^2) depend on the link only and the far-side
// exponentials exp(-c^2 xi_j^2 / 2) on the threshold only; a link at a
// threshold costs 20 exponentials for the near side and one scaled tail for
// the far side.
//
// Everything is scaled by exp(c^2 / 2). Each function is a fixed sequence of
// operations on its arguments, so a value never depends on the caller's
// threads or blocking.
#include "terms_tails.h"

#include <cmath>

#include "terms_tails_rules.h"

namespace quorvex {
namespace tails {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double sqrt_two_pi = 2.5066282746310002;
constexpr double sqrt_half = 0.70710678118654757;
// c x beyond which exp(-c^2 x^2 / 2) adds less than 1e-17 of the integral.
constexpr double cutoff = 8.5;
// c^2 |r| / (1 - |r|) beyond which the far side is below 1e-17 of the band
// exit (its exponential against the near side's smallest share).
constexpr double far_side_exponent = 44.0;

// exp(s c^2 / 2) for s = +-1 with c^2 split: c truncated to 1/16 squares
// exactly, and the rest (c - ch)(c + ch) is small, so the rounding of c^2
// itself (up to 1e-13 relative at c = 37) never reaches the result.
double exp_half_sq(double c, double s) {
  const double ch = std::floor(c * 16.0) / 16.0;
  return std::exp(s * (ch * ch) * 0.5) * std::exp(s * ((c - ch) * (c + ch)) * 0.5);
}

// Laplace's continued fraction for the Mills ratio, Q(c) / phi(c), with the
// depth that reaches full precision from c = 4, 7 and 12 on.
double mills_fraction(double c) {
  const int depth = c < 8.0 ? 40 : (c < 12.0 ? 20 : 10);
  double t = 0.0;
  for (int k = depth; k >= 1; --k) t = k / (c + t);
  return 1.0 / (c + t);
}

// The near-side integral int_0^min(a, cutoff / c) exp(-c^2 x^2 / 2) / (1 + x^2) dx.
double near_side(const Threshold& t, const Link& L) {
  if (t.c * L.a > cutoff) return t.flat;
  const double k = t.half_sq * L.a_sq;
  double s = 0.0;
  for (int j = 0; j < rule_points; ++j) s += L.weight[j] * std::exp(-k * rule_node_sq[j]);
  return s;
}

// M exp(c^2 / 2), the far side, for the link's |r| < 1.
double far_side(const Threshold& t, const Link& L) {
  if (t.wide) return 0.0;
  const double d = t.half_sq * L.kappa;
  if (d > far_side_exponent) return 0.0;
  double s = 0.0;
  for (int j = 0; j < rule_points; ++j) s += L.weight[j] * t.gauss[j];
  const double v = t.c / L.a;
  return std::exp(-d) * (s / pi - upper_tail_scaled(v) * t.inside);
}

// The band exit for c below 1, where the near and far sides approach each
// other: their integrals share nodes (c a <= c <= the cut-off), so the
// difference is taken node by node as exp(-x)(1 - exp(-(y - x))) with
// y - x = c^2 / 2 (kappa + xi^2 (1 - a^2)) >= 0, a sum of positive terms
// that keeps its relative accuracy as c falls to 0.
double band_exit_small(const Threshold& t, const Link& L) {
  const double k = t.half_sq;
  const double ka = k * L.a_sq;
  double s = 0.0;
  for (int j = 0; j < rule_points; ++j) {
    const double gap = k * (L.kappa + rule_node_sq[j] * L.one_minus_a_sq);
    s += L.weight[j] * (std::exp(-ka * rule_node_sq[j]) * -std::expm1(-gap));
  }
  const double v = t.c / L.a;
  return 2.0 * (s / pi + std::exp(-k * L.kappa) * (upper_tail_scaled(v) * t.inside));
}

}  // namespace

// Below 6 the C library's erfc, whose only loss is the rounding of c / sqrt(2)
// (a relative c^2 x 1e-16 at most); from 6 on the continued fraction, which
// needs no exponential at all there.
double upper_tail_scaled(double c) {
  if (c < 6.0) return 0.5 * std::erfc(c * sqrt_half) * exp_half_sq(c, 1.0);
  if (c == INFINITY) return 0.0;
  return mills_fraction(c) / sqrt_two_pi;
}

double gauss_factor(double c) {
  const double ac = std::fabs(c);
  if (ac > 40.0) return 0.0;
  return exp_half_sq(ac, -1.0);
}

double upper_tail(double c) { return upper_tail_scaled(c) * gauss_factor(c); }

Threshold make_threshold(double c) {
  Threshold t;
  t.c = c;
  t.half_sq = c * c * 0.5;
  t.tail = upper_tail_scaled(c);
  t.inside = std::erf(c * sqrt_half);
  t.wide = c > cutoff;
  for (int j = 0; j < rule_points; ++j) {
    const double x = c < cutoff ? c : cutoff;
    t.gauss[j] = std::exp(-(x * x * 0.5) * rule_node_sq[j]);
  }
  if (c > 0) {
    // the near side once the cut-off, not a, ends the range
    const double X = cutoff / c;
    double s = 0.0;
    for (int j = 0; j < rule_points; ++j) {
      const double x = X * rule_node[j];
      s += (X * rule_weight[j]) * std::exp(-(cutoff * cutoff * 0.5) * rule_node_sq[j]) /
           (1.0 + x * x);
    }
    t.flat = s;
  }
  return t;
}

Link make_link(double r) {
  Link L;
  L.negative = r < 0;
  const double rho = std::fabs(r);
  if (rho >= 1.0) {
    L.degenerate = true;
    return L;
  }
  // 1 - rho is exact for rho >= 0.5, which is where it matters
  L.a = std::sqrt((1.0 - rho) / (1.0 + rho));
  L.a_sq = L.a * L.a;
  L.inv_a = 1.0 / L.a;
  L.kappa = 2.0 * rho / (1.0 - rho);
  L.one_minus_a_sq = 2.0 * rho / (1.0 + rho);
  for (int j = 0; j < rule_points; ++j) {
    const double x = L.a * rule_node[j];
    L.weight[j] = (L.a * rule_weight[j]) / (1.0 + x * x);
  }
  return L;
}

double band_exit_scaled(const Threshold& t, const Link& L) {
  if (L.degenerate) return 0.0;
  if (t.c < 1.0) return band_exit_small(t, L);
  return 2.0 * (near_side(t, L) / pi - far_side(t, L));
}

double one_sided_exit_scaled(const Threshold& t, const Link& L) {
  if (L.degenerate) return L.negative ? t.tail : 0.0;
  if (L.negative) return t.tail - far_side(t, L);
  return near_side(t, L) / pi;
}

}  // namespace tails
}  // namespace quorvex

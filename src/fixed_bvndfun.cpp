// The bivariate normal upper orthant P(X > h, Y > k) by Genz's BVND method.
//
// Results are compared to the last bit, so this is written as a sequence of
// single roundings that must not be regrouped: each product and sum below is
// parenthesized the way it is evaluated, the quadrature adds the two mirror
// nodes of a pair in a fixed order (lower, then upper), and the closed-form
// terms multiply strictly left to right. Every comparison is strict and NaN
// makes it false, which is what sends a NaN correlation to the 20-point rule
// and to the high-correlation branch without forming any integral. Nothing
// guards against infinities or NaN limits: they flow through the arithmetic.
// Univariate values come only from pnorm5.
#include <cmath>

#include "genz_rules.h"
#include "normal.h"

using quorvex::four_pi;
using quorvex::two_pi;

extern "C" QUORVEX_EXPORT double bvndfun(double h, double k, double r) {
  const double ar = std::fabs(r);
  const quorvex::Rule rule = quorvex::rule_for(ar);
  const double* x = rule.x;
  const double* w = rule.w;
  const int m = rule.pairs;
  double hk = h * k;

  if (ar < 0.925) {
    double bvn = 0.0;
    if (ar > 0) {
      const double hs = (h * h + k * k) * 0.5;
      const double asr = std::asin(r);
      for (int i = 0; i < m; ++i) {
        double sn = std::sin(((1.0 - x[i]) * asr) * 0.5);
        bvn = bvn + w[i] * std::exp((sn * hk - hs) / (1.0 - sn * sn));
        sn = std::sin(((x[i] + 1.0) * asr) * 0.5);
        bvn = bvn + w[i] * std::exp((sn * hk - hs) / (1.0 - sn * sn));
      }
      bvn = (bvn * asr) / four_pi;
    }
    return pnorm5(-h) * pnorm5(-k) + bvn;
  }

  if (r < 0) {
    k = -k;
    hk = -hk;
  }
  double bvn = 0.0;
  if (ar < 1) {
    const double as = (1.0 - r) * (r + 1.0);
    const double a = std::sqrt(as);
    const double bs = (h - k) * (h - k);
    const double c = (4.0 - hk) * 0.125;
    const double d = (12.0 - hk) * 0.0625;
    double e = -(bs / as + hk) * 0.5;
    if (e > -100) {
      bvn =
          (std::exp(e) * a) * ((1.0 - (((bs - as) * c) * (1.0 - (d * bs) / 5.0)) / 3.0) +
                               (((c * d) * as) * as) / 5.0);
    }
    if (hk > -100) {
      const double b = std::sqrt(bs);
      bvn = bvn - std::exp(-hk / 2.0) * std::sqrt(two_pi) * pnorm5(-b / a) * b *
                      (1.0 - c * bs * (1.0 - d * bs / 5.0) / 3.0);
    }
    const double a2 = a * 0.5;
    for (int i = 0; i < m; ++i) {
      for (int s = -1; s <= 1; s += 2) {
        const double sx = s * x[i];
        const double xs = ((sx + 1.0) * a2) * ((sx + 1.0) * a2);
        const double rs = std::sqrt(1.0 - xs);
        e = -(bs / xs + hk) * 0.5;
        if (e > -100) {
          bvn = bvn + ((w[i] * a2) * std::exp(e)) *
                          (std::exp(((1.0 - rs) * (-hk)) / (2.0 * (1.0 + rs))) / rs -
                           ((c * xs) * (1.0 + d * xs) + 1.0));
        }
      }
    }
    bvn = -bvn / two_pi;
  }

  if (r > 0) {
    const double hi = k > h ? k : h;
    return pnorm5(-hi) + bvn;
  }
  bvn = -bvn;
  if (k > h) bvn = (bvn + pnorm5(k)) - pnorm5(h);
  return bvn;
}

// Exit terms of order 2 and 3 by nested quadrature of conditional normal
// probabilities. Most order-2 terms come from the fixed rule of
// terms_exit2.cpp, one level of quadrature fewer; this adaptive rule takes the
// rows that rule cannot vouch for, and every order-3 term.
//
// Why this way: the terms are needed to a relative 1e-9, also where they are
// many orders of magnitude below P(|Z_j| >= c) (a neighbour correlated 0.9999
// with j leaves almost nothing). Inclusion-exclusion over orthant
// probabilities loses exactly that accuracy, so the term is written as an
// iterated integral whose integrand is a product of positive factors: with
// X = L W (L the Cholesky factor of the correlation matrix, W independent
// standard normals), each level integrates one W_k against its density over
// the interval its own band leaves, and the last component is an exact
// normal interval probability from erfc. Every level is adaptive
// Gauss-Kronrod (10/21 points, QUADPACK's error estimate), started from
// panels that follow the density's decay and the places where a later
// component's conditional mean crosses its band edge (the only places where
// the integrand can turn sharply, when that component is nearly determined).
//
// The last two levels together are a bivariate rectangle, which four
// orthant probabilities by Genz's method give to about 1e-15 absolute (its
// correlation at most 0.99 in absolute value) at a small part of the
// quadrature's cost. A term is first formed with every rectangle so: its
// error is then a few 1e-15 absolute, a relative 1e-11 for every term that
// is not far below P(Z_j >= c), which is nearly all of them. Only a smaller
// term is formed again with the orthants kept to rectangles of at least
// 1e-3 (relative 1e-11 each) and the quadrature elsewhere, since only the
// quadrature keeps the relative accuracy of small probabilities.
//
// Components that are exactly determined by earlier ones (a pivot of the
// factorisation at rounding level: duplicates, singular matrices) do not
// enter as near-steps but as hard limits on the interval of the level where
// they become determined, so singular matrices get their limit, not a
// quadrature of a discontinuity.
//
// The outermost level runs over z >= c with phi(c) factored out (the density
// ratio exp(-(z^2 - c^2) / 2) is formed from (z - c)(z + c)), so the scaled
// term stays representable for every c up to about 37.5 and beyond. The two
// tails of a two-sided term are equal: flipping the sign of the whole vector
// keeps its law and the symmetric bands, and maps z <= -c to z >= c.
//
// Bits: the computation of one term is sequential and fixed (panel
// selection is by largest error, ties to the lowest index; sums run over
// the panel array in index order), so a term does not depend on threads.
#include "terms_trivariate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gauss_legendre.h"
#include "kronrod21.h"
#include "terms_tails.h"
#include "terms_exit2.h"

namespace quorvex {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gauss-Kronrod 10/21 (kronrod21.h): the 21-point pair needs about a third
// fewer integrand values than the 15-point one for the same tolerance here.
constexpr const double (&kXgk)[11] = kronrod21::x;
constexpr const double (&kWgk)[11] = kronrod21::wk;
constexpr const double (&kWg)[5] = kronrod21::wg;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInvSqrt2Pi = 0.398942280401432677939946059934;
constexpr double kSqrt2Pi = 2.50662827463100050241576528481;

// A pivot below this is a determined component: double correlations cannot
// describe a conditional variance that small (1 - r^2 >= 2.2e-16 for |r| < 1),
// and treating it as zero changes a term by far less than its width would.
constexpr long double kPivotZero = 1e-17L;

// The density ratio is integrated down to exp(-kCut) of its value at the
// anchor: what lies beyond is below the rounding of the result.
constexpr double kCut = 40.0;
// Exponent levels at which the first panels end (density decay).
constexpr double kLevels[] = {3.0, 12.0, kCut};
// The tail level's integrand varies more slowly than its density.
constexpr double kTailLevels[] = {12.0, kCut};

// Relative tolerance per level: inner levels tighter, so that their
// rounding is not mistaken by the outer error estimate for a rough integrand.
constexpr double kTol[4] = {1e-11, 1e-12, 1e-13, 1e-13};
constexpr int kMaxPanels = 200;
// A later component whose band edge is crossed over less than kSmooth (in
// units of the level's variable) gets a panel end there; below kSharp, also
// a few widths on each side, where the adaptive bisection would otherwise
// spend its first rounds finding the step.
constexpr double kSmooth = 2.0;
constexpr double kSharp = 0.25;
constexpr double kFar = 12.0;
constexpr int kMaxEnds = 160;
// Where the last two levels are one bivariate rectangle from orthants.
constexpr double kRectangleFloor = 1e-3;
constexpr double kRectangleCorrelation = 0.99;
constexpr double kFarLimit = 9.0;
// The permissive pass (see box_tail_parts).
constexpr double kAbsoluteFloor = 1e-14;
constexpr double kPermissiveAccept = 2e-3;

// P(l < N < u) for a standard normal N, l < u, from the tail that keeps
// relative accuracy.
double normal_interval(double l, double u) {
  if (!(l < u)) return 0.0;
  if (l >= 0) return 0.5 * (std::erfc(l * M_SQRT1_2) - std::erfc(u * M_SQRT1_2));
  if (u <= 0) return 0.5 * (std::erfc(-u * M_SQRT1_2) - std::erfc(-l * M_SQRT1_2));
  return 1.0 - 0.5 * std::erfc(u * M_SQRT1_2) - 0.5 * std::erfc(-l * M_SQRT1_2);
}

// Phi(x) from erfc, accurate in both tails.
double normal_cdf(double x) { return 0.5 * std::erfc(-x * M_SQRT1_2); }

// P(X > h, Y > k) for a standard bivariate normal pair with a fixed
// correlation r, |r| < 1, by Genz's method (Drezner-Wesolowsky below
// |r| = 0.925, the asymptotic expansion with its corrective integral above),
// with exact univariate values: about 1e-15 absolute. Everything that
// depends on r alone is formed once, since one box asks for many orthants
// of the same correlation.
class Orthants {
 public:
  Orthants() = default;
  explicit Orthants(double r) : r_(r) {
    const double* x;
    const double* w;
    if (std::fabs(r) < 0.3) {
      x = gl6_x, w = gl6_w, nodes_ = 2 * gl6_pairs;
    } else if (std::fabs(r) < 0.75) {
      x = gl12_x, w = gl12_w, nodes_ = 2 * gl12_pairs;
    } else {
      x = gl20_x, w = gl20_w, nodes_ = 2 * gl20_pairs;
    }
    near_ = !(std::fabs(r) < 0.925);
    as_ = (1.0 - r) * (1.0 + r);
    a_ = std::sqrt(as_);
    const double asr = std::asin(r);
    for (int i = 0; i < nodes_; ++i) {
      const double side = i % 2 == 0 ? -1.0 : 1.0;
      const double xi = side * x[i / 2] + 1.0;
      if (!near_) {
        const double sn = std::sin(0.5 * asr * xi);
        sn_[i] = sn;
        inv_[i] = 1.0 / (1.0 - sn * sn);
        w_[i] = w[i / 2] * asr / (4.0 * M_PI);
      } else {
        const double xs = (0.5 * a_ * xi) * (0.5 * a_ * xi);
        sn_[i] = xs;
        inv_[i] = std::sqrt(1.0 - xs);
        w_[i] = 0.5 * a_ * w[i / 2];
      }
    }
  }

  // With infinite limits allowed; qh = Phi(-h) and qk = Phi(-k), which the
  // four corners of a rectangle share.
  double operator()(double h, double k, double qh, double qk) const {
    if (h == kInf || k == kInf) return 0.0;
    if (h == -kInf) return k == -kInf ? 1.0 : qk;
    if (k == -kInf) return qh;
    return upper(h, k, qh, qk);
  }

 private:
  double upper(double h, double k, double qh, double qk) const {
    double hk = h * k;
    double bvn = 0.0;
    if (!near_) {
      const double hs = 0.5 * (h * h + k * k);
      for (int i = 0; i < nodes_; ++i) bvn += w_[i] * std::exp((sn_[i] * hk - hs) * inv_[i]);
      return bvn + qh * qk;
    }
    if (r_ < 0) {
      k = -k;
      hk = -hk;
    }
    const double bs = (h - k) * (h - k);
    const double cc = (4.0 - hk) / 8.0;
    const double d = (12.0 - hk) / 16.0;
    bvn = a_ * std::exp(-0.5 * (bs / as_ + hk)) *
          (1.0 - cc * (bs - as_) * (1.0 - d * bs / 5.0) / 3.0 + cc * d * as_ * as_ / 5.0);
    if (hk > -160.0) {
      const double b = std::sqrt(bs);
      bvn -= std::exp(-0.5 * hk) * std::sqrt(2.0 * M_PI) * normal_cdf(-b / a_) * b *
             (1.0 - cc * bs * (1.0 - d * bs / 5.0) / 3.0);
    }
    for (int i = 0; i < nodes_; ++i) {
      const double xs = sn_[i];
      const double rs = inv_[i];
      const double asr = -0.5 * (bs / xs + hk);
      if (asr > -100.0) {
        bvn += w_[i] * std::exp(asr) *
               (std::exp(-hk * (1.0 - rs) / (2.0 * (1.0 + rs))) / rs -
                (1.0 + cc * xs * (1.0 + d * xs)));
      }
    }
    bvn = -bvn / (2.0 * M_PI);
    if (r_ > 0) return bvn + std::min(qh, qk);
    bvn = -bvn;
    if (k > h) bvn += normal_cdf(k) - normal_cdf(h);
    return bvn;
  }

  double r_ = 0.0;
  bool near_ = false;
  int nodes_ = 0;
  double as_ = 1.0, a_ = 1.0;
  // per node: sin and 1 / (1 - sin^2) (Drezner-Wesolowsky), or x^2 and
  // sqrt(1 - x^2) (the expansion's correction), and the weight
  double sn_[20] = {}, inv_[20] = {}, w_[20] = {};
};

struct Panel {
  double x0, x1, value, error;
};

class BoxIntegral {
 public:
  // lo/hi: band of each component (component 0 the tail variable); factor:
  // lower Cholesky factor with determined components' pivots exactly 0.
  BoxIntegral(int n, const double (*factor)[4], bool permissive)
      : n_(n), permissive_(permissive) {
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) l_[i][k] = k <= i && i < n ? factor[i][k] : 0.0;
    // rem_[i][k]: standard deviation of component i left once W_0..W_k are fixed.
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < n; ++k) {
        double s = 0.0;
        for (int m = k + 1; m <= i; ++m) s += l_[i][m] * l_[i][m];
        rem_[i][k] = std::sqrt(s);
      }
    }
    if (n >= 3 && l_[n - 2][n - 2] != 0.0 && l_[n - 1][n - 1] != 0.0) {
      rect_sd_ = std::hypot(l_[n - 1][n - 2], l_[n - 1][n - 1]);
      const double r = l_[n - 1][n - 2] / rect_sd_;
      if (std::fabs(r) <= kRectangleCorrelation) {
        rectangle_ok_ = true;
        orthants_ = Orthants(r);
      }
    }
  }

  // The probability of levels k.. given the bands less the partial means,
  // lo[i] and hi[i] for i >= k, as value * exp(-anchor^2 / 2): the value is
  // returned and the anchor (the point of the level's interval nearest 0)
  // goes to *anchor, so that a level far in a tail does not underflow
  // before its caller has scaled it. Carrying band minus mean, not the mean,
  // keeps a band edge that nearly meets the mean (a neighbour correlated
  // 1 - 1e-10 with j, at z = c) exact to the last bits.
  double level(int k, const double* lo, const double* hi, double* anchor) {
    *anchor = 0.0;
    if (k == n_ - 1) return last(lo, hi);
    if (k == n_ - 2) {
      const double v = rectangle(lo, hi);
      if (permissive_ && !std::isnan(v)) return std::max(v, 0.0);
      if (v >= kRectangleFloor) return v;
    }
    if (l_[k][k] == 0.0) {
      // Determined: its band was imposed where it became so, and W_k moves
      // nothing (its column is zero).
      return level(k + 1, lo, hi, anchor);
    }
    double lower = lo[k] / l_[k][k];
    double upper = hi[k] / l_[k][k];
    for (int i = k + 1; i < n_; ++i) {
      if (rem_[i][k] != 0.0 || l_[i][k] == 0.0) continue;
      double e0 = lo[i] / l_[i][k];
      double e1 = hi[i] / l_[i][k];
      if (l_[i][k] < 0) std::swap(e0, e1);
      lower = std::max(lower, e0);
      upper = std::min(upper, e1);
    }
    if (!(lower < upper)) return 0.0;
    const double p = lower > 0 ? lower : (upper < 0 ? upper : 0.0);
    *anchor = p;

    // Offsets t = w - p from here on. Panel ends: the density levels on
    // each side of the anchor, then the crossings of later components,
    // clipped to the cut.
    Frame f;
    f.k = k;
    f.p = p;
    for (int i = k + 1; i < n_; ++i) {
      f.lo[i] = std::fma(-l_[i][k], p, lo[i]);
      f.hi[i] = std::fma(-l_[i][k], p, hi[i]);
    }
    double ends[kMaxEnds];
    int ne = 0;
    const double reach = std::hypot(p, std::sqrt(2.0 * kCut));
    const double t0 = std::max(lower - p, p <= 0 ? -reach - p : 0.0);
    const double t1 = std::min(upper - p, p >= 0 ? reach - p : 0.0);
    if (!(t0 < t1)) return 0.0;
    const double reach_far = 2.0 * kFar / (std::hypot(p, std::sqrt(2.0 * kFar)) + std::fabs(p));
    const double* levels = k == 0 ? kTailLevels : kLevels;
    for (int e = 0; levels[e] < kCut; ++e) {
      // p + t at exponent level e: t (t + 2p) / 2 = e
      const double d =
          2.0 * levels[e] / (std::hypot(p, std::sqrt(2.0 * levels[e])) + std::fabs(p));
      if (p >= 0) ends[ne++] = d;
      if (p <= 0) ends[ne++] = -d;
    }
    if (p != 0.0) ends[ne++] = 0.0;
    for (int i = k + 1; i < n_; ++i) {
      if (rem_[i][k] == 0.0 || l_[i][k] == 0.0) continue;
      const double width = rem_[i][k] / std::fabs(l_[i][k]);
      if (width > kSmooth) continue;
      const double edge[2] = {f.lo[i], f.hi[i]};
      for (double b : edge) {
        if (!std::isfinite(b)) continue;
        const double t = b / l_[i][k];
        if (!(t > t0 - 30 * width && t < t1 + 30 * width)) continue;
        // Beyond exponent kFar the density leaves nothing a step could
        // carry to the result's accuracy; adaptivity still sees it.
        if (std::fabs(t) > reach_far || ne + 7 > kMaxEnds) continue;
        ends[ne++] = t;
        if (width < kSharp) {
          for (double m : {1.0, 4.0, 16.0}) {
            ends[ne++] = t - m * width;
            ends[ne++] = t + m * width;
          }
        }
      }
    }
    // Corners: where component i2, nearly determined once W_i1 is fixed,
    // meets its edge at the same time as component i1 meets its own. The
    // probability of the later levels turns there on the scale of i2's
    // remaining deviation (a thin conditional law passing a corner of the
    // box), which a single crossing does not locate.
    for (int i1 = k + 1; i1 < n_; ++i1) {
      if (l_[i1][i1] == 0.0) continue;
      for (int i2 = i1 + 1; i2 < n_; ++i2) {
        const double g = l_[i2][i1] / l_[i1][i1];
        const double slope = l_[i2][k] - g * l_[i1][k];
        if (g == 0.0 || slope == 0.0) continue;
        const double width = rem_[i2][i1] / std::fabs(slope);
        if (!(width < kSmooth)) continue;
        const double e1[2] = {f.lo[i1], f.hi[i1]};
        const double e2[2] = {f.lo[i2], f.hi[i2]};
        for (double u : e1) {
          for (double v : e2) {
            if (!std::isfinite(u) || !std::isfinite(v) || ne + 7 > kMaxEnds) continue;
            const double t = (v - g * u) / slope;
            if (!(t > t0 && t < t1) || std::fabs(t) > reach_far) continue;
            ends[ne++] = t;
            if (width < kSharp) {
              for (double m : {1.0, 4.0, 16.0}) {
                ends[ne++] = t - m * width;
                ends[ne++] = t + m * width;
              }
            }
          }
        }
      }
    }
    std::sort(ends, ends + ne);
    int np = 0;
    double prev = t0;
    for (int e = 0; e <= ne; ++e) {
      const double x = e == ne ? t1 : std::min(std::max(ends[e], t0), t1);
      // an end at rounding distance from the last (a crossing at the
      // anchor) would only cost a panel
      if (x > prev + 1e-13 * (t1 - t0) || (e == ne && x > prev)) {
        f.panels[np++] = Panel{prev, x, 0.0, 0.0};
        prev = x;
      }
    }
    for (int i = 0; i < np; ++i) rule(f, f.panels[i]);
    return adapt(f, np) * kInvSqrt2Pi;
  }

  long evaluations() const { return evaluations_; }

 private:
  struct Frame {
    int k;
    double p;
    double lo[4], hi[4];  // band less partial mean at t = 0
    Panel panels[kMaxPanels];
  };

  // The last two levels at once as a bivariate rectangle from four
  // orthants, where that is accurate: a moderate correlation and a
  // rectangle of at least kRectangleFloor, so that the orthants' absolute
  // 1e-15 is a relative 1e-11 at worst. NaN (go on by quadrature) otherwise.
  double rectangle(const double* lo, const double* hi) {
    const int k = n_ - 2;
    if (!rectangle_ok_) return kNaN;
    const double s0 = l_[k][k];
    const double s1 = rect_sd_;
    // A limit beyond kFarLimit standard deviations moves an orthant by less
    // than 1e-18, nothing against a rectangle of kRectangleFloor: it is
    // taken as infinite, which leaves a univariate value in place of an
    // orthant (most of them, for the wide bands of large thresholds).
    const double l0 = far_low(lo[k] / s0), u0 = far_high(hi[k] / s0);
    const double l1 = far_low(lo[k + 1] / s1), u1 = far_high(hi[k + 1] / s1);
    ++evaluations_;
    const double ql0 = normal_cdf(-l0), qu0 = normal_cdf(-u0);
    const double ql1 = normal_cdf(-l1), qu1 = normal_cdf(-u1);
    return ((orthants_(l0, l1, ql0, ql1) - orthants_(u0, l1, qu0, ql1)) -
            orthants_(l0, u1, ql0, qu1)) +
           orthants_(u0, u1, qu0, qu1);
  }

  static double far_low(double x) { return x < -kFarLimit ? -kInf : x; }
  static double far_high(double x) { return x > kFarLimit ? kInf : x; }

  double last(const double* lo, const double* hi) {
    const int k = n_ - 1;
    ++evaluations_;
    if (l_[k][k] == 0.0) return 1.0;
    return normal_interval(lo[k] / l_[k][k], hi[k] / l_[k][k]);
  }

  // The scaled integrand of a level at offset t: density ratio to the
  // anchor times the probability of the later levels.
  double integrand(const Frame& f, double t) {
    const int k = f.k;
    const double ratio = std::exp(-0.5 * t * (t + 2.0 * f.p));
    double lo[4], hi[4];
    for (int i = k + 1; i < n_; ++i) {
      lo[i] = f.lo[i] - l_[i][k] * t;
      hi[i] = f.hi[i] - l_[i][k] * t;
    }
    double inner_anchor;
    const double v = level(k + 1, lo, hi, &inner_anchor);
    if (v == 0.0) return 0.0;
    return inner_anchor == 0.0 ? ratio * v
                               : ratio * v * std::exp(-0.5 * inner_anchor * inner_anchor);
  }

  void rule(const Frame& f, Panel& panel) {
    const double centre = 0.5 * (panel.x0 + panel.x1);
    const double half = 0.5 * (panel.x1 - panel.x0);
    const double fc = integrand(f, centre);
    double resk = kWgk[10] * fc;
    double resg = 0.0;
    double f1[10], f2[10];
    for (int j = 0; j < 10; ++j) {
      const double dx = half * kXgk[j];
      f1[j] = integrand(f, centre - dx);
      f2[j] = integrand(f, centre + dx);
      resk += kWgk[j] * (f1[j] + f2[j]);
      if (j % 2 == 1) resg += kWg[j / 2] * (f1[j] + f2[j]);
    }
    // QUADPACK's estimate: |K - G| scaled by the panel's variation, floored
    // at the rounding of the sum.
    const double mean = 0.5 * resk;
    double asc = kWgk[10] * std::fabs(fc - mean);
    double abs_sum = kWgk[10] * std::fabs(fc);
    for (int j = 0; j < 10; ++j) {
      asc += kWgk[j] * (std::fabs(f1[j] - mean) + std::fabs(f2[j] - mean));
      abs_sum += kWgk[j] * (std::fabs(f1[j]) + std::fabs(f2[j]));
    }
    double err = std::fabs((resk - resg) * half);
    asc *= std::fabs(half);
    if (asc != 0.0 && err != 0.0) err = asc * std::min(1.0, std::pow(200.0 * err / asc, 1.5));
    err = std::max(err, 50.0 * kEps * abs_sum * std::fabs(half));
    panel.value = resk * half;
    panel.error = err;
  }

  // Bisects the panel with the largest error until the errors add up to the
  // level's tolerance (or the panels run out).
  double adapt(Frame& f, int np) {
    // In the permissive pass an inner level stops at an absolute error of
    // kAbsoluteFloor in probability (the panels hold values relative to the
    // anchor's density), instead of chasing the orthants' rounding.
    const double floor =
        permissive_ && f.k >= 1
            ? kAbsoluteFloor * kSqrt2Pi * std::exp(std::min(0.5 * f.p * f.p, 700.0))
            : 0.0;
    for (;;) {
      double total = 0.0, error = 0.0;
      int worst = 0;
      for (int i = 0; i < np; ++i) {
        total += f.panels[i].value;
        error += f.panels[i].error;
        if (f.panels[i].error > f.panels[worst].error) worst = i;
      }
      if (error <= std::max(kTol[f.k] * std::fabs(total), floor) || !(error > 1e-300) ||
          np == kMaxPanels)
        return total;
      Panel& w = f.panels[worst];
      const double mid = 0.5 * (w.x0 + w.x1);
      if (!(mid > w.x0 && mid < w.x1)) {
        w.error = 0.0;
        continue;
      }
      f.panels[np] = Panel{mid, w.x1, 0.0, 0.0};
      w.x1 = mid;
      rule(f, w);
      rule(f, f.panels[np]);
      ++np;
    }
  }

  int n_;
  bool permissive_;
  double l_[4][4];
  double rem_[4][4];
  bool rectangle_ok_ = false;
  double rect_sd_ = 1.0;
  Orthants orthants_;
  long evaluations_ = 0;
};

// Lower Cholesky factor of a correlation matrix, in long double so that a
// nearly singular matrix keeps its tiny pivots; pivots at rounding level
// become exact zeros with zero columns. False when the matrix is not a
// positive semi-definite correlation matrix.
bool factorise(int n, const double* cor, double (*l)[4]) {
  long double f[4][4] = {};
  for (int i = 0; i < n; ++i) {
    if (cor[i * n + i] != 1.0) return false;
    for (int j = 0; j < n; ++j) {
      const double r = cor[i * n + j];
      if (!(r >= -1.0 && r <= 1.0) || r != cor[j * n + i]) return false;
    }
  }
  for (int k = 0; k < n; ++k) {
    long double d = 1.0L;
    for (int m = 0; m < k; ++m) d -= f[k][m] * f[k][m];
    if (d < -1e-12L) return false;
    if (d <= kPivotZero) {
      // Determined by the earlier components: every later residual
      // covariance with it must vanish too.
      for (int i = k + 1; i < n; ++i) {
        long double s = cor[i * n + k];
        for (int m = 0; m < k; ++m) s -= f[i][m] * f[k][m];
        if (std::fabs(static_cast<double>(s)) > 1e-7) return false;
        f[i][k] = 0.0L;
      }
      f[k][k] = 0.0L;
      continue;
    }
    f[k][k] = std::sqrt(d);
    for (int i = k + 1; i < n; ++i) {
      long double s = cor[i * n + k];
      for (int m = 0; m < k; ++m) s -= f[i][m] * f[k][m];
      f[i][k] = s / f[k][k];
    }
  }
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) l[i][k] = static_cast<double>(f[i][k]);
  return true;
}

}  // namespace

double normal_density(double c) {
  return std::exp(-0.5 * c * c) * kInvSqrt2Pi;
}

namespace {

// The term as value * exp(-anchor^2 / 2), so that both the term and the
// term / phi(c) can be formed without overflow or early underflow.
double box_tail_parts(int n, const double* cor, double c, bool one_sided, double* anchor,
                      long* evaluations) {
  *anchor = 0.0;
  if (evaluations) *evaluations = 0;
  if (std::isnan(c) || n < 1 || n > 4) return kNaN;
  double l[4][4];
  if (!factorise(n, cor, l)) return kNaN;
  if (c == kInf || c == -kInf) return 0.0;
  if (!one_sided && c <= 0) return 0.0;
  double lo[4], hi[4];
  lo[0] = c;
  hi[0] = kInf;
  for (int i = 1; i < n; ++i) {
    lo[i] = one_sided ? -kInf : -c;
    hi[i] = c;
  }
  double v;
  if (n == 1) {
    v = 0.5 * std::erfc(c * M_SQRT1_2);
  } else {
    // First with every rectangle from orthants: each is then within about
    // 4e-15 absolute, and the inner levels within kAbsoluteFloor, so the
    // tail level's value is within a few 1e-15 absolute, a relative 1e-11
    // once it is at least kPermissiveAccept. Smaller terms (a neighbour
    // nearly duplicating j, thin conditional laws) are formed again with
    // the quadrature wherever a rectangle is small.
    BoxIntegral fast(n, l, n >= 3);
    v = fast.level(0, lo, hi, anchor);
    long count = fast.evaluations();
    if (n >= 3 && !(v >= kPermissiveAccept)) {
      BoxIntegral box(n, l, false);
      v = box.level(0, lo, hi, anchor);
      count += box.evaluations();
    }
    if (evaluations) *evaluations = count;
  }
  return one_sided ? v : 2.0 * v;
}

}  // namespace

double box_tail_scaled_adaptive(int n, const double* cor, double c, bool one_sided,
                                long* evaluations) {
  double anchor;
  const double v = box_tail_parts(n, cor, c, one_sided, &anchor, evaluations);
  if (v == 0.0 || std::isnan(v)) return v;
  if (n == 1) return v / normal_density(c);
  return v * kSqrt2Pi * std::exp(-0.5 * (anchor - c) * (anchor + c));
}

namespace {

// The fixed rule's term for a 3 x 3 matrix that is a correlation matrix on
// its face (the rule checks the rest), NaN where it leaves the term to the
// adaptive rule.
double fixed_rule(int n, const double* cor, double c, bool one_sided) {
  if (n != 3 || cor[0] != 1.0 || cor[4] != 1.0 || cor[8] != 1.0 || cor[1] != cor[3] ||
      cor[2] != cor[6] || cor[5] != cor[7])
    return kNaN;
  return exit2_fixed_scaled(exit2_row(cor[1], cor[2], cor[5], one_sided), c);
}

}  // namespace

double box_tail_scaled(int n, const double* cor, double c, bool one_sided,
                       long* evaluations) {
  const double v = fixed_rule(n, cor, c, one_sided);
  if (!std::isnan(v)) {
    if (evaluations) *evaluations = 0;
    return v;
  }
  return box_tail_scaled_adaptive(n, cor, c, one_sided, evaluations);
}

double box_tail(int n, const double* cor, double c, bool one_sided) {
  const double fixed = fixed_rule(n, cor, c, one_sided);
  if (!std::isnan(fixed)) return fixed * (tails::gauss_factor(c) * kInvSqrt2Pi);
  double anchor;
  const double v = box_tail_parts(n, cor, c, one_sided, &anchor, nullptr);
  if (v == 0.0 || std::isnan(v) || n == 1 || anchor == 0.0) return v;
  return v * std::exp(-0.5 * anchor * anchor);
}

double exit2_scaled(double c, double r_ja, double r_jb, double r_ab, bool one_sided) {
  const double cor[9] = {1.0, r_ja, r_jb, r_ja, 1.0, r_ab, r_jb, r_ab, 1.0};
  return box_tail_scaled(3, cor, c, one_sided, nullptr);
}

double exit2(double c, double r_ja, double r_jb, double r_ab, bool one_sided) {
  const double cor[9] = {1.0, r_ja, r_jb, r_ja, 1.0, r_ab, r_jb, r_ab, 1.0};
  return box_tail(3, cor, c, one_sided);
}

void exit2_vector(const double* c, const double* r_ja, const double* r_jb,
                  const double* r_ab, const std::ptrdiff_t* len, std::ptrdiff_t n,
                  bool one_sided, bool scaled, double* out, int threads, Poll& poll) {
  parallel_for(n, threads, 16, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      const double ci = c[i % len[0]];
      const double a = r_ja[i % len[1]], b = r_jb[i % len[2]], ab = r_ab[i % len[3]];
      out[i] = scaled ? exit2_scaled(ci, a, b, ab, one_sided) : exit2(ci, a, b, ab, one_sided);
    }
  });
}

}  // namespace quorvex

// The second-order exit term with one level of quadrature fewer.
//
// Why this way. Given Z_j = c + t the two neighbours are a bivariate normal
// pair (correlation rho, which does not depend on t), so the term is
// I = int_0^inf w(t) R(t) dt, w(t) = exp(-t (t + 2c) / 2), R the pair's
// rectangle probability. Writing each corner of R as Phi(h) Phi(k) plus
// Plackett's integral over the correlation,
//   Phi2(h, k; rho) = Phi(h) Phi(k) + 1/(2 pi) int_0^asin(rho)
//                     exp(-((h - k sin u)^2 / cos^2 u + k^2) / 2) du,
// splits I in two. The products sum over the corners to P_a(t) P_b(t), the
// two interval probabilities: a smooth, positive integrand of one variable.
// In the correlation integral h and k are linear in t, so the exponent is a
// quadratic in t for each u, and the integral over t is a closed form (a
// scaled complementary error function): what was a nested quadrature is a
// single one over u, whose integrand is smooth for every |rho| < 1 once t is
// integrated out (the sharp ridge at h = k that makes the bivariate
// integral hard near |rho| = 1 is a Gaussian in t of width cos u, which the
// closed form integrates exactly).
//
// Both integrals are Gauss-Kronrod 10/21 on a few panels fixed by the row
// and the threshold (density levels, where a neighbour's conditional mean
// meets its band edge), with QUADPACK's error estimate; a term is returned
// only when the estimates add up to a relative kTol and the corners do not
// cancel by more than kCancel, otherwise NaN and the caller uses the
// adaptive rule. A term is a fixed sequence of operations on its inputs, so
// it never depends on threads or on the other terms.
#include "terms_exit2.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kronrod21.h"
#include "terms_tails.h"

namespace quorvex {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrtPi = 1.77245385090551602729816748334;
constexpr double kInvTwoPi = 0.159154943091895335768883763373;
// What the estimates must reach: the adaptive rule's own tolerance, a
// hundred times inside the accuracy the bound promises.
constexpr double kTol = 1e-11;
// The corners may cancel to a thousandth of their sizes: rounding then stays
// below a relative 1e-13 x 1e3.
constexpr double kCancel = 1e-3;
// Beyond these the adaptive rule is the better tool: a neighbour nearly
// determined by j, neighbours nearly duplicating each other, thresholds where
// phi(c) leaves the doubles.
constexpr double kMinDeviation = 1e-2;
constexpr double kMaxRho = 0.999999;
constexpr double kMaxC = 37.0;
// exp(-kCut) of the density ratio at t = 0 ends the range (as in terms_trivariate.cpp).
constexpr double kCut = 40.0;
// A lower band edge this many deviations below the conditional mean at t = 0
// (and farther for every t > 0) leaves less than 1e-17 of an interval.
constexpr double kFarEdge = -8.5;
constexpr int kMaxEnds = 24;
constexpr int kMaxPanels = 40;

double cdf(double x) { return 0.5 * std::erfc(-x * M_SQRT1_2); }

double interval(double l, double u) {
  if (!(l < u)) return 0.0;
  if (l >= 0) return 0.5 * (std::erfc(l * M_SQRT1_2) - std::erfc(u * M_SQRT1_2));
  if (u <= 0) return 0.5 * (std::erfc(-u * M_SQRT1_2) - std::erfc(-l * M_SQRT1_2));
  return 1.0 - 0.5 * std::erfc(u * M_SQRT1_2) - 0.5 * std::erfc(-l * M_SQRT1_2);
}

// h(t) = h0 + h1 t: a band edge less the conditional mean, in deviations.
struct Line {
  double h0, h1;
  double at(double t) const { return h0 + h1 * t; }
};

struct Estimate {
  double value = 0, error = 0;
};

// QUADPACK's 21-point estimate of the integral of f over [x0, x1].
template <class F>
Estimate kronrod(const F& f, double x0, double x1) {
  const double centre = 0.5 * (x0 + x1);
  const double half = 0.5 * (x1 - x0);
  const double fc = f(centre);
  double resk = kronrod21::wk[10] * fc;
  double resg = 0.0;
  double f1[10], f2[10];
  for (int j = 0; j < 10; ++j) {
    const double dx = half * kronrod21::x[j];
    f1[j] = f(centre - dx);
    f2[j] = f(centre + dx);
    resk += kronrod21::wk[j] * (f1[j] + f2[j]);
    if (j % 2 == 1) resg += kronrod21::wg[j / 2] * (f1[j] + f2[j]);
  }
  const double mean = 0.5 * resk;
  double asc = kronrod21::wk[10] * std::fabs(fc - mean);
  double abs_sum = kronrod21::wk[10] * std::fabs(fc);
  for (int j = 0; j < 10; ++j) {
    asc += kronrod21::wk[j] * (std::fabs(f1[j] - mean) + std::fabs(f2[j] - mean));
    abs_sum += kronrod21::wk[j] * (std::fabs(f1[j]) + std::fabs(f2[j]));
  }
  double err = std::fabs((resk - resg) * half);
  asc *= std::fabs(half);
  if (asc != 0.0 && err != 0.0) err = asc * std::min(1.0, std::pow(200.0 * err / asc, 1.5));
  err = std::max(err, 50.0 * std::numeric_limits<double>::epsilon() * abs_sum * std::fabs(half));
  return Estimate{resk * half, err};
}

// int_0^inf exp(-t (t + 2c) / 2 - (u(t)^2 / cos^2 + k(t)^2) / 2) dt with
// u = h - sin k: a Gaussian integral over the half line. The exponent is
// formed from the squares at its largest point (or at t = 0), never as a
// difference of large terms.
double gauss_piece(double c, double sn, double cs2, const Line& h, const Line& k) {
  const double u0 = h.h0 - sn * k.h0, u1 = h.h1 - sn * k.h1;
  const double a = 0.5 + 0.5 * (u1 * u1 / cs2 + k.h1 * k.h1);
  const double b = c + (u0 * u1 / cs2 + k.h0 * k.h1);
  const double sqa = std::sqrt(a);
  if (b >= 0) {
    // int_0^inf exp(-a t^2 - b t) dt = sqrt(pi / a) Q(y) exp(y^2 / 2), y = b / sqrt(2a)
    const double f0 = -0.5 * (u0 * u0 / cs2 + k.h0 * k.h0);
    return std::exp(f0) * (kSqrtPi / sqa) * tails::upper_tail_scaled(b / (M_SQRT2 * sqa));
  }
  const double ts = -b / (2.0 * a);
  const double u = u0 + u1 * ts, kk = k.h0 + k.h1 * ts;
  const double fm = -0.5 * ts * (ts + 2.0 * c) - 0.5 * (u * u / cs2 + kk * kk);
  return std::exp(fm) * (kSqrtPi / sqa) * cdf(ts * M_SQRT2 * sqa);
}

// Halves the panel of largest error until the estimates add up to `tol`
// (relative to the value when `relative`, else absolute) or the panels run
// out; sums in panel order.
template <class F>
Estimate refine(const F& f, Estimate* panels, double* x0, double* x1, int np, double tol,
                bool relative) {
  for (;;) {
    double value = 0, error = 0;
    int worst = 0;
    for (int i = 0; i < np; ++i) {
      value += panels[i].value;
      error += panels[i].error;
      if (panels[i].error > panels[worst].error) worst = i;
    }
    if (error <= (relative ? tol * std::fabs(value) : tol) || np == kMaxPanels)
      return Estimate{value, error};
    const double mid = 0.5 * (x0[worst] + x1[worst]);
    x0[np] = mid;
    x1[np] = x1[worst];
    x1[worst] = mid;
    panels[worst] = kronrod(f, x0[worst], x1[worst]);
    panels[np] = kronrod(f, x0[np], x1[np]);
    ++np;
  }
}

// Plackett's integral of one corner over t, to `target` absolute.
Estimate corner(double c, double theta, const Line& h, const Line& k, double target) {
  auto f = [&](double u) {
    const double sn = std::sin(u), cs = std::cos(u);
    return gauss_piece(c, sn, cs * cs, h, k);
  };
  Estimate panels[kMaxPanels];
  double x0[kMaxPanels] = {0.0}, x1[kMaxPanels] = {theta};
  panels[0] = kronrod(f, 0.0, theta);
  const Estimate e = refine(f, panels, x0, x1, 1, target * (2.0 * M_PI), false);
  return Estimate{e.value * kInvTwoPi, e.error * kInvTwoPi};
}

// Panel ends where a sharp crossing of a's conditional mean over its upper
// edge turns the integrand (a deviation below a quarter of the density's
// scale): the crossing and a few widths on each side, which the error
// estimate of a wide panel could miss. Gentler crossings are left to the
// halving.
void add_crossing(const Line& h, double t1, double* ends, int& ne) {
  if (!(h.h1 < 0)) return;
  const double width = -1.0 / h.h1;
  if (!(width < 0.25)) return;
  const double t = h.h0 * width;
  for (double m : {0.0, -1.0, 1.0, -4.0, 4.0}) {
    const double x = t + m * width;
    if (x > 0 && x < t1 && ne < kMaxEnds) ends[ne++] = x;
  }
}

}  // namespace

Exit2Row exit2_row(double r_ja, double r_jb, double r_ab, bool one_sided) {
  Exit2Row row;
  row.one_sided = one_sided;
  if (!(std::fabs(r_ja) < 1 && std::fabs(r_jb) < 1 && std::fabs(r_ab) <= 1)) return row;
  double ra = r_ja, rb = r_jb, rab = r_ab;
  if (!one_sided) {
    // the symmetric band: flipping a neighbour's sign changes nothing
    if (ra < 0) ra = -ra, rab = -rab;
    if (rb < 0) rb = -rb, rab = -rab;
  }
  const double sa = std::sqrt((1.0 - ra) * (1.0 + ra));
  const double sb = std::sqrt((1.0 - rb) * (1.0 + rb));
  if (!(sa >= kMinDeviation && sb >= kMinDeviation)) return row;
  const double rho = (rab - ra * rb) / (sa * sb);
  if (!(std::fabs(rho) <= kMaxRho)) return row;
  row.usable = true;
  row.ra = ra;
  row.rb = rb;
  row.sa = sa;
  row.sb = sb;
  row.rho = rho;
  row.theta = std::asin(rho);
  return row;
}

double exit2_fixed_scaled(const Exit2Row& row, double c) {
  if (!row.usable || !(c > 0 && c <= kMaxC)) return kNaN;
  // band edges less the conditional means, in deviations, along t = z - c
  const Line ha{c * (1.0 - row.ra) / row.sa, -row.ra / row.sa};
  const Line hb{c * (1.0 - row.rb) / row.sb, -row.rb / row.sb};
  const Line la{(-c - row.ra * c) / row.sa, -row.ra / row.sa};
  const Line lb{(-c - row.rb * c) / row.sb, -row.rb / row.sb};
  const bool lower_a = !row.one_sided && la.h0 > kFarEdge;
  const bool lower_b = !row.one_sided && lb.h0 > kFarEdge;

  // the products: int w(t) P_a(t) P_b(t) dt on panels of fixed ends
  const double t1 = 2.0 * kCut / (std::sqrt(c * c + 2.0 * kCut) + c);
  double ends[kMaxEnds + 2];
  int ne = 0;
  for (double level : {3.0, 12.0}) ends[ne++] = 2.0 * level / (std::sqrt(c * c + 2.0 * level) + c);
  add_crossing(ha, t1, ends, ne);
  add_crossing(hb, t1, ends, ne);
  std::sort(ends, ends + ne);
  auto products = [&](double t) {
    const double w = std::exp(-0.5 * t * (t + 2.0 * c));
    const double pa = lower_a ? interval(la.at(t), ha.at(t)) : cdf(ha.at(t));
    const double pb = lower_b ? interval(lb.at(t), hb.at(t)) : cdf(hb.at(t));
    return w * (pa * pb);
  };
  Estimate panels[kMaxPanels];
  double x0[kMaxPanels], x1[kMaxPanels];
  int np = 0;
  double prev = 0.0;
  for (int e = 0; e <= ne; ++e) {
    const double x = e == ne ? t1 : ends[e];
    if (!(x > prev + 1e-12 * t1)) continue;
    x0[np] = prev;
    x1[np] = x;
    panels[np] = kronrod(products, prev, x);
    ++np;
    prev = x;
  }
  const Estimate base = refine(products, panels, x0, x1, np, 0.5 * kTol, true);
  if (!(base.value > 0)) return kNaN;

  // the correlation integrals of the corners, upper-upper first
  const double target = 0.25 * kTol * base.value;
  Estimate cor = corner(c, row.theta, ha, hb, target);
  double size = std::fabs(cor.value);
  if (lower_a) {
    const Estimate e = corner(c, row.theta, la, hb, target);
    cor.value -= e.value, cor.error += e.error, size += std::fabs(e.value);
  }
  if (lower_b) {
    const Estimate e = corner(c, row.theta, ha, lb, target);
    cor.value -= e.value, cor.error += e.error, size += std::fabs(e.value);
  }
  if (lower_a && lower_b) {
    const Estimate e = corner(c, row.theta, la, lb, target);
    cor.value += e.value, cor.error += e.error, size += std::fabs(e.value);
  }
  const double v = base.value + cor.value;
  if (!(v > kCancel * (base.value + size))) return kNaN;
  if (!(base.error + cor.error <= kTol * v)) return kNaN;
  return row.one_sided ? v : 2.0 * v;
}

}  // namespace quorvex

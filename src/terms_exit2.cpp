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
// adaptive rule. The integrand values of up to four panels at a time (the
// products' first panels, a halving's two halves, the first panel of every
// corner, whose angles the corners share) go through the vector exp, normal
// tail and sin/cos of terms_special.h together: those functions, not the
// quadrature, are most of a term's cost. A term is a fixed sequence of
// operations on its inputs, so it never depends on threads or on the other
// terms.
//
// A table choosing a second neighbour ranks four candidates a row, and
// needs the terms only where they are close. The rough rule integrates the
// same two integrands on the same first panels by 6-point Gauss-Legendre,
// with no halving and no error estimate, and the corners on one panel (three
// toward theta where |rho| > 0.9, where the integrand steepens): some 2-3
// times cheaper than the term, within about 1e-7 on a genome's rows and
// 2.3e-3 at worst over the domain (terms_exit.h).
#include "terms_exit2.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gauss_legendre.h"
#include "kronrod21.h"
#include "terms_special.h"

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
// ... except a single neighbour down to this deviation given j (a near copy
// of j, which a genome's dense markers give), while the other keeps
// kFarDeviation and the pair's correlation given j at most kNearRho:
// measured against 20-digit values (tools/trivariate_reference.py) the rule
// stays within a relative 1.2e-11 there, and loses its estimate's
// guarantee closer in (errors of 1e-10 at a deviation of 1e-4, of 8e-11
// with both neighbours near copies).
constexpr double kNearDeviation = 1e-3;
constexpr double kFarDeviation = 0.1;
constexpr double kNearRho = 0.99;
constexpr double kMaxRho = 0.999999;
constexpr double kMaxC = 37.0;
// exp(-kCut) of the density ratio at t = 0 ends the range (as in terms_trivariate.cpp).
constexpr double kCut = 40.0;
// A lower band edge this many deviations below the conditional mean at t = 0
// (and farther for every t > 0) leaves less than 1e-17 of an interval.
constexpr double kFarEdge = -8.5;
constexpr int kMaxEnds = 24;
constexpr int kMaxPanels = 40;

// From the tails beyond the band edges, Q(|h|), cdf() and interval() take
// Phi(h) and Phi(u) - Phi(l) without cancellation.

// Phi(h) from q = Q(|h|).
double cdf(double h, double q) { return h <= 0 ? q : 1.0 - q; }

// Phi(u) - Phi(l) from ql = Q(|l|), qu = Q(|u|).
double interval(double l, double u, double ql, double qu) {
  if (!(l < u)) return 0.0;
  if (l >= 0) return ql - qu;
  if (u <= 0) return qu - ql;
  return 1.0 - qu - ql;
}

// h(t) = h0 + h1 t: a band edge less the conditional mean, in deviations.
struct Line {
  double h0, h1;
  double at(double t) const { return h0 + h1 * t; }
};

struct Estimate {
  double value = 0, error = 0;
};

constexpr int kNodes = 21;
// Panels whose integrand values go through the special functions together.
constexpr int kBatch = 4;
constexpr int kBatchNodes = kBatch * kNodes;

// The 21 nodes of [x0, x1], the Kronrod nodes below the centre first, then
// those above, then the centre.
void kronrod_nodes(double x0, double x1, double* xs) {
  const double centre = 0.5 * (x0 + x1);
  const double half = 0.5 * (x1 - x0);
  for (int j = 0; j < 10; ++j) {
    const double dx = half * kronrod21::x[j];
    xs[j] = centre - dx;
    xs[10 + j] = centre + dx;
  }
  xs[20] = centre;
}

// QUADPACK's 21-point estimate of the integral over [x0, x1] from the
// integrand's values at kronrod_nodes().
Estimate kronrod_sum(const double* fs, double x0, double x1) {
  const double half = 0.5 * (x1 - x0);
  const double* f1 = fs;
  const double* f2 = fs + 10;
  const double fc = fs[20];
  double resk = kronrod21::wk[10] * fc;
  double resg = 0.0;
  for (int j = 0; j < 10; ++j) {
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
  if (asc != 0.0 && err != 0.0) {
    const double ratio = 200.0 * err / asc;
    err = asc * std::min(1.0, ratio * std::sqrt(ratio));
  }
  err = std::max(err, 50.0 * std::numeric_limits<double>::epsilon() * abs_sum * std::fabs(half));
  return Estimate{resk * half, err};
}

// The estimates of panels [x0[i], x1[i]] for i in idx[0..m), f filling the
// integrand's values at up to kBatchNodes nodes per call, f(nodes, values, n).
template <class F>
void kronrod_panels(const F& f, const double* x0, const double* x1, const int* idx, int m,
                    Estimate* panels) {
  double xs[kBatchNodes], fs[kBatchNodes];
  for (int p0 = 0; p0 < m; p0 += kBatch) {
    const int k = m - p0 < kBatch ? m - p0 : kBatch;
    for (int p = 0; p < k; ++p) kronrod_nodes(x0[idx[p0 + p]], x1[idx[p0 + p]], xs + p * kNodes);
    f(xs, fs, k * kNodes);
    for (int p = 0; p < k; ++p) {
      const int i = idx[p0 + p];
      panels[i] = kronrod_sum(fs + p * kNodes, x0[i], x1[i]);
    }
  }
}

// int_0^inf exp(-t (t + 2c) / 2 - (u(t)^2 / cos^2 + k(t)^2) / 2) dt with
// u = h - sin k: a Gaussian integral over the half line, for the angles of
// sn[i], cs[i] (i < n) and each of the nc pairs of lines (h[g], k[g]), into
// out[g * n + i]. The exponent is formed from the squares at its largest
// point (or at t = 0), never as a difference of large terms.
void gauss_pieces(double c, const double* sn, const double* cs, int n, const Line* h,
                  const Line* k, int nc, double* out) {
  double ex[2 * kBatchNodes], ev[2 * kBatchNodes], arg[kBatchNodes], r[kBatchNodes],
      scale[kBatchNodes];
  bool whole[kBatchNodes];
  double inv_cs2[kBatchNodes];
  for (int i = 0; i < n; ++i) inv_cs2[i] = 1.0 / (cs[i] * cs[i]);
  const int m = n * nc;
  for (int g = 0; g < nc; ++g) {
    for (int i = 0; i < n; ++i) {
      const int e = g * n + i;
      const double ic = inv_cs2[i];
      const double u0 = h[g].h0 - sn[i] * k[g].h0, u1 = h[g].h1 - sn[i] * k[g].h1;
      const double a = 0.5 + 0.5 * (u1 * u1 * ic + k[g].h1 * k[g].h1);
      const double b = c + (u0 * u1 * ic + k[g].h0 * k[g].h1);
      const double sqa = std::sqrt(a);
      scale[e] = kSqrtPi / sqa;
      whole[e] = b >= 0;
      if (whole[e]) {
        // int_0^inf exp(-a t^2 - b t) dt = sqrt(pi / a) Q(y) exp(y^2 / 2), y = b / sqrt(2a)
        ex[e] = -0.5 * (u0 * u0 * ic + k[g].h0 * k[g].h0);
        arg[e] = b / (M_SQRT2 * sqa);
        ex[m + e] = 0.0;
      } else {
        // the peak at ts > 0: sqrt(pi / a) exp(fm) Phi(ts sqrt(2a))
        const double ts = -b / (2.0 * a);
        const double u = u0 + u1 * ts, kk = k[g].h0 + k[g].h1 * ts;
        ex[e] = -0.5 * ts * (ts + 2.0 * c) - 0.5 * (u * u * ic + kk * kk);
        arg[e] = ts * M_SQRT2 * sqa;
        ex[m + e] = -0.5 * arg[e] * arg[e];
      }
    }
  }
  special::exp_neg(ex, ev, 2 * m);
  special::tail_scaled(arg, r, m);
  for (int e = 0; e < m; ++e) {
    const double t = whole[e] ? r[e] : 1.0 - r[e] * ev[m + e];
    out[e] = ev[e] * scale[e] * t;
  }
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
    const int both[2] = {worst, np};
    kronrod_panels(f, x0, x1, both, 2, panels);
    ++np;
  }
}

// Plackett's integrals of the nc corners (h[g], k[g]) over t, each to
// `target` absolute: one panel [0, theta] for all corners, whose angles
// they share, then each corner's own halving.
void corners(double c, double theta, const Line* h, const Line* k, int nc, double target,
             Estimate* out) {
  double xs[kNodes], sn[kNodes], cs[kNodes], fs[kBatchNodes];
  kronrod_nodes(0.0, theta, xs);
  special::sin_cos(xs, sn, cs, kNodes);
  gauss_pieces(c, sn, cs, kNodes, h, k, nc, fs);
  for (int g = 0; g < nc; ++g) {
    auto f = [&](const double* u, double* values, int n) {
      double s2[kBatchNodes], c2[kBatchNodes];
      special::sin_cos(u, s2, c2, n);
      gauss_pieces(c, s2, c2, n, h + g, k + g, 1, values);
    };
    Estimate panels[kMaxPanels];
    double x0[kMaxPanels] = {0.0}, x1[kMaxPanels] = {theta};
    panels[0] = kronrod_sum(fs + g * kNodes, 0.0, theta);
    const Estimate e = refine(f, panels, x0, x1, 1, target * (2.0 * M_PI), false);
    out[g] = Estimate{e.value * kInvTwoPi, e.error * kInvTwoPi};
  }
}

// Panel ends where a sharp crossing of a's conditional mean over its upper
// edge turns the integrand (a deviation below a quarter of the density's
// scale): the crossing and a few widths on each side, which the error
// estimate of a wide panel could miss. Gentler crossings are left to the
// halving. A neighbour nearly copying j (a width below kMinDeviation) has a
// step so narrow next to the panels beside it that the tail left 4 widths
// out (3e-5 of the step) is missed too: there the ends go out to 8 widths.
void add_crossing(const Line& h, double t1, double* ends, int& ne) {
  if (!(h.h1 < 0)) return;
  const double width = -1.0 / h.h1;
  if (!(width < 0.25)) return;
  const double t = h.h0 * width;
  const int count = width < kMinDeviation ? 7 : 5;
  const double steps[7] = {0.0, -1.0, 1.0, -4.0, 4.0, -8.0, 8.0};
  for (int i = 0; i < count; ++i) {
    const double x = t + steps[i] * width;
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
  row.duplicate = rab == 1.0 && ra == rb;
  const double sa = std::sqrt((1.0 - ra) * (1.0 + ra));
  const double sb = std::sqrt((1.0 - rb) * (1.0 + rb));
  const double near = std::min(sa, sb), far = std::max(sa, sb);
  if (!(near >= kNearDeviation)) return row;
  const double rho = (rab - ra * rb) / (sa * sb);
  if (!(std::fabs(rho) <= kMaxRho)) return row;
  if (!(near >= kMinDeviation) && !(far >= kFarDeviation && std::fabs(rho) <= kNearRho))
    return row;
  row.usable = true;
  row.ra = ra;
  row.rb = rb;
  row.sa = sa;
  row.sb = sb;
  row.rho = rho;
  row.theta = std::asin(rho);
  return row;
}

namespace {

// What a row and a threshold fix for both integrals: the band edges along
// t, the products' panels and integrand, and the corners' lines with their
// signs of inclusion-exclusion.
struct Exit2Setup {
  double c = 0;
  Line ha{0, 0}, hb{0, 0}, la{0, 0}, lb{0, 0};
  bool lower_a = false, lower_b = false;
  int np = 0;
  double x0[kMaxPanels], x1[kMaxPanels];
  int nc = 0;
  Line hs[4], ks[4];
  double sign[4];

  Exit2Setup(const Exit2Row& row, double threshold) : c(threshold) {
    // band edges less the conditional means, in deviations, along t = z - c
    ha = Line{c * (1.0 - row.ra) / row.sa, -row.ra / row.sa};
    hb = Line{c * (1.0 - row.rb) / row.sb, -row.rb / row.sb};
    la = Line{(-c - row.ra * c) / row.sa, -row.ra / row.sa};
    lb = Line{(-c - row.rb * c) / row.sb, -row.rb / row.sb};
    lower_a = !row.one_sided && la.h0 > kFarEdge;
    lower_b = !row.one_sided && lb.h0 > kFarEdge;
    // the products' panels of fixed ends
    const double t1 = 2.0 * kCut / (std::sqrt(c * c + 2.0 * kCut) + c);
    double ends[kMaxEnds + 2];
    int ne = 0;
    for (double level : {3.0, 12.0}) ends[ne++] = 2.0 * level / (std::sqrt(c * c + 2.0 * level) + c);
    add_crossing(ha, t1, ends, ne);
    add_crossing(hb, t1, ends, ne);
    std::sort(ends, ends + ne);
    double prev = 0.0;
    for (int e = 0; e <= ne; ++e) {
      const double x = e == ne ? t1 : ends[e];
      if (!(x > prev + 1e-12 * t1)) continue;
      x0[np] = prev;
      x1[np] = x;
      ++np;
      prev = x;
    }
    // the corners, upper-upper first, those with a lower edge entering with
    // the sign of inclusion-exclusion
    hs[0] = ha, ks[0] = hb, sign[0] = 1.0;
    nc = 1;
    if (lower_a) hs[nc] = la, ks[nc] = hb, sign[nc++] = -1.0;
    if (lower_b) hs[nc] = ha, ks[nc] = lb, sign[nc++] = -1.0;
    if (lower_a && lower_b) hs[nc] = la, ks[nc] = lb, sign[nc++] = 1.0;
  }

  // w(t) P_a(t) P_b(t) at the n nodes t, into out
  void products(const double* t, double* out, int n) const {
    double ex[kBatchNodes], w[kBatchNodes], edge[4 * kBatchNodes], q[4 * kBatchNodes];
    for (int i = 0; i < n; ++i) ex[i] = -0.5 * t[i] * (t[i] + 2.0 * c);
    special::exp_neg(ex, w, n);
    // the band edges of a and b at each t, then the tails beyond them
    const int ma = lower_a ? 2 : 1, mb = lower_b ? 2 : 1;
    const int stride = ma + mb;
    for (int i = 0; i < n; ++i) {
      double* e = edge + stride * i;
      double* p = q + stride * i;
      e[0] = ha.at(t[i]);
      p[0] = std::fabs(e[0]);
      if (lower_a) e[1] = la.at(t[i]), p[1] = std::fabs(e[1]);
      e[ma] = hb.at(t[i]);
      p[ma] = std::fabs(e[ma]);
      if (lower_b) e[ma + 1] = lb.at(t[i]), p[ma + 1] = std::fabs(e[ma + 1]);
    }
    special::tail(q, q, stride * n);
    for (int i = 0; i < n; ++i) {
      const double* e = edge + stride * i;
      const double* p = q + stride * i;
      const double pa = lower_a ? interval(e[1], e[0], p[1], p[0]) : cdf(e[0], p[0]);
      const double pb = lower_b ? interval(e[ma + 1], e[ma], p[ma + 1], p[ma]) : cdf(e[ma], p[ma]);
      out[i] = w[i] * (pa * pb);
    }
  }
};

// The Gauss-Legendre rule the rough term takes on every panel.
constexpr int kRoughPairs = gl6_pairs;
constexpr const double* kRoughX = gl6_x;
constexpr const double* kRoughW = gl6_w;
constexpr int kRoughNodes = 2 * kRoughPairs;
constexpr double kRoughSteep = 0.9;

// The rule's nodes on [x0, x1], the negative half first, each with its
// weight times the half width.
void rough_nodes(double x0, double x1, double* xs, double* ws) {
  const double centre = 0.5 * (x0 + x1);
  const double half = 0.5 * (x1 - x0);
  for (int j = 0; j < kRoughPairs; ++j) {
    const double dx = half * kRoughX[j];
    xs[j] = centre + dx;
    xs[kRoughPairs + j] = centre - dx;
    ws[j] = ws[kRoughPairs + j] = half * kRoughW[j];
  }
}

}  // namespace

double exit2_fixed_scaled(const Exit2Row& row, double c) {
  if (!row.usable || !(c > 0 && c <= kMaxC)) return kNaN;
  const Exit2Setup s(row, c);

  // the products: int w(t) P_a(t) P_b(t) dt on panels of fixed ends
  auto products = [&s](const double* t, double* out, int n) { s.products(t, out, n); };
  Estimate panels[kMaxPanels];
  double x0[kMaxPanels], x1[kMaxPanels];
  int idx[kMaxPanels];
  const int np = s.np;
  for (int i = 0; i < np; ++i) x0[i] = s.x0[i], x1[i] = s.x1[i], idx[i] = i;
  kronrod_panels(products, x0, x1, idx, np, panels);
  const Estimate base = refine(products, panels, x0, x1, np, 0.5 * kTol, true);
  if (!(base.value > 0)) return kNaN;

  // the correlation integrals of the corners
  const double target = 0.25 * kTol * base.value;
  Estimate each[4];
  corners(c, row.theta, s.hs, s.ks, s.nc, target, each);
  Estimate cor = each[0];
  double size = std::fabs(cor.value);
  for (int g = 1; g < s.nc; ++g) {
    cor.value += s.sign[g] * each[g].value, cor.error += each[g].error;
    size += std::fabs(each[g].value);
  }
  const double v = base.value + cor.value;
  if (!(v > kCancel * (base.value + size))) return kNaN;
  if (!(base.error + cor.error <= kTol * v)) return kNaN;
  return row.one_sided ? v : 2.0 * v;
}

double exit2_rough_scaled(const Exit2Row& row, double c) {
  if (!row.usable || !(c > 0 && c <= kMaxC)) return kNaN;
  const Exit2Setup s(row, c);
  constexpr int per = kBatchNodes / kRoughNodes;
  double xs[kBatchNodes], ws[kBatchNodes], fs[kBatchNodes];
  double base = 0.0;
  for (int p0 = 0; p0 < s.np; p0 += per) {
    const int k = s.np - p0 < per ? s.np - p0 : per;
    for (int p = 0; p < k; ++p)
      rough_nodes(s.x0[p0 + p], s.x1[p0 + p], xs + p * kRoughNodes, ws + p * kRoughNodes);
    s.products(xs, fs, k * kRoughNodes);
    for (int i = 0; i < k * kRoughNodes; ++i) base += ws[i] * fs[i];
  }
  if (!(base > 0)) return kNaN;
  // every corner on the same panels of [0, theta], whose angles they share
  double cor = 0.0;
  // (one panel where |rho| is at most 0.9, three toward theta beyond: near
  // |rho| = 1 the integrand steepens there)
  const bool steep = std::fabs(row.rho) > kRoughSteep;
  const double cut[4] = {0.0, steep ? 0.6 * row.theta : row.theta, 0.9 * row.theta, row.theta};
  for (int p = 0; p < (steep ? 3 : 1); ++p) {
    double sn[kRoughNodes], cs[kRoughNodes];
    rough_nodes(cut[p], cut[p + 1], xs, ws);
    special::sin_cos(xs, sn, cs, kRoughNodes);
    gauss_pieces(c, sn, cs, kRoughNodes, s.hs, s.ks, s.nc, fs);
    for (int g = 0; g < s.nc; ++g) {
      double v = 0.0;
      for (int i = 0; i < kRoughNodes; ++i) v += ws[i] * fs[g * kRoughNodes + i];
      cor += s.sign[g] * v;
    }
  }
  const double v = base + cor * kInvTwoPi;
  // corners that cancel the products leave nothing to rank by
  if (!(v > 0)) return kNaN;
  return row.one_sided ? v : 2.0 * v;
}

}  // namespace quorvex

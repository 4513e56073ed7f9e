// Band-exit sums over the links of a chain: the arithmetic of probfun, with
// everything that does not change hoisted out of the threshold-by-link loop.
//
// Each sum must equal, bit for bit, the straightforward loop that adds
// probfun(crit[i], cor[j]) in increasing j. So every value that reaches a
// result is formed by the same operations on the same operands as in
// pnorm5/bvndfun/probfun; only where and how often it is formed changes:
//
// - Per link (once per call): the rule, the branch, arcsin(r), the sines of
//   the nodes and 1 - sn*sn (low branch); as, a, a/2, and per node xs, rs,
//   w*a/2, 1 - rs and 2*(1 + rs) (high branch).
// - Per threshold a: Phi(a) and Phi(-a), and everything that depends on the
//   limits only. The four limits (+-a, +-a) give h*k either a*a or (-a)*a,
//   (h*h + k*k)*0.5 is the same for all four, the product Phi(-h)*Phi(-k) is
//   a product of p1 = Phi(a) and p2 = Phi(-a), and in the high branch
//   (h - k)^2 is +0 or (2a)^2, each paired with one of the two values of h*k.
// - Per threshold and link: two quadratures instead of four. L(-a, a) and
//   L(a, -a) run through identical operations (only commutative operands
//   are swapped, and no NaN can meet another NaN there, see below), so
//   q3 = q2 bit for bit whenever rho is not NaN; with a NaN correlation they
//   differ (pnorm5(a) - pnorm5(-a) on one side, -0 on the other) and both
//   are formed. L(a, a) and L(-a, -a) share their quadrature (same h*k, same
//   (h - k)^2) and differ only in the univariate values added to it.
//
// For a finite threshold below 1e150 in magnitude no intermediate value is
// NaN (a*a and (2a)^2 stay finite, and every quantity that could overflow is
// only used under an exponent cut-off that its own size defeats), so the
// order of commutative operands cannot change a result. Other thresholds
// (NaN, infinite, huge) are rare and take probfun itself.
//
// The sum over links runs in increasing j on one thread per threshold; the
// thresholds are split over threads, so no result depends on the thread
// count. Within a chunk of thresholds the links are visited in blocks that
// stay in cache (a link's data is up to about 1 KB), each threshold carrying
// its running sum from block to block.
#include "fixed_band_sums.h"

#include <cmath>
#include <vector>

#include "genz_rules.h"
#include "normal.h"

namespace quorvex {

namespace {

constexpr double max_fast_threshold = 1e150;
// Under a millisecond of work per chunk: short enough to poll, and enough
// chunks to balance many threads at the summation-dominated shape.
constexpr std::ptrdiff_t evaluations_per_chunk = 4096;
// Setting up a link costs about 20 sines: a chain of a few thousand links is
// set up on the calling thread alone, without waking any other.
constexpr std::ptrdiff_t links_per_chunk = 4096;
// About 100 KB of link data, well inside a core's own cache.
constexpr std::ptrdiff_t links_per_block = 128;

enum class Kind { low_zero, low, high, degenerate, nan };

// What one link's correlation fixes. The node arrays hold the 2m integrand
// points in the order the quadrature adds them.
struct Link {
  Kind kind = Kind::nan;
  bool positive = false;  // r > 0, for the final combination
  int n = 0;
  double asr = 0, as = 0, a = 0;
  // low branch: sn, 1 - sn*sn, w; high branch: xs, rs, w*a2, 1 - rs, 2*(1 + rs)
  double u[20], v[20], w[20], y[20], z[20];
};

Link make_link(double r) {
  Link L;
  const double ar = std::fabs(r);
  const Rule rule = rule_for(ar);
  const double* x = rule.x;
  const double* w = rule.w;
  const int m = rule.pairs;
  if (std::isnan(r)) return L;
  L.positive = r > 0;
  if (ar < 0.925) {
    if (!(ar > 0)) {
      L.kind = Kind::low_zero;
      return L;
    }
    L.kind = Kind::low;
    L.asr = std::asin(r);
    L.n = 2 * m;
    for (int i = 0; i < m; ++i) {
      double sn = std::sin(((1.0 - x[i]) * L.asr) * 0.5);
      L.u[2 * i] = sn;
      L.v[2 * i] = 1.0 - sn * sn;
      L.w[2 * i] = w[i];
      sn = std::sin(((x[i] + 1.0) * L.asr) * 0.5);
      L.u[2 * i + 1] = sn;
      L.v[2 * i + 1] = 1.0 - sn * sn;
      L.w[2 * i + 1] = w[i];
    }
    return L;
  }
  if (!(ar < 1)) {
    L.kind = Kind::degenerate;
    return L;
  }
  L.kind = Kind::high;
  L.as = (1.0 - r) * (r + 1.0);
  L.a = std::sqrt(L.as);
  const double a2 = L.a * 0.5;
  L.n = 2 * m;
  int j = 0;
  for (int i = 0; i < m; ++i) {
    for (int s = -1; s <= 1; s += 2, ++j) {
      const double sx = s * x[i];
      const double xs = ((sx + 1.0) * a2) * ((sx + 1.0) * a2);
      const double rs = std::sqrt(1.0 - xs);
      L.u[j] = xs;
      L.v[j] = rs;
      L.w[j] = w[i] * a2;
      L.y[j] = 1.0 - rs;
      L.z[j] = 2.0 * (1.0 + rs);
    }
  }
  return L;
}

// What the high branch needs of one pair of limits: h*k and (h - k)^2 after
// the sign change, and the quantities formed from them alone.
struct Limits {
  double hk, bs, c, d, cd, g, minus_hk, es, b, t;
};

Limits make_limits(double hk, double bs) {
  Limits q;
  q.hk = hk;
  q.bs = bs;
  q.c = (4.0 - hk) * 0.125;
  q.d = (12.0 - hk) * 0.0625;
  q.cd = q.c * q.d;
  q.g = 1.0 - (q.d * bs) / 5.0;
  q.minus_hk = -hk;
  q.es = std::exp(-hk / 2.0) * std::sqrt(two_pi);
  q.b = std::sqrt(bs);
  q.t = 1.0 - q.c * bs * (1.0 - q.d * bs / 5.0) / 3.0;
  return q;
}

// The high-branch value of bvn before the final combination; phi_b is
// pnorm5(-b / a) for these limits and this link.
inline double high_integral(const Link& L, const Limits& q, double phi_b) {
  double bvn = 0.0;
  double e = -(q.bs / L.as + q.hk) * 0.5;
  if (e > -100) {
    bvn = (std::exp(e) * L.a) *
          ((1.0 - (((q.bs - L.as) * q.c) * q.g) / 3.0) + ((q.cd * L.as) * L.as) / 5.0);
  }
  if (q.hk > -100) bvn = bvn - q.es * phi_b * q.b * q.t;
  for (int j = 0; j < L.n; ++j) {
    const double xs = L.u[j];
    e = -(q.bs / xs + q.hk) * 0.5;
    if (e > -100) {
      bvn = bvn +
            (L.w[j] * std::exp(e)) * (std::exp((L.y[j] * q.minus_hk) / L.z[j]) / L.v[j] -
                                      ((q.c * xs) * (1.0 + q.d * xs) + 1.0));
    }
  }
  return -bvn / two_pi;
}

// One threshold's share of the work: everything that depends on a alone.
struct Threshold {
  double a, p1, p2, p2p2, p1p2, p1p1, hk_same, hk_cross, hs;
  bool cross_up;    // a > -a: the limits (-a, a) are ordered k > h
  bool cross_down;  // -a > a: the limits (a, -a) are ordered k > h
  Limits same;      // h = k after the sign change: h*k = a*a, (h - k)^2 = +0
  Limits cross;     // h = -k: h*k = (-a)*a, (h - k)^2 = (2a)^2
  double phi_same;  // pnorm5(-b / a) with b = +0, for every link
};

Threshold make_threshold(double a) {
  Threshold t;
  t.a = a;
  t.p1 = pnorm5(a);
  t.p2 = pnorm5(-a);
  t.p2p2 = t.p2 * t.p2;
  t.p1p2 = t.p1 * t.p2;
  t.p1p1 = t.p1 * t.p1;
  t.hk_same = a * a;
  t.hk_cross = (-a) * a;
  t.hs = (a * a + a * a) * 0.5;
  t.cross_up = a > -a;
  t.cross_down = -a > a;
  const double diff = (-a) - a;
  t.same = make_limits(t.hk_same, (a - a) * (a - a));
  t.cross = make_limits(t.hk_cross, diff * diff);
  // b = sqrt(+0) = +0 and a link's a is positive, so -b / a is -0 throughout.
  t.phi_same = pnorm5(-0.0);
  return t;
}

// probfun(t.a, r) for the link L of correlation r.
inline double band_exit_at(const Threshold& t, const Link& L) {
  double q1, q2, q3, q4;
  switch (L.kind) {
    case Kind::low_zero:
      q1 = t.p2p2 + 0.0;
      q2 = t.p1p2 + 0.0;
      q3 = q2;
      q4 = t.p1p1 + 0.0;
      break;
    case Kind::low: {
      double s_same = 0.0, s_cross = 0.0;
      for (int j = 0; j < L.n; ++j) {
        s_same = s_same + L.w[j] * std::exp((L.u[j] * t.hk_same - t.hs) / L.v[j]);
        s_cross = s_cross + L.w[j] * std::exp((L.u[j] * t.hk_cross - t.hs) / L.v[j]);
      }
      s_same = (s_same * L.asr) / four_pi;
      s_cross = (s_cross * L.asr) / four_pi;
      q1 = t.p2p2 + s_same;
      q2 = t.p1p2 + s_cross;
      q3 = q2;
      q4 = t.p1p1 + s_same;
      break;
    }
    case Kind::high:
    case Kind::degenerate: {
      // i14: the integral shared by L(a, a) and L(-a, -a); i23: that of
      // L(-a, a) = L(a, -a). A negative correlation negates k, which swaps
      // the limits each meets. |r| >= 1 forms no integral (both +0).
      double i14 = 0.0, i23 = 0.0;
      if (L.kind == Kind::high) {
        if (L.positive) {
          i14 = high_integral(L, t.same, t.phi_same);
          i23 = high_integral(L, t.cross, pnorm5(-t.cross.b / L.a));
        } else {
          i14 = high_integral(L, t.cross, pnorm5(-t.cross.b / L.a));
          i23 = high_integral(L, t.same, t.phi_same);
        }
      }
      if (L.positive) {
        q1 = t.p2 + i14;
        q4 = t.p1 + i14;
        q2 = (t.cross_up ? t.p2 : t.p1) + i23;
      } else {
        q1 = -i14;
        if (t.cross_down) q1 = (q1 + t.p2) - t.p1;
        q4 = -i14;
        if (t.cross_up) q4 = (q4 + t.p1) - t.p2;
        q2 = -i23;
      }
      q3 = q2;
      break;
    }
    case Kind::nan:
    default: {
      const double zero = -0.0;
      q1 = zero;
      q4 = zero;
      q2 = t.cross_up ? (zero + t.p1) - t.p2 : zero;
      q3 = t.cross_down ? (zero + t.p2) - t.p1 : zero;
      break;
    }
  }
  return (t.p1 - t.p2) - (((q1 - q2) - q3) + q4);
}

std::ptrdiff_t grain_for(std::ptrdiff_t per_item) {
  if (per_item < 1) per_item = 1;
  const std::ptrdiff_t g = evaluations_per_chunk / per_item;
  return g < 1 ? 1 : g;
}

}  // namespace

void band_exit_sums(const double* crit, std::ptrdiff_t ncrit, const double* cor,
                    std::ptrdiff_t ncor, double* out, int threads, Poll& poll) {
  std::vector<Link> links(static_cast<std::size_t>(ncor > 0 ? ncor : 0));
  parallel_for(ncor, threads, links_per_chunk, poll,
               [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                 for (std::ptrdiff_t j = begin; j < end; ++j)
                   links[j] = make_link(cor[j]);
               });
  parallel_for(ncrit, threads, grain_for(ncor), poll,
               [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                 // Links in blocks that stay in cache while every threshold
                 // of the chunk passes over them; each sum still runs in
                 // increasing link order.
                 std::vector<Threshold> ts;
                 std::vector<double> acc(static_cast<std::size_t>(end - begin), 0.0);
                 std::vector<std::ptrdiff_t> fast;
                 for (std::ptrdiff_t i = begin; i < end; ++i) {
                   const double a = crit[i];
                   if (std::fabs(a) < max_fast_threshold) {
                     ts.push_back(make_threshold(a));
                     fast.push_back(i - begin);
                   } else {
                     double s = 0.0;
                     for (std::ptrdiff_t j = 0; j < ncor; ++j) s = s + probfun(a, cor[j]);
                     acc[i - begin] = s;
                   }
                 }
                 for (std::ptrdiff_t j0 = 0; j0 < ncor; j0 += links_per_block) {
                   const std::ptrdiff_t j1 =
                       j0 + links_per_block < ncor ? j0 + links_per_block : ncor;
                   for (std::size_t f = 0; f < ts.size(); ++f) {
                     double s = acc[fast[f]];
                     for (std::ptrdiff_t j = j0; j < j1; ++j)
                       s = s + band_exit_at(ts[f], links[j]);
                     acc[fast[f]] = s;
                   }
                 }
                 for (std::ptrdiff_t i = begin; i < end; ++i) out[i] = acc[i - begin];
               });
}

void band_exit_sums_plain(const double* crit, std::ptrdiff_t ncrit, const double* cor,
                          std::ptrdiff_t ncor, double* out) {
  for (std::ptrdiff_t i = 0; i < ncrit; ++i) {
    double acc = 0.0;
    for (std::ptrdiff_t j = 0; j < ncor; ++j) acc = acc + probfun(crit[i], cor[j]);
    out[i] = acc;
  }
}

}  // namespace quorvex

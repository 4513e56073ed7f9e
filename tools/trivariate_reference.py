#!/usr/bin/env python3
"""High-precision values of the order-2 and order-3 exit terms.

Writes tests/testthat/fixtures/trivariate.csv and quadrivariate.csv: for each
threshold c and correlation matrix (variable j first), the term
P(Z_j in tail, every other Z_i in band) divided by phi(c), two-sided (tail
|z| >= c, band |z| < c) and one-sided (tail z >= c, band z < c), to 20
significant digits.

The formulation is the library's (an integral over z_j of the conditional
rectangle probability, each rectangle an integral of conditional interval
probabilities), but the arithmetic (20 digits), the quadrature (30-point
Gauss-Legendre panels for order 2, 20-point for order 3, ending where the
density has fallen by set factors, where a conditional mean meets a band
edge and at the corners where two meet theirs together), the conditioning
(by regression on the original components rather than a Cholesky factor),
the bivariate rectangle (never from orthants) and the tails (both
integrated, where the library uses their symmetry) are not. Degenerate
conditional laws (duplicates, singular matrices) take their exact limits.
Inputs are the double values the tests pass, read exactly. Order 2 agrees
with itself at 30 and 45 points a panel to about 1e-19.

Run: python3 tools/trivariate_reference.py [processes] [tri] [quad]
(order 2: about 6 minutes on 6 processes; order 3: about 15 minutes on 7)
"""
import csv
import os
import sys
from multiprocessing import Pool

import mpmath as mp

DPS = 20


NODES = 30
_rules = {}


def gl(f, pts):
    """Gauss-Legendre with NODES points on each panel between the sorted
    points pts (the callers put panel ends where the integrand turns)."""
    if NODES not in _rules:
        _rules[NODES] = mp.gauss_quadrature(NODES, "legendre")
    xs, ws = _rules[NODES]
    total = mp.mpf(0)
    for a, b in zip(pts[:-1], pts[1:]):
        if not a < b:
            continue
        h = (b - a) / 2
        m = (a + b) / 2
        total += h * mp.fsum(w * f(m + h * x) for x, w in zip(xs, ws))
    return total


def density_points(lo_x, hi_x, mean, s):
    out = []
    for k in ((0.5, 1.5, 3, 5, 8, 12) if NODES >= 30 else (1, 3, 6, 10)):
        for sg in (1, -1):
            p = mean + sg * k * s
            if lo_x < p < hi_x:
                out.append(p)
    return out


def phi(x):
    return mp.exp(-x * x / 2) / mp.sqrt(2 * mp.pi)


def Phi(x):
    if x == mp.inf:
        return mp.mpf(1)
    if x == -mp.inf:
        return mp.mpf(0)
    return mp.erfc(-x / mp.sqrt(2)) / 2


def rect2(m, cov, lo, hi):
    """P(lo < X < hi) for a bivariate normal with mean m, covariance cov."""
    s = [mp.sqrt(max(cov[i][i], 0)) for i in range(2)]
    if s[0] == 0 and s[1] == 0:
        return mp.mpf(all(lo[i] < m[i] < hi[i] for i in range(2)))
    if s[0] == 0 or s[1] == 0:
        i = 0 if s[0] == 0 else 1
        if not (lo[i] < m[i] < hi[i]):
            return mp.mpf(0)
        o = 1 - i
        return Phi((hi[o] - m[o]) / s[o]) - Phi((lo[o] - m[o]) / s[o])
    rho = cov[0][1] / (s[0] * s[1])
    rho = max(min(rho, mp.mpf(1)), mp.mpf(-1))
    st = lambda b, i: b if b in (mp.inf, -mp.inf) else (b - m[i]) / s[i]
    u0, l0, u1, l1 = st(hi[0], 0), st(lo[0], 0), st(hi[1], 1), st(lo[1], 1)
    if abs(rho) == 1:
        # the second is +-the first: one interval
        if rho < 0:
            l1, u1 = -u1, -l1
        return max(mp.mpf(0), Phi(min(u0, u1)) - Phi(max(l0, l1)))
    tau = mp.sqrt(1 - rho * rho)
    a0, b0 = max(l0, mp.mpf(-45)), min(u0, mp.mpf(45))
    if not a0 < b0:
        return mp.mpf(0)
    pts = set()
    if rho != 0:
        for e in (l1, u1):
            if e in (mp.inf, -mp.inf):
                continue
            for k in ((0, 1, 4, 16, 64) if tau < 0.5 * abs(rho) else (0,)):
                for sg in (1, -1):
                    p = e / rho + sg * k * tau / abs(rho)
                    if a0 < p < b0:
                        pts.add(p)
    f = lambda x: phi(x) * (Phi((u1 - rho * x) / tau) - Phi((l1 - rho * x) / tau))
    pts |= set(density_points(a0, b0, 0, 1))
    return gl(f, [a0] + sorted(pts) + [b0])


def condition(cov, k, x):
    """Mean and covariance of components k+1.. given component k = x, for a
    zero-mean law with covariance cov (first k components already removed)."""
    n = len(cov)
    v = cov[0][0]
    rest = list(range(1, n))
    if v == 0:
        return [mp.mpf(0)] * (n - 1), [[cov[i][j] for j in rest] for i in rest], 0
    b = [cov[i][0] / v for i in rest]
    c = [[cov[i][j] - cov[i][0] * cov[j][0] / v for j in rest] for i in rest]
    return [bi * x for bi in b], c, b


def breakpoints(lo_x, hi_x, scale, b, c, lo, hi, mean0):
    """Points where a later component's conditional mean meets a band edge,
    and corners where two meet theirs together, with a few widths around,
    inside (lo_x, hi_x)."""
    pts = set()
    for i, bi in enumerate(b):
        if bi == 0:
            continue
        width = mp.sqrt(max(c[i][i], 0)) / abs(bi)
        for e in (lo[i], hi[i]):
            if e in (mp.inf, -mp.inf):
                continue
            t = (e - mean0[i]) / bi
            for m in ((0, 1, 4, 16, 64) if width < 0.5 else (0,)):
                for sgn in (1, -1):
                    p = t + sgn * m * width
                    if lo_x < p < hi_x:
                        pts.add(p)
    # corners: component i2, nearly determined by x and component i1, meets
    # its edge where i1 meets its own
    for i1 in range(len(b)):
        if c[i1][i1] <= 0:
            continue
        for i2 in range(len(b)):
            if i2 == i1:
                continue
            g = c[i2][i1] / c[i1][i1]
            slope = b[i2] - g * b[i1]
            resid = max(c[i2][i2] - g * c[i2][i1], 0)
            if g == 0 or slope == 0:
                continue
            width = mp.sqrt(resid) / abs(slope)
            if not width < 0.5:
                continue
            for e1 in (lo[i1], hi[i1]):
                for e2 in (lo[i2], hi[i2]):
                    if mp.inf in (abs(e1), abs(e2)):
                        continue
                    t = (e2 - mean0[i2] - g * (e1 - mean0[i1])) / slope
                    for m in (0, 1, 4, 16, 64):
                        for sgn in (1, -1):
                            p = t + sgn * m * width
                            if lo_x < p < hi_x:
                                pts.add(p)
    return sorted(pts)


def box(cov, lo, hi, mean):
    """P(lo < X < hi) for X ~ N(mean, cov), dimension 2 or 3."""
    n = len(cov)
    if n == 2:
        return rect2(mean, cov, lo, hi)
    v = cov[0][0]
    s = mp.sqrt(max(v, 0))
    rest = list(range(1, n))
    if s == 0:
        if not (lo[0] < mean[0] < hi[0]):
            return mp.mpf(0)
        return box([[cov[i][j] for j in rest] for i in rest], lo[1:], hi[1:], mean[1:])
    b = [cov[i][0] / v for i in rest]
    cc = [[cov[i][j] - cov[i][0] * cov[j][0] / v for j in rest] for i in rest]
    a0 = max(lo[0], mean[0] - 40 * s)
    b0 = min(hi[0], mean[0] + 40 * s)
    if not a0 < b0:
        return mp.mpf(0)
    # hard limits from components determined by this one
    for i, bi in enumerate(b):
        if cc[i][i] <= mp.mpf(10) ** (-30) and bi != 0:
            # x with lo < mean_i + bi (x - mean0) < hi
            t0 = mean[0] + (lo[i + 1] - mean[i + 1]) / bi
            t1 = mean[0] + (hi[i + 1] - mean[i + 1]) / bi
            if bi < 0:
                t0, t1 = t1, t0
            a0 = max(a0, t0)
            b0 = min(b0, t1)
    if not a0 < b0:
        return mp.mpf(0)
    shifted = [mean[i + 1] - b[i] * mean[0] for i in range(n - 1)]
    pts = breakpoints(a0, b0, s, b, cc, lo[1:], hi[1:], shifted)
    pts = sorted(set(pts) | set(density_points(a0, b0, mean[0], s)))
    f = lambda x: (mp.exp(-(x - mean[0]) ** 2 / (2 * v)) / (s * mp.sqrt(2 * mp.pi))
                   * box(cc, lo[1:], hi[1:], [shifted[i] + b[i] * x for i in range(n - 1)]))
    return gl(f, [a0] + pts + [b0])


def tail_term(c, cor, one_sided, sign):
    """P(sign * Z_0 >= c, the rest in band) / phi(c)."""
    n = len(cor)
    cov = [[mp.mpf(cor[i][j]) for j in range(n)] for i in range(n)]
    cov = [[cov[i][j] * (sign if (i == 0) != (j == 0) else 1) for j in range(n)]
           for i in range(n)]
    lo = [(-mp.inf if one_sided else -c)] * (n - 1)
    hi = [c] * (n - 1)
    b = [cov[i][0] for i in range(1, n)]
    cc = [[cov[i][j] - cov[i][0] * cov[j][0] for j in range(1, n)] for i in range(1, n)]
    # components identical to z_0 up to sign
    lim_hi = mp.inf
    for i in range(n - 1):
        if cc[i][i] <= mp.mpf(10) ** (-30):
            if b[i] == 0:
                continue
            t0, t1 = lo[i] / b[i], hi[i] / b[i]
            if b[i] < 0:
                t0, t1 = t1, t0
            if t0 > c:
                return mp.mpf(0)
            lim_hi = min(lim_hi, t1)
    top = min(lim_hi, mp.sqrt(c * c + 200))
    if not c < top:
        return mp.mpf(0)
    pts = breakpoints(c, top, 1, b, cc, lo, hi, [mp.mpf(0)] * (n - 1))
    # where the density ratio exp(-(z^2 - c^2) / 2) has fallen by e^-e
    steps = [mp.sqrt(c * c + 2 * e) for e in (0.5, 2, 5, 10, 20, 35, 55, 80)]
    steps = [z for z in steps if c < z < top]
    pts = sorted(set(pts) | set(steps))
    f = lambda z: (mp.exp(-(z - c) * (z + c) / 2)
                   * box(cc, lo, hi, [bi * z for bi in b]))
    return gl(f, [c] + pts + [top])


def term(args):
    global NODES
    c, cor, one_sided, nodes = args
    NODES = nodes
    mp.mp.dps = DPS
    c = mp.mpf(c)
    v = tail_term(c, cor, one_sided, 1)
    if not one_sided:
        v += tail_term(c, cor, one_sided, -1)
    return mp.nstr(v, 20, min_fixed=0, max_fixed=0)


def trivariate_cases():
    triples = [
        (0.0, 0.0, 0.0), (0.5, 0.5, 0.25), (0.9, 0.8, 0.7), (-0.6, 0.3, 0.2),
        (-0.95, 0.9, -0.9), (0.999, 0.5, 0.5), (1 - 1e-10, 0.3, 0.3),
        (-0.9999999, 0.2, -0.2), (0.999999, 0.999998, 0.9999975),
        (0.5, 0.5, -0.5), (0.75, 0.75, 0.125), (0.75, 0.75, 1.0),
        (1.0, 0.5, 0.5), (0.5, -1.0, -0.5), (0.9, 0.9, 0.62 + 1e-9),
    ]
    out = []
    for c in (0.5, 2.0, 5.0, 10.0, 20.0, 37.0):
        for t in triples:
            for one in (False, True):
                out.append((c, t, one))
    return out


def quad_cases():
    # A few points only: three nested levels at 20 digits take minutes each.
    # Independent and duplicate components are checked in the tests through
    # their exact reductions to order 2.
    mats = {
        "ar1": [0.8, 0.8, 0.64, 0.64, 0.512, 0.8],
        "signed": [-0.6, 0.3, 0.2, 0.1, -0.4, 0.25],
        "near1": [0.9999, 0.5, 0.4, 0.5, 0.4, 0.3],
    }
    out = []
    for c in (2.0, 5.0):
        for name, v in mats.items():
            out.append((c, name, v, False))
    out.append((2.0, "ar1", mats["ar1"], True))
    return out


def quad_matrix(v):
    # v: r_ja, r_jb, r_jd, r_ab, r_ad, r_bd
    r = [[1, v[0], v[1], v[2]], [v[0], 1, v[3], v[4]], [v[1], v[3], 1, v[5]],
         [v[2], v[4], v[5], 1]]
    return r


def run(jobs, procs):
    # the longest first, so that the pool ends together
    order = sorted(range(len(jobs)), key=lambda i: -jobs[i][0] * len(jobs[i][1]))
    with Pool(procs) as pool:
        done = pool.map(term, [jobs[i] for i in order], chunksize=1)
    values = [None] * len(jobs)
    for i, v in zip(order, done):
        values[i] = v
    return values


def main():
    procs = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    which = sys.argv[2:] or ["tri", "quad"]
    here = os.path.dirname(os.path.abspath(__file__))
    fix = os.path.join(here, "..", "tests", "testthat", "fixtures")
    os.makedirs(fix, exist_ok=True)
    if "tri" in which:
        tri = trivariate_cases()
        values = run([(c, [[1, t[0], t[1]], [t[0], 1, t[2]], [t[1], t[2], 1]], one, 30)
                      for c, t, one in tri], procs)
        with open(os.path.join(fix, "trivariate.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["c", "r_ja", "r_jb", "r_ab", "one_sided", "scaled"])
            for (c, t, one), val in zip(tri, values):
                w.writerow([repr(c), repr(t[0]), repr(t[1]), repr(t[2]), int(one), val])
    if "quad" in which:
        qua = quad_cases()
        values = run([(c, quad_matrix(v), one, 20) for c, _, v, one in qua], procs)
        with open(os.path.join(fix, "quadrivariate.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["case", "c", "r_ja", "r_jb", "r_jd", "r_ab", "r_ad", "r_bd",
                        "one_sided", "scaled"])
            for (c, name, v, one), val in zip(qua, values):
                w.writerow([name, repr(c)] + [repr(x) for x in v] + [int(one), val])


if __name__ == "__main__":
    main()

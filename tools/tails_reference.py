#!/usr/bin/env python3
"""High-precision values of the normal tail and the band-exit probabilities.

Writes tests/testthat/fixtures/tails.csv with columns c, r, Q, B, E and
Qs, Bs, Es:
  Q = P(Z >= c),
  B = P(|Z1| < c, |Z2| >= c)   (two-sided band exit, correlation r),
  E = P(Z1 < c, Z2 >= c)       (one-sided band exit, signed r),
and the same times exp(c^2 / 2), the form the kernel sums in, which stays a
normal double where the probabilities themselves underflow.

The probabilities come from the conditional form, an integral over the
exiting statistic of the chance that the other stays inside,
  E = int_c^inf phi(z) Phi((c - r z)/s) dz,  s = sqrt((1 - r)(1 + r)),
evaluated at 60 digits with the steps of the conditional chance as break
points, and checked against Owen's T form (the kernel's representation) to
22 digits before anything is written. Every r is the double written in
the file, taken exactly. Run: python3 tools/tails_reference.py [processes]
"""
import multiprocessing
import os
import sys

import mpmath as mp

mp.mp.dps = 60


def Phi(u):
    return mp.erfc(-u / mp.sqrt(2)) / 2


def Q(c):
    return mp.erfc(c / mp.sqrt(2)) / 2


def breaks(c, r, s):
    # where the factor exp(-c t - t^2/2) and the step of the conditional
    # chance (centred where r z = c, width s / |r|) change
    pts = [mp.mpf(0)]
    scale = 1 / max(c, mp.mpf(1))
    for k in (1, 4, 16, 64):
        pts.append(k * scale)
    if r != 0:
        for centre in (c * (1 - abs(r)) / abs(r), c * (1 + abs(r)) / abs(r)):
            w = s / abs(r)
            for k in (-8, -2, 0, 2, 8, 32):
                t = centre + k * w
                if t > 0:
                    pts.append(t)
    pts = sorted(set(pts))
    return pts + [mp.inf]


def conditional(c, r, inside):
    s = mp.sqrt((1 - r) * (1 + r))
    phic = mp.exp(-c * c / 2) / mp.sqrt(2 * mp.pi)

    def f(t):
        z = c + t
        return mp.exp(-c * t - t * t / 2) * inside(z, s)

    return phic * mp.quad(f, breaks(c, r, s), maxdegree=10)


def E(c, r):
    if r == 1:
        return mp.mpf(0)
    if r == -1:
        return Q(c)
    return conditional(c, r, lambda z, s: Phi((c - r * z) / s))


def B(c, r):
    r = abs(r)
    if r == 1 or c == 0:
        return mp.mpf(0)
    return 2 * conditional(c, r, lambda z, s: Phi((c - r * z) / s) - Phi((-c - r * z) / s))


def owen_t_form(c, r):
    """E and B by Owen's T function, a second representation for the check."""
    def t2(h, a):
        return mp.exp(-h * h / 2) / mp.pi * mp.quad(
            lambda x: mp.exp(-h * h * x * x / 2) / (1 + x * x), [0, min(a, 1 / max(h, 1)), a])
    rho = abs(r)
    if rho == 1:
        return (mp.mpf(0), mp.mpf(0) if r > 0 else Q(c))
    a = mp.sqrt((1 - rho) / (1 + rho))
    near = t2(c, a)
    far = t2(c / a, a) - Q(c / a) * (1 - 2 * Q(c))
    return (2 * (near - far), near if r >= 0 else Q(c) - far)


def rows_for(c):
    cm = mp.mpf(c)
    q = Q(cm)
    scale = mp.exp(cm * cm / 2)
    lines = []
    for r in RS:
        rm = mp.mpf(r)
        v = [q, B(cm, rm), E(cm, rm)]
        if cm > 0:
            for got, other in zip(v[1:], owen_t_form(cm, rm)):
                if abs(got - other) > mp.mpf(10) ** -22 * abs(got):
                    raise SystemExit("the two forms disagree at c = %r, r = %r: %s vs %s"
                                     % (c, r, mp.nstr(got, 25), mp.nstr(other, 25)))
        v = v + [x * scale for x in v]
        lines.append(",".join([repr(c), repr(r)] + [mp.nstr(x, 17, min_fixed=1, max_fixed=0)
                                                   for x in v]))
    return lines


ONE = 1.0 - 1e-12
RS = [0.0, 0.1, 0.5, 0.9, 0.99, 0.9999, ONE, 1.0]
RS = RS + [-r for r in RS if r != 0]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = os.path.join(root, "tests", "testthat", "fixtures", "tails.csv")
    cs = sorted(set([0.001, 0.1, 0.25] + [k * 0.5 for k in range(0, 76)] + [38.0, 39.0, 40.0]))
    jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    with multiprocessing.Pool(jobs) as pool:
        blocks = pool.map(rows_for, cs, chunksize=1)
    with open(out, "w") as fh:
        fh.write("c,r,Q,B,E,Qs,Bs,Es\n")
        for block in blocks:
            fh.write("".join(line + "\n" for line in block))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""High-precision values of the vector special functions of the order-2 term.

Writes tests/testthat/fixtures/special.csv with columns fn, x, value:
  exp          exp(x) for -708 <= x <= 0,
  tail_scaled  R(x) = Q(x) exp(x^2 / 2) for 0 <= x <= 1e6, Q the normal
               upper tail (the pieces' ends, x = 50 where the series takes
               over, and far beyond),
  tail         Q(x) for 0 <= x <= 37.5,
  sin, cos     for |x| <= pi/2 (near pi/2 too, where cos is small),
at 30 digits, each x the double written in the file, taken exactly.
Run from the package root: python3 tools/special_reference.py
"""
import math
import random

import mpmath as mp

mp.mp.dps = 40
OUT = "tests/testthat/fixtures/special.csv"


def R(x):
    x = mp.mpf(x)
    return mp.erfc(x / mp.sqrt(2)) / 2 * mp.exp(x * x / 2)


rng = random.Random(19)
rows = []
xs = [0.0, -1e-300, -1e-17, -1e-8, -0.25, -0.3465735902799727, -0.34657359027997264, -1.0,
      -math.log(2), -10.5, -100.0, -700.0, -707.9999]
xs += [-10 ** rng.uniform(-6, math.log10(708)) for _ in range(60)]
rows += [("exp", x, mp.exp(mp.mpf(x))) for x in xs]

y0 = 4.0 / 54.0
ends = [4.0 / (y0 + (1 - y0) * k / 16) - 4.0 for k in range(17)]
xs = [0.0, 1e-300, 1e-9, 0.5, 1.0, 2.0, 5.0, 49.999999, 50.0, 50.000001, 60.0, 100.0, 1e3, 1e6]
xs += [e for e in ends if e >= 0] + [e * (1 + 1e-12) for e in ends if e > 0]
xs += [10 ** rng.uniform(-3, 2.2) for _ in range(80)]
rows += [("tail_scaled", x, R(x)) for x in xs]

xs = [0.0, 1e-9, 1.0, 3.0, 8.0, 20.0, 30.0, 37.0, 37.5]
xs += [rng.uniform(0, 37.5) for _ in range(60)]
rows += [("tail", x, mp.erfc(mp.mpf(x) / mp.sqrt(2)) / 2) for x in xs]

half_pi = math.pi / 2
xs = [0.0, 1e-300, 1e-8, 0.5, -0.5, 1.0, half_pi, -half_pi, half_pi * (1 - 1e-12),
      half_pi - 1e-3, math.asin(0.999999), -math.asin(0.999999)]
xs += [rng.uniform(-half_pi, half_pi) for _ in range(40)]
rows += [("sin", x, mp.sin(mp.mpf(x))) for x in xs]
rows += [("cos", x, mp.cos(mp.mpf(x))) for x in xs]

with open(OUT, "w") as f:
    f.write("fn,x,value\n")
    for fn, x, v in rows:
        f.write("%s,%r,%s\n" % (fn, float(x), mp.nstr(v, 30)))

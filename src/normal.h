// The normal probability routines: plain functions of doubles, exported
// unmangled so that other native code can call them by name. No R in here.
#pragma once

#include "exported.h"

extern "C" {

// Standard normal distribution function (Abramowitz and Stegun 26.2.17).
QUORVEX_EXPORT double pnorm5(double z);

// P(X > h, Y > k) for a standard bivariate normal pair with correlation r
// (Genz's BVND method).
QUORVEX_EXPORT double bvndfun(double h, double k, double r);

// P(|Z1| < a, |Z2| >= a) for a standard bivariate normal pair with
// correlation rho.
QUORVEX_EXPORT double probfun(double a, double rho);
}

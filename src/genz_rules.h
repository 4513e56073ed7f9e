// What bvndfun and the fast band-exit sums must agree on to give the same
// bits: the quadrature rule a correlation gets, and the constants of Genz's
// method. Both include this instead of keeping a copy each.
#pragma once

#include "gauss_legendre.h"

namespace quorvex {

constexpr double four_pi = 12.566370614359172;
constexpr double two_pi = 6.283185307179586;

// A rule as stored: its negative nodes, nearest -1 first, and their weights.
struct Rule {
  const double* x;
  const double* w;
  int pairs;
};

// The rule for |r|: 6 points below 0.3, 12 below 0.75, 20 from there on.
// A NaN fails both comparisons and gets the 20-point rule.
inline Rule rule_for(double ar) {
  if (ar < 0.3) return {gl6_x, gl6_w, gl6_pairs};
  if (ar < 0.75) return {gl12_x, gl12_w, gl12_pairs};
  return {gl20_x, gl20_w, gl20_pairs};
}

}  // namespace quorvex

// The second-order exit term by a fixed rule, for the rows where it can vouch
// for its accuracy; the adaptive nested quadrature (terms_trivariate.h) takes the
// others. Plain doubles only: no R in here.
#pragma once

namespace quorvex {

// What a row's three correlations fix for every threshold: formed once per
// row and shared by every threshold the row is summed at.
struct Exit2Row {
  bool usable = false;  // false: leave the term to the adaptive rule
  bool one_sided = false;
  // a and b are one statistic (two-sided: or one the other's negative): the
  // term is the first-order term of j and a, exactly
  bool duplicate = false;
  double ra = 0, rb = 0;  // r(j, a), r(j, b); two-sided with the signs folded in
  double sa = 1, sb = 1;  // sqrt(1 - r^2): a's and b's deviations given j
  double rho = 0;         // the correlation of a and b given j
  double theta = 0;       // asin(rho)
};

Exit2Row exit2_row(double r_ja, double r_jb, double r_ab, bool one_sided);

// P(Z_j in tail, Z_a and Z_b in band) / phi(c), the quantity box_tail_scaled()
// gives for n = 3, or NaN where the rule's error estimate does not reach a
// relative 1e-11 (or cancellation could cost more than that).
double exit2_fixed_scaled(const Exit2Row& row, double c);

// The same two integrals by a 6-point Gauss rule on each of the fixed
// rule's first panels, with no halving and no error estimate: NaN where the
// fixed rule is not usable. For ranking terms, not for summing them.
double exit2_rough_scaled(const Exit2Row& row, double c);

}  // namespace quorvex

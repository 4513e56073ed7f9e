// Normal tails and band-exit probabilities with relative accuracy far into
// the tails. Plain doubles only: no R in here.
//
// Every probability at a threshold c >= 0 is carried scaled by exp(c^2 / 2),
// the factor all terms of a bound at c share: scaled values stay normal
// doubles where the probabilities themselves underflow, so a sum of terms
// and its logarithm are accurate at any threshold. The unscaled value is the
// scaled one times gauss_factor(c).
#pragma once

namespace quorvex {
namespace tails {

// Q(c) exp(c^2 / 2) for c >= 0, Q(c) = P(Z >= c); +Inf gives 0.
double upper_tail_scaled(double c);

// exp(-c^2 / 2), with c^2 split so that its rounding does not reach the
// result; underflows to 0 from about c = 38.6.
double gauss_factor(double c);

// Q(c) for c >= 0: upper_tail_scaled(c) * gauss_factor(c).
double upper_tail(double c);

// What a threshold fixes for every link: formed once per threshold.
struct Threshold {
  double c = 0;
  double half_sq = 0;     // c^2 / 2
  double tail = 0;        // Q(c) exp(c^2 / 2)
  double inside = 0;      // 1 - 2 Q(c) = P(|Z| < c)
  bool wide = false;      // c exceeds the cut-off: the one-sided integral over
                          // the far side of the band is below any rounding
  double flat = 0;        // the near-side integral where it no longer depends
                          // on the link (c a beyond the cut-off)
  double gauss[20] = {};  // exp(-c^2 xi_j^2 / 2) at the rule's nodes
};

// What a link's correlation r fixes for every threshold.
struct Link {
  bool degenerate = false;  // |r| >= 1: the pair is one statistic (or its negative)
  bool negative = false;    // r < 0
  double a = 0;             // sqrt((1 - |r|) / (1 + |r|))
  double a_sq = 0;
  double inv_a = 0;
  double kappa = 0;         // 2 |r| / (1 - |r|)
  double one_minus_a_sq = 0;  // 2 |r| / (1 + |r|)
  double weight[20] = {};   // a w_j / (1 + a^2 xi_j^2)
};

Threshold make_threshold(double c);
Link make_link(double r);

// P(|Z1| < c, |Z2| >= c) exp(c^2 / 2) for a standard normal pair with the
// link's correlation (its sign does not matter).
double band_exit_scaled(const Threshold& t, const Link& L);

// P(Z1 < c, Z2 >= c) exp(c^2 / 2), with the link's signed correlation.
double one_sided_exit_scaled(const Threshold& t, const Link& L);

}  // namespace tails
}  // namespace quorvex

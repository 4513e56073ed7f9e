// The bound on the family-wise error summed over a neighbour table: one term
// per statistic, by the number q of its earlier neighbours. Plain doubles
// only: no R in here.
#pragma once

#include <cstddef>
#include <functional>

#include "parallel.h"
#include "table_neighbours.h"

namespace quorvex {

enum class Sides { two, one };

// For each threshold crit[i] >= 0, the bound divided by exp(-crit[i]^2 / 2):
//   scaled[i] = sum over rows of term(q, row, crit[i]) * exp(crit[i]^2 / 2),
// with term q = 0 the tail P(|Z| >= c) (one-sided P(Z >= c)), q = 1 the
// band exit P(|Z_s| < c, |Z_j| >= c) (one-sided P(Z_s < c, Z_j >= c) with
// the signed r), and q >= 2 P(|Z_j| >= c, |Z_s| < c for every neighbour s)
// (one-sided Z_j >= c, Z_s < c) from terms_exit2.h and terms_trivariate.h; a row
// whose correlations are not a correlation matrix takes the term of its
// first neighbours that are (at worst the band exit of the first).
//
// The table is cut into `segments` consecutive segments of segment_rows[g]
// rows (none given: one segment of every row); segment_scaled[g * ncrit + i]
// (when not null) receives segment g's sum, and scaled[i] the segments' sums
// added in segment order. Within a segment the rows are summed in table
// order within fixed blocks of `sum_block_rows` rows from the segment's
// start, and the block sums in block order, so a result is the same bits for
// every thread count. Segments that do not add up to the table throw
// std::invalid_argument before any work.
//
// With rough, the rows of two neighbours take the rough rule's values
// (terms_exit2.h) where it has them: not a bound, but on a genome's tables
// within a relative 6e-8 of it (5.5e-8 at p = 10^6 at its threshold; 2.3e-3
// at worst for one term) at half the cost, for the solver's first step
// toward the threshold.
void exit_term_sums(const NeighbourTable& table, Sides sides, const double* crit,
                    std::ptrdiff_t ncrit, const std::ptrdiff_t* segment_rows,
                    std::ptrdiff_t segments, double* scaled, double* segment_scaled,
                    int threads, Poll& poll, bool rough = false);

constexpr std::ptrdiff_t sum_block_rows = 1024;

// The term of a row with two neighbours a and b at threshold c, scaled as
// the sums carry it: the value exit_term_sums() adds for that row.
double exit2_term_scaled(double r_ja, double r_jb, double r_ab, double c, Sides sides);

// The threshold a statistic's second neighbour is chosen at (see
// table_tree.h): which candidate gives the smallest term hardly depends on
// the threshold (in bench/neighbours.R, choosing at 3.5, 4.5 or 6 moves the
// solved threshold by less than 1e-4).
constexpr double second_choice_threshold = 4.5;

// The score an order-2 table chooses a second neighbour by
// (TreeOptions::second_score): the term at second_choice_threshold, or with
// rough = true the rough rule's value of it (terms_exit2.h), NaN for a
// duplicated neighbour and outside the fixed rule's domain (where the
// adaptive rule gives every term). The rough value is within a relative 5e-3 of the term at
// that threshold: measured over random rows of the fixed rule's domain
// (deviations given j from 1e-3 to 1, |rho| up to 1 - 1e-6, both sides) at
// most 9.2e-4 where the fixed rule gives the term and 2.3e-3 where it
// declines on its estimate and the adaptive rule gives it, and at most
// 3.2e-7 over the candidates of a simulated genome.
std::function<double(double, double, double, bool)> second_neighbour_score(Sides sides);

// bound[i] = scaled[i] * exp(-c^2 / 2) (0 where that underflows) and
// log_bound[i] = log(scaled[i]) - c^2 / 2, which stays finite there.
void bounds_from_scaled(const double* crit, const double* scaled, std::ptrdiff_t ncrit,
                        double* bound, double* log_bound);

}  // namespace quorvex

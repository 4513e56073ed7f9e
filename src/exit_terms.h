// The bound on the family-wise error summed over a neighbour table: one term
// per statistic, by the number q of its earlier neighbours. Plain doubles
// only: no R in here.
#pragma once

#include <cstddef>

#include "parallel.h"

namespace quorvex {

enum class Sides { two, one };

// A neighbour table as the kernels read it. Row i (0-based, in the order the
// tree adds the statistics) has q[i] present neighbours, 0 <= q[i] <= order;
// its correlations are r[i + rows * k] for column k of the R table:
// first r(j, s_1), ..., r(j, s_order), then r(s_a, s_b) for a < b in the
// order (1,2), (1,3), (2,3). Columns beyond what q[i] uses are not read.
struct NeighbourTable {
  std::ptrdiff_t rows = 0;
  int order = 1;
  const int* q = nullptr;
  const double* r = nullptr;
};

// Highest q the kernels have terms for. A row with more neighbours would
// take the term of its first max_term_order neighbours (the most
// correlated): leaving a neighbour out of the event "the others stay inside"
// only enlarges the term, so the bound stays valid, only less tight.
constexpr int max_term_order = 3;

// For each threshold crit[i] >= 0, the bound divided by exp(-crit[i]^2 / 2):
//   scaled[i] = sum over rows of term(q, row, crit[i]) * exp(crit[i]^2 / 2),
// with term q = 0 the tail P(|Z| >= c) (one-sided P(Z >= c)), q = 1 the
// band exit P(|Z_s| < c, |Z_j| >= c) (one-sided P(Z_s < c, Z_j >= c) with
// the signed r), and q = 2, 3 P(|Z_j| >= c, |Z_s| < c for every neighbour s)
// (one-sided Z_j >= c, Z_s < c) from terms_exit2.h and trivariate.h; a row
// whose correlations are not a correlation matrix takes the term of its
// first neighbours that are (at worst the band exit of the first).
//
// The table is cut into `segments` consecutive segments of segment_rows[g]
// rows (none given: one segment of every row); segment_scaled[g * ncrit + i]
// (when not null) receives segment g's sum, and scaled[i] the segments' sums
// added in segment order. Within a segment the rows are summed in table
// order within fixed blocks of `sum_block_rows` rows from the segment's
// start, and the block sums in block order, so a result is the same bits for
// every thread count. A q outside 0..order, or segments that do not add up
// to the table, throw std::invalid_argument before any work.
void exit_term_sums(const NeighbourTable& table, Sides sides, const double* crit,
                    std::ptrdiff_t ncrit, const std::ptrdiff_t* segment_rows,
                    std::ptrdiff_t segments, double* scaled, double* segment_scaled,
                    int threads, Poll& poll);

constexpr std::ptrdiff_t sum_block_rows = 1024;

// bound[i] = scaled[i] * exp(-c^2 / 2) (0 where that underflows) and
// log_bound[i] = log(scaled[i]) - c^2 / 2, which stays finite there.
void bounds_from_scaled(const double* crit, const double* scaled, std::ptrdiff_t ncrit,
                        double* bound, double* log_bound);

}  // namespace quorvex

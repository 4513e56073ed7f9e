// The bound from a neighbour table: for each threshold, the sum over the
// table's rows of each statistic's exit term given its present earlier
// neighbours. Plain doubles only: no R in here.
#pragma once

#include <cstddef>

#include "parallel.h"
#include "table_neighbours.h"

namespace quorvex {

// The straightforward sum, the reference for terms_exit.h: only the entries
// of present neighbours are read. out[t] is
// (((+0 + term_0(crit[t])) + term_1(crit[t])) + ...) in row order, so the
// bits never depend on `threads`; a row's term is computed by one thread.
// Terms: q = 0 P(|Z| >= c) (one-sided P(Z >= c)); q >= 1 the exit term of
// terms_trivariate.h's box_tail. A neighbour that duplicates
// j (|r| = 1) makes the term 0, the exact value; one that duplicates another
// neighbour leaves the lower-order term.
void table_bound(const double* crit, std::ptrdiff_t ncrit, const NeighbourTable& table,
                 bool one_sided, double* out, int threads, Poll& poll);

}  // namespace quorvex

// The greedy strongest-link chain through an absolute correlation matrix.
// Plain doubles only: no R in here. Failures are Rcpp::index_out_of_bounds,
// raised where the straightforward walk over the matrix would make its first
// access outside a vector.
#pragma once

#include <cstdint>

#include "fixed_cormat.h"
#include "parallel.h"

namespace quorvex {

// Where a chain writes what it found: linkcor[t] is the correlation of link
// t. from/to, when not null, receive the 0-based view row the link leaves and
// the column it reaches (for the first link, the split global maximum).
struct ChainOut {
  double* linkcor;
  std::int64_t links;  // elements of linkcor
  std::int32_t* from = nullptr;
  std::int32_t* to = nullptr;
};

// The chain as the markers define it, on A (length `length`) read as a k x k
// view stored row by row: the removed marker is written into A, every access
// is checked. Serves any k, also k != p, and is the reference for the fast
// chain below.
void chain_reference(double* A, std::int64_t length, std::int64_t k, const ChainOut& out);

// The same chain for k = p on a symmetric matrix left unchanged, full or
// packed (see fixed_cormat.h). Instead of writing markers it remembers which rows
// have left the chain's ends and which pairs were removed, and it keeps for
// every row its strongest candidates in order, so that an extension step
// rarely reads a whole row. Its links agree bit for bit with chain_reference
// on the full matrix as long as every entry is non-negative or NaN, which an
// absolute correlation matrix always is: an entry of -10.0 or below would be
// a candidate here but indistinguishable from a marker there. The failures of
// k = p (p = 1, and no link above the marker) are raised as there.
void chain_fast(const double* A, std::int64_t p, Storage storage, const ChainOut& out,
                int threads, Poll& poll);

}  // namespace quorvex

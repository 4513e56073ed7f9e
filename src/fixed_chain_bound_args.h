// The arguments of file5d5320db(x, n, k, crit), shared by that entry and by
// its straightforward twin in the benchmark, so that both convert and refuse
// exactly alike.
#pragma once

#include <climits>
#include <stdexcept>

#include "frame.h"

namespace quorvex {

struct ChainBoundArgs {
  NumericMatrix x;
  int n;
  int k;
  NumericVector crit;
  R_xlen_t p;  // rows of x
  R_xlen_t N;  // columns of x
};

// Converts x, n, k and crit in this order, each conversion finished before
// the next begins (a braced list is evaluated left to right), then reads p
// and N. An NA k would ask for 2^31 - 1 link correlations, and a k above
// the row count can never mark the view's diagonal: both are refused here,
// before anything is allocated, so that a mistyped k = 2e9 fails at once.
inline ChainBoundArgs chain_bound_args(Call& call, SEXP x, SEXP n, SEXP k, SEXP crit) {
  ChainBoundArgs args{NumericMatrix(call, x),
                      as_int(call, n),
                      as_int(call, k),
                      NumericVector(call, crit),
                      0,
                      0};
  args.p = args.x.nrow();
  args.N = args.x.ncol();
  if (args.k == INT_MIN)
    throw std::invalid_argument("k is NA: the chain needs a count of rows");
  if (args.k > args.p) throw Rcpp::index_out_of_bounds();
  return args;
}

}  // namespace quorvex

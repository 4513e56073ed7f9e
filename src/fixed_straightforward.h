// The chain bound's first stage written the straightforward way, over the
// frame's views: both triangles, the two roots taken afresh for every term,
// x read with a stride, and every access to ss and A checked against R's
// length of the vector. It is the baseline that the fast kernel is timed
// against and the order whose bits the tests hold every fast path to; no
// entry a user calls runs it.
#pragma once

#include "frame.h"

namespace quorvex {

// ss holds the row mean squares; A has p * p elements, zero-filled.
void straightforward_abs_correlation(const NumericMatrix& x, int n, NumericVector& ss,
                                     NumericVector& A);

}  // namespace quorvex

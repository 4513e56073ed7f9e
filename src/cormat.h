// Row mean squares and the absolute uncentred correlation matrix of the rows
// of a column-major matrix. Plain doubles only: no R in here.
#pragma once

#include <cstddef>

namespace quorvex {

// ss[i] = sum over m, in increasing m, of (x(i,m) * x(i,m)) / n, each term
// divided by n on its own. x is p x N, column-major; ss has p elements and
// must arrive zero-filled.
void row_mean_squares(const double* x, std::ptrdiff_t p, std::ptrdiff_t N, double n,
                      double* ss);

}  // namespace quorvex

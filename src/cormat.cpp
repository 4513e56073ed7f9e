// Row mean squares.
//
// R stores x column by column, so the loop runs over the columns outside and
// the rows inside: the inner loop reads contiguous memory and vectorizes,
// while each ss[i] still receives its terms one by one in increasing m, the
// order that fixes its rounding.
#include "cormat.h"

namespace quorvex {

void row_mean_squares(const double* x, std::ptrdiff_t p, std::ptrdiff_t N, double n,
                      double* ss) {
  for (std::ptrdiff_t m = 0; m < N; ++m) {
    const double* col = x + p * m;
    for (std::ptrdiff_t i = 0; i < p; ++i) {
      double t = col[i] * col[i];
      t = t / n;
      ss[i] = ss[i] + t;
    }
  }
}

}  // namespace quorvex

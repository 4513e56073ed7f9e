// The scan every source without its own knowledge of its rows' magnitudes
// runs after reading: one pass for the largest magnitude and finiteness (no
// branch in the loop, so it vectorises), one multiply only when the row is
// not already in [0.5, 1).
#include "row_source.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quorvex {

int scale_exponent(double big) {
  int e = 0;
  std::frexp(big, &e);
  return e;
}

void scale_by_exponent(double* v, std::ptrdiff_t n, int e) {
  e = -e;
  while (e != 0) {
    const int step = std::max(-1000, std::min(1000, e));
    const double f = std::ldexp(1.0, step);
    for (std::ptrdiff_t m = 0; m < n; ++m) v[m] *= f;
    e -= step;
  }
}

void RowSource::read_scaled(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                            std::ptrdiff_t stride, unsigned char* zero) const {
  read(begin, end, out, stride);
  const std::ptrdiff_t n = cols();
  constexpr double top = std::numeric_limits<double>::max();
  for (std::ptrdiff_t r = begin; r < end; ++r) {
    double* row = out + (r - begin) * stride;
    double big = 0.0;
    bool finite = true;
    for (std::ptrdiff_t m = 0; m < n; ++m) {
      const double a = std::fabs(row[m]);
      finite &= a <= top;
      big = a > big ? a : big;
    }
    if (!finite) {
      throw std::runtime_error("row " + std::to_string(r + 1) +
                               " of the source has a value that is not finite");
    }
    zero[r - begin] = big == 0.0;
    if (big != 0.0) scale_by_exponent(row, n, scale_exponent(big));
  }
}

}  // namespace quorvex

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

// Supplies the power-of-two scaling and bit-plane packing for row sources, along with the defaults
// they may override. The default read_scaled() reads the rows, then rejects non-finite values and
// sets zero rows aside before taking an exponent. Packing works on one row of raw values at a
// time, whereas the default read_planes() just throws, so a source that offers planes must
// override it.
int scale_exponent(double big) {
  int e = 0;
  // frexp gives 6.0 as 0.75 * 2^3, so e is 3; exactly 1.0 becomes 0.5 * 2^1, which keeps the range
  // open at 1.
  std::frexp(big, &e);
  return e;
}

void scale_by_exponent(double* v, std::ptrdiff_t n, int e) {
  e = -e;
  while (e != 0) {
    // The smallest subnormal has e = -1073, and 2^1073 is no double, so the row is multiplied by
    // 2^1000 and then by 2^73.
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
      // A NaN fails this comparison just as an infinity does, so one test catches both.
      finite &= a <= top;
      big = a > big ? a : big;
    }
    if (!finite) {
      throw std::runtime_error("row " + std::to_string(r + 1) +
                               " of the source has a value that is not finite");
    }
    // A zero row has no exponent to scale by; a row without columns also counts as zero.
    zero[r - begin] = big == 0.0;
    if (big != 0.0) scale_by_exponent(row, n, scale_exponent(big));
  }
}

void planes_from_values(const double* v, std::ptrdiff_t cols, std::uint64_t* planes,
                        std::ptrdiff_t row) {
  const std::ptrdiff_t words = plane_words(cols);
  std::uint64_t* het = planes + kHetPlane * words;
  std::uint64_t* hom = planes + kHomPlane * words;
  std::uint64_t* carrier = planes + kCarrierPlane * words;
  std::uint64_t* missing = planes + kMissingPlane * words;
  for (std::ptrdiff_t k = 0; k < words; ++k) {
    std::uint64_t h = 0, t = 0, m = 0;
    // For 70 columns a plane has 8 words: word 1 takes columns 64 to 69, and words 2 to 7 run no
    // columns but are still stored as zero, so planes needs no clearing beforehand.
    const std::ptrdiff_t from = k * 64;
    const std::ptrdiff_t to = std::min<std::ptrdiff_t>(cols, from + 64);
    for (std::ptrdiff_t c = from; c < to; ++c) {
      const double x = v[c];
      const std::uint64_t bit = std::uint64_t(1) << (c - from);
      if (x == 0.0) continue;
      if (x == 1.0) {
        h |= bit;
      } else if (x == 2.0) {
        t |= bit;
      } else if (x != x) {
        m |= bit;
      } else {
        throw std::runtime_error("row " + std::to_string(row + 1) + " of a source of hard calls " +
                                 "has the value " + std::to_string(x) + " in column " +
                                 std::to_string(c + 1) + ", not 0, 1, 2 or missing");
      }
    }
    // A missing call sets only its own plane, which tells it from a 0, whose bit is clear in all
    // four.
    het[k] = h, hom[k] = t, carrier[k] = h | t, missing[k] = m;
  }
}

void RowSource::read_planes(std::ptrdiff_t, std::ptrdiff_t, std::uint64_t*) const {
  throw std::logic_error("this source's rows are not hard calls");
}

}  // namespace quorvex

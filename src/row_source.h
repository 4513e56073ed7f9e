// Rows of a variables-by-observations source, handed to the window kernel and
// the simulations a block at a time, so that no source has to be held whole
// as doubles. A matrix, a PLINK .bed file or anything else that can produce
// rows implements this. No R in here.
#pragma once

#include <cstddef>

namespace quorvex {

// The power-of-two exponent e that brings the largest magnitude `big` (> 0)
// into [0.5, 1) when a row is multiplied by 2^-e.
int scale_exponent(double big);

// Multiplies v[0..n) by 2^-e in at most two exact steps, since 2^-e itself
// may not be a double when e is beyond the exponent range.
void scale_by_exponent(double* v, std::ptrdiff_t n, int e);

class RowSource {
 public:
  virtual ~RowSource() = default;
  // Number of variables (rows) and of observations (columns).
  virtual std::ptrdiff_t rows() const = 0;
  virtual std::ptrdiff_t cols() const = 0;
  // Writes rows [begin, end) into out, row r starting at out + (r - begin) *
  // stride with its cols() values contiguous. A genotype source gives each
  // missing value as the row's mean of the observed ones, and centred rows
  // when it was opened for centring. Safe to call from several threads at
  // once for disjoint or overlapping ranges; throws on a read failure.
  virtual void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                    std::ptrdiff_t stride) const = 0;
  // The rows read() gives, each multiplied by 2^-scale_exponent(largest
  // magnitude), and zero[r - begin] = 1 for a row with no value other than
  // zero (left as read). Throws, naming the row, on a value that is not
  // finite. A source that knows its rows' magnitudes before decoding them
  // scales while it decodes; the values are the same bits either way.
  virtual void read_scaled(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                           std::ptrdiff_t stride, unsigned char* zero) const;
};

}  // namespace quorvex

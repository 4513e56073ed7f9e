// Rows of a variables-by-observations source, handed to the window kernel and
// the simulations a block at a time, so that no source has to be held whole
// as doubles. A matrix, a PLINK .bed file or anything else that can produce
// rows implements this. No R in here.
#pragma once

#include <cstddef>

namespace quorvex {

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
};

}  // namespace quorvex

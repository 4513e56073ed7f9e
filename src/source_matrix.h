// Rows of an R double matrix (variables in rows, observations in columns, as
// R stores it: column-major) handed out through RowSource, and any source
// seen through a list of its rows. No R in here: the matrix arrives as a
// pointer that the caller keeps alive for as long as the source is used.
//
// A missing value (NaN, which is what R's NA is) becomes the mean of the
// row's observed values. When opened for centring, every value has the mean
// subtracted; a row whose observed values are all equal gets that value as
// its mean exactly, so it centres to exact zeros whatever the rounding of the
// sum, and the window kernel recognises it as a row with no variation. A row
// with no observed value reads as zeros. Opened raw, it hands the values out
// as they are, missing as NaN, for a layer that imputes them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "row_source.h"

namespace quorvex {

// The mean of a row's observed (non-NaN) values, summed in increasing column
// and divided once by their count; a row whose observed values are all equal
// gets that value exactly and is marked constant. 0 when nothing is observed.
struct ObservedMean {
  double mean = 0.0;
  std::ptrdiff_t seen = 0;
  bool constant = true;
};
ObservedMean observed_mean(const double* v, std::ptrdiff_t n);

class MatrixSource final : public RowSource {
 public:
  MatrixSource(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, bool center,
               bool raw = false);
  std::ptrdiff_t rows() const override { return rows_; }
  std::ptrdiff_t cols() const override { return cols_; }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override;

 private:
  const double* x_;
  std::ptrdiff_t rows_;
  std::ptrdiff_t cols_;
  bool center_;
  bool raw_;
};

// What the argument checks need to know of a column-major p x N matrix, from
// one pass over it: the first non-finite value in R's (column-major) order,
// how many there are, and per row its mean square (sum over increasing
// columns of x * x / n, in doubles), whether it has a value other than zero,
// and whether all its values equal the first. The result does not depend on
// the thread count.
struct MatrixScan {
  std::int64_t first_bad = -1;  // 0-based linear index; -1 when all finite
  std::int64_t bad = 0;
  std::vector<double> mean_square;
  std::vector<unsigned char> nonzero;
  std::vector<unsigned char> constant;
};

MatrixScan scan_matrix(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double n,
                       int threads);

// The rows rows[0], rows[1], ... of another source, in that order. Runs of
// consecutive rows are read from the base in one call.
class RowSubset final : public RowSource {
 public:
  RowSubset(const RowSource& base, std::vector<std::int64_t> rows);
  std::ptrdiff_t rows() const override { return static_cast<std::ptrdiff_t>(rows_.size()); }
  std::ptrdiff_t cols() const override { return base_.cols(); }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override;

 private:
  const RowSource& base_;
  std::vector<std::int64_t> rows_;
};

}  // namespace quorvex

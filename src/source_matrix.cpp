// The matrix is column-major, so a row is read with stride rows(): for the
// blocks the window kernel asks for (hundreds of rows) the columns of the
// block stay in cache while it is transposed into the row-contiguous buffer.
// The mean of a row is summed in increasing column, so its bits depend on the
// row alone.
#include "source_matrix.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "parallel.h"

namespace quorvex {

ObservedMean observed_mean(const double* v, std::ptrdiff_t n) {
  ObservedMean out;
  double sum = 0.0;
  double first = 0.0;
  for (std::ptrdiff_t m = 0; m < n; ++m) {
    const double x = v[m];
    if (x != x) continue;  // NaN, R's NA among them
    if (out.seen == 0) {
      first = x;
    } else if (x != first) {
      out.constant = false;
    }
    sum += x;
    ++out.seen;
  }
  if (out.seen > 0) out.mean = out.constant ? first : sum / static_cast<double>(out.seen);
  return out;
}

MatrixSource::MatrixSource(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols,
                           bool center, bool raw)
    : x_(x), rows_(rows), cols_(cols), center_(center && !raw), raw_(raw) {}

void MatrixSource::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                        std::ptrdiff_t stride) const {
  if (begin < 0 || end > rows_ || begin > end) throw std::out_of_range("rows out of range");
  const std::ptrdiff_t p = rows_;
  // Eight columns at a time: the eight column pieces of the block stay in
  // cache while each row receives a whole cache line of its values.
  constexpr std::ptrdiff_t kCols = 8;
  std::ptrdiff_t m0 = 0;
  for (; m0 + kCols <= cols_; m0 += kCols) {
    const double* col = x_ + p * m0;
    for (std::ptrdiff_t r = begin; r < end; ++r) {
      double* to = out + (r - begin) * stride + m0;
      for (std::ptrdiff_t k = 0; k < kCols; ++k) to[k] = col[r + p * k];
    }
  }
  for (std::ptrdiff_t m = m0; m < cols_; ++m) {
    const double* col = x_ + p * m;
    for (std::ptrdiff_t r = begin; r < end; ++r) out[(r - begin) * stride + m] = col[r];
  }
  if (raw_) return;
  for (std::ptrdiff_t r = begin; r < end; ++r) {
    double* row = out + (r - begin) * stride;
    const ObservedMean observed = observed_mean(row, cols_);
    const double mean = observed.mean;
    const bool constant = observed.constant;
    const double fill = center_ ? 0.0 : mean;
    for (std::ptrdiff_t m = 0; m < cols_; ++m) {
      if (row[m] != row[m]) {
        row[m] = fill;
      } else if (center_) {
        row[m] = constant ? 0.0 : row[m] - mean;
      }
    }
  }
}

// Blocks of rows: each column's piece of a block is contiguous, and a block's
// running sums stay in the first-level cache while the columns pass.
MatrixScan scan_matrix(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double n,
                       int threads) {
  MatrixScan out;
  out.mean_square.assign(static_cast<std::size_t>(rows), 0.0);
  out.nonzero.assign(static_cast<std::size_t>(rows), 0);
  out.constant.assign(static_cast<std::size_t>(rows), 1);
  constexpr std::ptrdiff_t kRows = 512;
  const std::ptrdiff_t blocks = (rows + kRows - 1) / kRows;
  std::vector<std::int64_t> first(static_cast<std::size_t>(blocks), -1);
  std::vector<std::int64_t> count(static_cast<std::size_t>(blocks), 0);
  NoPoll poll;
  parallel_for(blocks, threads, 1, poll, [&](std::ptrdiff_t b0, std::ptrdiff_t b1) {
    for (std::ptrdiff_t b = b0; b < b1; ++b) {
      const std::ptrdiff_t r0 = b * kRows;
      const std::ptrdiff_t r1 = std::min(rows, r0 + kRows);
      double* ms = out.mean_square.data() + r0;
      unsigned char* nz = out.nonzero.data() + r0;
      unsigned char* same = out.constant.data() + r0;
      for (std::ptrdiff_t m = 0; m < cols; ++m) {
        const double* col = x + m * rows;
        for (std::ptrdiff_t r = r0; r < r1; ++r) {
          const double v = col[r];
          if (!std::isfinite(v)) {
            if (first[b] < 0 || m * rows + r < first[b]) first[b] = m * rows + r;
            ++count[b];
          }
          ms[r - r0] += v * v / n;
          nz[r - r0] |= v != 0;
          same[r - r0] &= v == x[r];
        }
      }
    }
  });
  for (std::ptrdiff_t b = 0; b < blocks; ++b) {
    out.bad += count[b];
    if (first[b] >= 0 && (out.first_bad < 0 || first[b] < out.first_bad)) out.first_bad = first[b];
  }
  return out;
}

RowSubset::RowSubset(const RowSource& base, std::vector<std::int64_t> rows)
    : base_(base), rows_(std::move(rows)) {
  for (std::int64_t r : rows_) {
    if (r < 0 || r >= base_.rows()) throw std::out_of_range("row outside the source");
  }
}

void RowSubset::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                     std::ptrdiff_t stride) const {
  if (begin < 0 || end > rows() || begin > end) throw std::out_of_range("rows out of range");
  std::ptrdiff_t r = begin;
  while (r < end) {
    std::ptrdiff_t run = r + 1;
    while (run < end && rows_[run] == rows_[run - 1] + 1) ++run;
    base_.read(rows_[r], rows_[r] + (run - r), out + (r - begin) * stride, stride);
    r = run;
  }
}

}  // namespace quorvex

// Raw genotype rows (counts or dosages, NaN for missing) as the rows the
// window kernel and the simulations read: a missing value takes the row's
// mean of its observed values, and when centred every value has the mean
// subtracted. The mean is the sum of the observed values (in four fixed
// lanes of columns, joined in a fixed order) divided once by their count, so
// a row of hard calls, whose sums are exact, gets the bits the .bed path
// gives it ((2 n2 + n1) / n); a row whose
// observed values are all equal takes that value as its mean exactly, so it
// centres to exact zeros and the kernel recognises it as having no
// variation. A row with nothing observed reads as zeros. Every read holds
// whole rows, so each row's mean is taken from the values just read: no
// pass over the file before the first read, and no decoding twice. No R in
// here.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "parallel.h"
#include "row_source.h"

namespace quorvex {

class ImputedRows final : public RowSource {
 public:
  explicit ImputedRows(std::unique_ptr<RowSource> raw, bool center);

  std::ptrdiff_t rows() const override { return raw_->rows(); }
  std::ptrdiff_t cols() const override { return raw_->cols(); }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override;
  // Centred hard calls: the raw reader's values packed as they are.
  bool offers_planes() const override { return center_ && raw_->hard_calls(); }
  void read_planes(std::ptrdiff_t begin, std::ptrdiff_t end, std::uint64_t* out) const override;

  bool centered() const { return center_; }
  const RowSource& raw() const { return *raw_; }

 private:
  std::unique_ptr<RowSource> raw_;
  bool center_;
};

// Every row of source read in blocks of 16 on up to `threads` threads, each
// reusing its buffer, as the window kernel reads them; the row sums, so that
// a benchmark can time the stream and check what it read.
std::vector<double> stream_row_sums(const RowSource& source, int threads, Poll& poll);

// Rows read in blocks of at most about `bytes` of doubles, at least one row.
std::ptrdiff_t rows_per_block(std::ptrdiff_t cols, std::ptrdiff_t bytes);

}  // namespace quorvex

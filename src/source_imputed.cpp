// The means are found block by block on the threads, each block owning its
// rows' entries, so they do not depend on the thread count.
#include "source_imputed.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvex {

namespace {

constexpr std::ptrdiff_t kBlockBytes = std::ptrdiff_t(8) << 20;

double row_mean(const double* v, std::ptrdiff_t n) {
  double sum = 0;
  std::ptrdiff_t observed = 0;
  double first = 0;
  bool constant = true;
  for (std::ptrdiff_t j = 0; j < n; ++j) {
    if (std::isnan(v[j])) continue;
    if (observed == 0) first = v[j];
    constant = constant && v[j] == first;
    sum += v[j];
    ++observed;
  }
  if (observed == 0) return 0.0;
  return constant ? first : sum / static_cast<double>(observed);
}

}  // namespace

std::ptrdiff_t rows_per_block(std::ptrdiff_t cols, std::ptrdiff_t bytes) {
  return std::max<std::ptrdiff_t>(1, bytes / (8 * std::max<std::ptrdiff_t>(1, cols)));
}

ImputedRows::ImputedRows(std::unique_ptr<RowSource> raw, bool center, int threads, Poll& poll)
    : raw_(std::move(raw)), center_(center) {
  const std::ptrdiff_t p = raw_->rows();
  const std::ptrdiff_t n = raw_->cols();
  means_.resize(static_cast<std::size_t>(p));
  const std::ptrdiff_t block = rows_per_block(n, kBlockBytes);
  parallel_for(p, threads, block, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    std::vector<double> buffer(static_cast<std::size_t>((end - begin) * n));
    raw_->read(begin, end, buffer.data(), n);
    for (std::ptrdiff_t r = begin; r < end; ++r) {
      means_[r] = row_mean(buffer.data() + (r - begin) * n, n);
    }
  });
}

void ImputedRows::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                       std::ptrdiff_t stride) const {
  raw_->read(begin, end, out, stride);
  const std::ptrdiff_t n = raw_->cols();
  for (std::ptrdiff_t r = begin; r < end; ++r) {
    double* v = out + (r - begin) * stride;
    const double mean = means_[r];
    const double shift = center_ ? mean : 0.0;
    for (std::ptrdiff_t j = 0; j < n; ++j) v[j] = (std::isnan(v[j]) ? mean : v[j]) - shift;
  }
}

std::vector<double> stream_row_sums(const RowSource& source, int threads, Poll& poll) {
  const std::ptrdiff_t p = source.rows();
  const std::ptrdiff_t n = source.cols();
  std::vector<double> sums(static_cast<std::size_t>(p));
  const std::ptrdiff_t block = 16;
  parallel_for(p, threads, block, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    thread_local std::vector<double> rows;
    rows.resize(static_cast<std::size_t>(block * n));
    source.read(begin, end, rows.data(), n);
    for (std::ptrdiff_t r = begin; r < end; ++r) {
      // eight running sums, so that the check costs little next to the read
      const double* v = rows.data() + (r - begin) * n;
      double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      std::ptrdiff_t j = 0;
      for (; j + 8 <= n; j += 8) {
        for (int k = 0; k < 8; ++k) acc[k] += v[j + k];
      }
      for (; j < n; ++j) acc[0] += v[j];
      double total = 0;
      for (double a : acc) total += a;
      sums[r] = total;
    }
  });
  return sums;
}

}  // namespace quorvex

// The mean, the count and the test for a constant row are one pass over the
// row; the fill is a second while it is still in cache.
#include "source_imputed.h"

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cmath>
#include <utility>
#include <vector>

namespace quorvex {

namespace {

// R builds at -O2, where GCC vectorizes only loops that need no remainder;
// the fill is half the layer's cost, so it asks for more.
#if defined(__GNUC__) && !defined(__clang__)
#define QUORVEX_VECTORIZE __attribute__((optimize("O3")))
#else
#define QUORVEX_VECTORIZE
#endif

// Four lanes, column j in lane j mod 4, joined in a fixed order: the result
// depends on the row alone (and for counts, whose sums are exact, it is the
// one-accumulator sum). A missing value adds 0, counts nothing, and stands
// in for the first observed value in the test for a constant row, so every
// step is a select and the lanes map onto two SSE2 registers.
double row_mean(const double* v, std::ptrdiff_t n) {
  std::ptrdiff_t first = 0;
  while (first < n && v[first] != v[first]) ++first;
  if (first == n) return 0.0;
  const double ref = v[first];
  double sum[4] = {0, 0, 0, 0}, count[4] = {0, 0, 0, 0};
  double low[4] = {ref, ref, ref, ref}, high[4] = {ref, ref, ref, ref};
  std::ptrdiff_t j = 0;
#ifdef __SSE2__
  __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
  __m128d c01 = _mm_setzero_pd(), c23 = _mm_setzero_pd();
  __m128d l01 = _mm_set1_pd(ref), l23 = l01, h01 = l01, h23 = l01;
  const __m128d one = _mm_set1_pd(1.0), r = _mm_set1_pd(ref);
  for (; j + 4 <= n; j += 4) {
    const __m128d x01 = _mm_loadu_pd(v + j), x23 = _mm_loadu_pd(v + j + 2);
    const __m128d m01 = _mm_cmpord_pd(x01, x01), m23 = _mm_cmpord_pd(x23, x23);
    s01 = _mm_add_pd(s01, _mm_and_pd(m01, x01));
    s23 = _mm_add_pd(s23, _mm_and_pd(m23, x23));
    c01 = _mm_add_pd(c01, _mm_and_pd(m01, one));
    c23 = _mm_add_pd(c23, _mm_and_pd(m23, one));
    const __m128d y01 = _mm_or_pd(_mm_and_pd(m01, x01), _mm_andnot_pd(m01, r));
    const __m128d y23 = _mm_or_pd(_mm_and_pd(m23, x23), _mm_andnot_pd(m23, r));
    l01 = _mm_min_pd(l01, y01);
    l23 = _mm_min_pd(l23, y23);
    h01 = _mm_max_pd(h01, y01);
    h23 = _mm_max_pd(h23, y23);
  }
  _mm_storeu_pd(sum, s01);
  _mm_storeu_pd(sum + 2, s23);
  _mm_storeu_pd(count, c01);
  _mm_storeu_pd(count + 2, c23);
  _mm_storeu_pd(low, l01);
  _mm_storeu_pd(low + 2, l23);
  _mm_storeu_pd(high, h01);
  _mm_storeu_pd(high + 2, h23);
#else
  for (; j + 4 <= n; j += 4) {
    for (int k = 0; k < 4; ++k) {
      const double x = v[j + k];
      const bool seen = x == x;
      sum[k] += seen ? x : 0.0;
      count[k] += seen ? 1.0 : 0.0;
      const double y = seen ? x : ref;
      low[k] = y < low[k] ? y : low[k];
      high[k] = y > high[k] ? y : high[k];
    }
  }
#endif
  for (; j < n; ++j) {
    const double x = v[j];
    if (x != x) continue;
    sum[0] += x;
    count[0] += 1.0;
    low[0] = std::min(low[0], x);
    high[0] = std::max(high[0], x);
  }
  const double lo = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
  const double hi = std::max(std::max(high[0], high[1]), std::max(high[2], high[3]));
  if (lo == hi) return lo;
  return ((sum[0] + sum[1]) + (sum[2] + sum[3])) / ((count[0] + count[1]) + (count[2] + count[3]));
}

QUORVEX_VECTORIZE void fill_row(double* v, std::ptrdiff_t n, double mean, double shift) {
  for (std::ptrdiff_t j = 0; j < n; ++j) v[j] = (v[j] == v[j] ? v[j] : mean) - shift;
}

}  // namespace

std::ptrdiff_t rows_per_block(std::ptrdiff_t cols, std::ptrdiff_t bytes) {
  return std::max<std::ptrdiff_t>(1, bytes / (8 * std::max<std::ptrdiff_t>(1, cols)));
}

ImputedRows::ImputedRows(std::unique_ptr<RowSource> raw, bool center)
    : raw_(std::move(raw)), center_(center) {}

void ImputedRows::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                       std::ptrdiff_t stride) const {
  raw_->read(begin, end, out, stride);
  const std::ptrdiff_t n = raw_->cols();
  for (std::ptrdiff_t r = begin; r < end; ++r) {
    double* v = out + (r - begin) * stride;
    const double mean = row_mean(v, n);
    fill_row(v, n, mean, center_ ? mean : 0.0);
  }
}

void ImputedRows::read_planes(std::ptrdiff_t begin, std::ptrdiff_t end,
                              std::uint64_t* out) const {
  if (!offers_planes()) RowSource::read_planes(begin, end, out);
  if (raw_->read_call_planes(begin, end, out)) return;
  const std::ptrdiff_t n = raw_->cols();
  const std::ptrdiff_t stride = 4 * plane_words(n);
  thread_local std::vector<double> values;
  values.resize(static_cast<std::size_t>(n));
  for (std::ptrdiff_t r = begin; r < end; ++r) {
    raw_->read(r, r + 1, values.data(), n);
    planes_from_values(values.data(), n, out + (r - begin) * stride, r);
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

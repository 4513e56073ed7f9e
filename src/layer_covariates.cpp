// A row takes ceil(k / 4) passes of dot products, four columns of Q against
// the row at once with eight independent accumulators, and one pass that
// removes all k projections from each element while it is in a register and
// sums the squares of the result: Q (N k doubles, shared by all threads) is
// streamed from the second-level cache twice per row, the row itself
// ceil(k / 4) + 2 times. Rows with
// missing observations dropped are gathered from the reader a few at a time
// into a private buffer, so the layer never holds a second copy of a block.
#include "layer_covariates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "fixed_cormat.h"
#include "lanes.h"

namespace quorvex {

namespace {

// Rows gathered at once when observations are dropped.
constexpr std::ptrdiff_t kGather = 16;
// Projections of a row held on the stack; more covariates use the heap.
constexpr std::ptrdiff_t kMaxStackCovariates = 64;

double dot_portable(const double* a, const double* b, std::ptrdiff_t n) {
  double l[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::ptrdiff_t m = 0;
  for (; m + kLanes <= n; m += kLanes) {
    for (int k = 0; k < kLanes; ++k) l[k] = std::fma(a[m + k], b[m + k], l[k]);
  }
  for (int k = 0; m + k < n; ++k) l[k] = std::fma(a[m + k], b[m + k], l[k]);
  return reduce_lanes(l);
}

// What one pass over a raw row tells: the sum and count of its observed
// values (8 lanes each, element m in lane m mod 8, added in the lanes' fixed
// order) and their smallest and largest.
struct RowStats {
  double sum = 0.0;
  double count = 0.0;
  double low = 0.0;
  double high = 0.0;
};

void finish_stats(const double* sum, const double* count, const double* low,
                  const double* high, RowStats& out) {
  out.sum = reduce_lanes(sum);
  out.count = reduce_lanes(count);
  out.low = *std::min_element(low, low + kLanes);
  out.high = *std::max_element(high, high + kLanes);
}

// The scalar step both builds take for element m: a missing value adds +0.0
// to the sum and the count and leaves the extremes alone.
inline void stats_step(double x, int j, double* sum, double* count, double* low,
                       double* high) {
  const bool seen = x == x;
  sum[j] = sum[j] + (seen ? x : 0.0);
  count[j] = count[j] + (seen ? 1.0 : 0.0);
  low[j] = seen && x < low[j] ? x : low[j];
  high[j] = seen && x > high[j] ? x : high[j];
}

RowStats row_stats_portable(const double* v, std::ptrdiff_t n) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double sum[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0}, count[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  double low[kLanes], high[kLanes];
  std::fill(low, low + kLanes, inf);
  std::fill(high, high + kLanes, -inf);
  for (std::ptrdiff_t m = 0; m < n; ++m) {
    stats_step(v[m], static_cast<int>(m % kLanes), sum, count, low, high);
  }
  RowStats out;
  finish_stats(sum, count, low, high, out);
  return out;
}

// v_m = (missing ? 0 : v_m - mean) * sqrt(w_m); returns the sum of squares in
// 8 fixed lanes.
double centre_portable(double* v, std::ptrdiff_t n, double mean, const double* sw) {
  double l[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::ptrdiff_t m = 0; m < n; ++m) {
    double x = v[m] == v[m] ? v[m] - mean : 0.0;
    if (sw) x = x * sw[m];
    v[m] = x;
    l[m % kLanes] = std::fma(x, x, l[m % kLanes]);
  }
  return reduce_lanes(l);
}

#ifdef QUORVEX_FMA_BUILD
__attribute__((target("avx2,fma"))) RowStats row_stats_avx2(const double* v, std::ptrdiff_t n) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  __m256d s0 = zero, s1 = zero, c0 = zero, c1 = zero;
  __m256d lo0 = _mm256_set1_pd(inf), lo1 = lo0, hi0 = _mm256_set1_pd(-inf), hi1 = hi0;
  std::ptrdiff_t m = 0;
  for (; m + kLanes <= n; m += kLanes) {
    const __m256d x0 = _mm256_loadu_pd(v + m), x1 = _mm256_loadu_pd(v + m + 4);
    const __m256d k0 = _mm256_cmp_pd(x0, x0, _CMP_ORD_Q), k1 = _mm256_cmp_pd(x1, x1, _CMP_ORD_Q);
    s0 = _mm256_add_pd(s0, _mm256_and_pd(k0, x0));
    s1 = _mm256_add_pd(s1, _mm256_and_pd(k1, x1));
    c0 = _mm256_add_pd(c0, _mm256_and_pd(k0, one));
    c1 = _mm256_add_pd(c1, _mm256_and_pd(k1, one));
    lo0 = _mm256_blendv_pd(lo0, _mm256_min_pd(x0, lo0), k0);
    lo1 = _mm256_blendv_pd(lo1, _mm256_min_pd(x1, lo1), k1);
    hi0 = _mm256_blendv_pd(hi0, _mm256_max_pd(x0, hi0), k0);
    hi1 = _mm256_blendv_pd(hi1, _mm256_max_pd(x1, hi1), k1);
  }
  alignas(32) double sum[kLanes], count[kLanes], low[kLanes], high[kLanes];
  _mm256_store_pd(sum, s0), _mm256_store_pd(sum + 4, s1);
  _mm256_store_pd(count, c0), _mm256_store_pd(count + 4, c1);
  _mm256_store_pd(low, lo0), _mm256_store_pd(low + 4, lo1);
  _mm256_store_pd(high, hi0), _mm256_store_pd(high + 4, hi1);
  for (int j = 0; m + j < n; ++j) stats_step(v[m + j], j, sum, count, low, high);
  RowStats out;
  finish_stats(sum, count, low, high, out);
  return out;
}

__attribute__((target("avx2,fma"))) double centre_avx2(double* v, std::ptrdiff_t n,
                                                         double mean, const double* sw) {
  const __m256d mu = _mm256_set1_pd(mean);
  __m256d l0 = _mm256_setzero_pd(), l1 = _mm256_setzero_pd();
  std::ptrdiff_t m = 0;
  for (; m + kLanes <= n; m += kLanes) {
    __m256d x0 = _mm256_loadu_pd(v + m), x1 = _mm256_loadu_pd(v + m + 4);
    x0 = _mm256_and_pd(_mm256_cmp_pd(x0, x0, _CMP_ORD_Q), _mm256_sub_pd(x0, mu));
    x1 = _mm256_and_pd(_mm256_cmp_pd(x1, x1, _CMP_ORD_Q), _mm256_sub_pd(x1, mu));
    if (sw) {
      x0 = _mm256_mul_pd(x0, _mm256_loadu_pd(sw + m));
      x1 = _mm256_mul_pd(x1, _mm256_loadu_pd(sw + m + 4));
    }
    _mm256_storeu_pd(v + m, x0);
    _mm256_storeu_pd(v + m + 4, x1);
    l0 = _mm256_fmadd_pd(x0, x0, l0);
    l1 = _mm256_fmadd_pd(x1, x1, l1);
  }
  alignas(32) double l[kLanes];
  _mm256_store_pd(l, l0);
  _mm256_store_pd(l + 4, l1);
  for (int j = 0; m + j < n; ++j) {
    double x = v[m + j] == v[m + j] ? v[m + j] - mean : 0.0;
    if (sw) x = x * sw[m + j];
    v[m + j] = x;
    l[j] = std::fma(x, x, l[j]);
  }
  return reduce_lanes(l);
}
#endif

// d_c = q_c . v for four columns at once: v is read once for all four, and
// the eight accumulators are independent. Each column's lanes see exactly
// the operations dot_portable() gives it alone.
void dots4_portable(const double* const* q, const double* v, std::ptrdiff_t n, double* d) {
  for (int c = 0; c < 4; ++c) d[c] = dot_portable(q[c], v, n);
}

// v_m = fma(-d_{k-1}, q_{k-1,m}, ... fma(-d_0, q_{0,m}, v_m)), every element
// once; returns the sum of squares of the result, in 8 fixed lanes, and sets
// big to its largest magnitude.
double subtract_all_portable(const double* basis, std::ptrdiff_t k, const double* d,
                             std::ptrdiff_t n, double* v, double& big) {
  double l[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  big = 0.0;
  for (std::ptrdiff_t m = 0; m < n; ++m) {
    double x = v[m];
    for (std::ptrdiff_t c = 0; c < k; ++c) x = std::fma(-d[c], basis[c * n + m], x);
    v[m] = x;
    l[m % kLanes] = std::fma(x, x, l[m % kLanes]);
    big = std::max(big, std::fabs(x));
  }
  return reduce_lanes(l);
}

#ifdef QUORVEX_FMA_BUILD
__attribute__((target("avx2,fma"))) void dots4_avx2(const double* const* q, const double* v,
                                                      std::ptrdiff_t n, double* d) {
  const double* q0 = q[0];
  const double* q1 = q[1];
  const double* q2 = q[2];
  const double* q3 = q[3];
  __m256d lo0 = _mm256_setzero_pd(), hi0 = _mm256_setzero_pd();
  __m256d lo1 = _mm256_setzero_pd(), hi1 = _mm256_setzero_pd();
  __m256d lo2 = _mm256_setzero_pd(), hi2 = _mm256_setzero_pd();
  __m256d lo3 = _mm256_setzero_pd(), hi3 = _mm256_setzero_pd();
  std::ptrdiff_t m = 0;
  for (; m + kLanes <= n; m += kLanes) {
    const __m256d vlo = _mm256_loadu_pd(v + m);
    const __m256d vhi = _mm256_loadu_pd(v + m + 4);
    lo0 = _mm256_fmadd_pd(_mm256_loadu_pd(q0 + m), vlo, lo0);
    hi0 = _mm256_fmadd_pd(_mm256_loadu_pd(q0 + m + 4), vhi, hi0);
    lo1 = _mm256_fmadd_pd(_mm256_loadu_pd(q1 + m), vlo, lo1);
    hi1 = _mm256_fmadd_pd(_mm256_loadu_pd(q1 + m + 4), vhi, hi1);
    lo2 = _mm256_fmadd_pd(_mm256_loadu_pd(q2 + m), vlo, lo2);
    hi2 = _mm256_fmadd_pd(_mm256_loadu_pd(q2 + m + 4), vhi, hi2);
    lo3 = _mm256_fmadd_pd(_mm256_loadu_pd(q3 + m), vlo, lo3);
    hi3 = _mm256_fmadd_pd(_mm256_loadu_pd(q3 + m + 4), vhi, hi3);
  }
  alignas(32) double l[4][kLanes];
  _mm256_store_pd(l[0], lo0), _mm256_store_pd(l[0] + 4, hi0);
  _mm256_store_pd(l[1], lo1), _mm256_store_pd(l[1] + 4, hi1);
  _mm256_store_pd(l[2], lo2), _mm256_store_pd(l[2] + 4, hi2);
  _mm256_store_pd(l[3], lo3), _mm256_store_pd(l[3] + 4, hi3);
  for (int c = 0; c < 4; ++c) {
    for (int j = 0; m + j < n; ++j) l[c][j] = std::fma(q[c][m + j], v[m + j], l[c][j]);
    d[c] = reduce_lanes(l[c]);
  }
}

__attribute__((target("avx2,fma"))) double subtract_all_avx2(const double* basis,
                                                              std::ptrdiff_t k, const double* d,
                                                              std::ptrdiff_t n, double* v,
                                                              double& big) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d slo = _mm256_setzero_pd(), shi = _mm256_setzero_pd();
  __m256d blo = _mm256_setzero_pd(), bhi = _mm256_setzero_pd();
  std::ptrdiff_t m = 0;
  for (; m + kLanes <= n; m += kLanes) {
    __m256d lo = _mm256_loadu_pd(v + m);
    __m256d hi = _mm256_loadu_pd(v + m + 4);
    for (std::ptrdiff_t c = 0; c < k; ++c) {
      const __m256d nd = _mm256_set1_pd(-d[c]);
      const double* q = basis + c * n + m;
      lo = _mm256_fmadd_pd(nd, _mm256_loadu_pd(q), lo);
      hi = _mm256_fmadd_pd(nd, _mm256_loadu_pd(q + 4), hi);
    }
    _mm256_storeu_pd(v + m, lo);
    _mm256_storeu_pd(v + m + 4, hi);
    slo = _mm256_fmadd_pd(lo, lo, slo);
    shi = _mm256_fmadd_pd(hi, hi, shi);
    blo = _mm256_max_pd(blo, _mm256_andnot_pd(sign, lo));
    bhi = _mm256_max_pd(bhi, _mm256_andnot_pd(sign, hi));
  }
  alignas(32) double l[kLanes], b[kLanes];
  _mm256_store_pd(l, slo);
  _mm256_store_pd(l + 4, shi);
  _mm256_store_pd(b, blo);
  _mm256_store_pd(b + 4, bhi);
  big = *std::max_element(b, b + kLanes);
  for (int j = 0; m + j < n; ++j) {
    double x = v[m + j];
    for (std::ptrdiff_t c = 0; c < k; ++c) x = std::fma(-d[c], basis[c * n + m + j], x);
    v[m + j] = x;
    l[j] = std::fma(x, x, l[j]);
    big = std::max(big, std::fabs(x));
  }
  return reduce_lanes(l);
}
#endif

// v minus its projections on the columns of Q, in place; returns |v|^2 after.
// Every projection is taken from v as it comes in (one pass of dot products,
// four columns at a time), then all are removed in one pass.
double project_out(bool avx2, const CovariateModel& model, std::ptrdiff_t n, double* v,
                   double* d, double& big) {
  const double* basis = model.basis.data();
  std::ptrdiff_t c = 0;
  for (; c + 4 <= model.k; c += 4) {
    const double* q[4] = {basis + c * n, basis + (c + 1) * n, basis + (c + 2) * n,
                          basis + (c + 3) * n};
#ifdef QUORVEX_FMA_BUILD
    if (avx2) {
      dots4_avx2(q, v, n, d + c);
      continue;
    }
#endif
    dots4_portable(q, v, n, d + c);
  }
  if (c < model.k) {
    // the last one to three columns as a group of four, the last repeated
    double rest[4];
    const double* q[4];
    for (int j = 0; j < 4; ++j) q[j] = basis + std::min<std::ptrdiff_t>(c + j, model.k - 1) * n;
#ifdef QUORVEX_FMA_BUILD
    if (avx2) {
      dots4_avx2(q, v, n, rest);
    } else {
      dots4_portable(q, v, n, rest);
    }
#else
    dots4_portable(q, v, n, rest);
#endif
    for (int j = 0; c + j < model.k; ++j) d[c + j] = rest[j];
  }
#ifdef QUORVEX_FMA_BUILD
  if (avx2) return subtract_all_avx2(basis, model.k, d, n, v, big);
#endif
  return subtract_all_portable(basis, model.k, d, n, v, big);
}

bool use_avx2(const CovariateModel& model) { return !model.portable && kernel_has_avx2(); }

}  // namespace

CovariateLayer::CovariateLayer(std::unique_ptr<RowSource> reader,
                               std::shared_ptr<const CovariateModel> model)
    : CovariateLayer(*reader, std::move(model)) {
  owned_ = std::move(reader);
}

CovariateLayer::CovariateLayer(const RowSource& reader,
                               std::shared_ptr<const CovariateModel> model)
    : reader_(reader), model_(std::move(model)), n_(0), avx2_(false) {
  if (!model_) throw std::invalid_argument("model must not be empty");
  const CovariateModel& m = *model_;
  n_ = m.keep.empty() ? reader_.cols() : static_cast<std::ptrdiff_t>(m.keep.size());
  std::int64_t last = -1;
  for (std::int64_t j : m.keep) {
    if (j <= last || j >= reader_.cols()) {
      throw std::invalid_argument("model keep must be increasing observations of x");
    }
    last = j;
  }
  if (n_ < 1) throw std::invalid_argument("model keeps no observation");
  if (!m.sqrt_weights.empty() && static_cast<std::ptrdiff_t>(m.sqrt_weights.size()) != n_) {
    throw std::invalid_argument("model needs one weight per kept observation");
  }
  if (m.k < 1 || m.cols() * m.k != static_cast<std::ptrdiff_t>(m.basis.size()) ||
      m.cols() != n_ || m.k >= n_) {
    throw std::invalid_argument("model basis must have one row per kept observation and "
                                "fewer columns than observations");
  }
  avx2_ = use_avx2(m);
}

double CovariateLayer::transform(double* v) const {
  const CovariateModel& m = *model_;
#ifdef QUORVEX_FMA_BUILD
  const RowStats stats = avx2_ ? row_stats_avx2(v, n_) : row_stats_portable(v, n_);
#else
  const RowStats stats = row_stats_portable(v, n_);
#endif
  if (stats.count == 0 || stats.low == stats.high) {
    std::fill(v, v + n_, 0.0);
    return 0.0;
  }
  const double mean = stats.sum / stats.count;
  const double* sw = m.sqrt_weights.empty() ? nullptr : m.sqrt_weights.data();
#ifdef QUORVEX_FMA_BUILD
  const double before = avx2_ ? centre_avx2(v, n_, mean, sw) : centre_portable(v, n_, mean, sw);
#else
  const double before = centre_portable(v, n_, mean, sw);
#endif
  double d[kMaxStackCovariates];
  std::vector<double> heap;
  double* dp = d;
  if (m.k > kMaxStackCovariates) {
    heap.resize(static_cast<std::size_t>(m.k));
    dp = heap.data();
  }
  double big = 0.0;
  const double after = project_out(avx2_, m, n_, v, dp, big);
  if (!(after > kResidualFloor * kResidualFloor * before)) {
    std::fill(v, v + n_, 0.0);
    return 0.0;
  }
  return big;
}

void CovariateLayer::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                          std::ptrdiff_t stride) const {
  read_rows(begin, end, out, stride, nullptr);
}

// The largest magnitude of each row comes out of the last pass, so the rows
// are scaled without another look at them.
void CovariateLayer::read_scaled(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                                 std::ptrdiff_t stride, unsigned char* zero) const {
  std::vector<double> big(static_cast<std::size_t>(end - begin));
  read_rows(begin, end, out, stride, big.data());
  for (std::ptrdiff_t r = begin; r < end; ++r) {
    const double b = big[r - begin];
    if (!(b <= std::numeric_limits<double>::max())) {
      throw std::runtime_error("row " + std::to_string(r + 1) +
                               " of the source has a value that is not finite");
    }
    zero[r - begin] = b == 0.0;
    if (b != 0.0) scale_by_exponent(out + (r - begin) * stride, n_, scale_exponent(b));
  }
}

void CovariateLayer::read_rows(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                               std::ptrdiff_t stride, double* big) const {
  if (begin < 0 || end > rows() || begin > end) throw std::out_of_range("rows out of range");
  const std::vector<std::int64_t>& keep = model_->keep;
  if (keep.empty()) {
    reader_.read(begin, end, out, stride);
  } else {
    const std::ptrdiff_t width = reader_.cols();
    std::vector<double> raw(static_cast<std::size_t>(std::min(kGather, end - begin) * width));
    for (std::ptrdiff_t r0 = begin; r0 < end; r0 += kGather) {
      const std::ptrdiff_t r1 = std::min(end, r0 + kGather);
      reader_.read(r0, r1, raw.data(), width);
      for (std::ptrdiff_t r = r0; r < r1; ++r) {
        const double* from = raw.data() + (r - r0) * width;
        double* to = out + (r - begin) * stride;
        for (std::ptrdiff_t j = 0; j < n_; ++j) to[j] = from[keep[j]];
      }
    }
  }
  for (std::ptrdiff_t r = begin; r < end; ++r) {
    const double b = transform(out + (r - begin) * stride);
    if (big) big[r - begin] = b;
  }
}

double residual_norm(const CovariateModel& model, const double* v, double* work) {
  const std::ptrdiff_t n = model.cols();
  std::copy(v, v + n, work);
  std::vector<double> d(static_cast<std::size_t>(model.k));
  double big = 0.0;
  return std::sqrt(project_out(use_avx2(model), model, n, work, d.data(), big));
}

}  // namespace quorvex

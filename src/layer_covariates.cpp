// The projections run one covariate at a time over the whole row: the row
// (N doubles) and one column of Q stay in the first-level cache while its dot
// product and then its subtraction pass, so Q (N k doubles, shared by all
// threads) is streamed from the second-level cache once per row. Rows with
// missing observations dropped are gathered from the reader a few at a time
// into a private buffer, so the layer never holds a second copy of a block.
#include "layer_covariates.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "cormat.h"
#include "matrix_source.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVEX_FMA_BUILD 1
#endif

namespace quorvex {

namespace {

constexpr std::ptrdiff_t kLanes = 8;
// Rows gathered at once when observations are dropped.
constexpr std::ptrdiff_t kGather = 16;

inline double reduce_lanes(const double* l) {
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

double dot_portable(const double* a, const double* b, std::ptrdiff_t n) {
  double l[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::ptrdiff_t m = 0;
  for (; m + kLanes <= n; m += kLanes) {
    for (int k = 0; k < kLanes; ++k) l[k] = std::fma(a[m + k], b[m + k], l[k]);
  }
  for (int k = 0; m + k < n; ++k) l[k] = std::fma(a[m + k], b[m + k], l[k]);
  return reduce_lanes(l);
}

void subtract_portable(double d, const double* q, std::ptrdiff_t n, double* v) {
  for (std::ptrdiff_t m = 0; m < n; ++m) v[m] = std::fma(-d, q[m], v[m]);
}

#ifdef QUORVEX_FMA_BUILD
__attribute__((target("avx2,fma"))) double dot_avx2(const double* a, const double* b,
                                                      std::ptrdiff_t n) {
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  std::ptrdiff_t m = 0;
  for (; m + kLanes <= n; m += kLanes) {
    lo = _mm256_fmadd_pd(_mm256_loadu_pd(a + m), _mm256_loadu_pd(b + m), lo);
    hi = _mm256_fmadd_pd(_mm256_loadu_pd(a + m + 4), _mm256_loadu_pd(b + m + 4), hi);
  }
  alignas(32) double l[kLanes];
  _mm256_store_pd(l, lo);
  _mm256_store_pd(l + 4, hi);
  for (int k = 0; m + k < n; ++k) l[k] = std::fma(a[m + k], b[m + k], l[k]);
  return reduce_lanes(l);
}

__attribute__((target("avx2,fma"))) void subtract_avx2(double d, const double* q,
                                                         std::ptrdiff_t n, double* v) {
  const __m256d nd = _mm256_set1_pd(-d);
  std::ptrdiff_t m = 0;
  for (; m + 4 <= n; m += 4) {
    _mm256_storeu_pd(v + m, _mm256_fmadd_pd(nd, _mm256_loadu_pd(q + m), _mm256_loadu_pd(v + m)));
  }
  for (; m < n; ++m) v[m] = std::fma(-d, q[m], v[m]);
}
#endif

double dot(bool avx2, const double* a, const double* b, std::ptrdiff_t n) {
#ifdef QUORVEX_FMA_BUILD
  if (avx2) return dot_avx2(a, b, n);
#endif
  (void)avx2;
  return dot_portable(a, b, n);
}

void subtract(bool avx2, double d, const double* q, std::ptrdiff_t n, double* v) {
#ifdef QUORVEX_FMA_BUILD
  if (avx2) return subtract_avx2(d, q, n, v);
#endif
  (void)avx2;
  subtract_portable(d, q, n, v);
}

// v minus its projections on the columns of Q, in place.
void project_out(bool avx2, const CovariateModel& model, std::ptrdiff_t n, double* v) {
  for (std::ptrdiff_t c = 0; c < model.k; ++c) {
    const double* q = model.basis.data() + c * n;
    subtract(avx2, dot(avx2, q, v, n), q, n, v);
  }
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

void CovariateLayer::transform(double* v) const {
  const CovariateModel& m = *model_;
  const ObservedMean observed = observed_mean(v, n_);
  if (observed.seen == 0 || observed.constant) {
    std::fill(v, v + n_, 0.0);
    return;
  }
  const double mean = observed.mean;
  for (std::ptrdiff_t j = 0; j < n_; ++j) v[j] = v[j] != v[j] ? 0.0 : v[j] - mean;
  if (!m.sqrt_weights.empty()) {
    for (std::ptrdiff_t j = 0; j < n_; ++j) v[j] = v[j] * m.sqrt_weights[j];
  }
  const double before = dot(avx2_, v, v, n_);
  project_out(avx2_, m, n_, v);
  const double after = dot(avx2_, v, v, n_);
  if (!(after > kResidualFloor * kResidualFloor * before)) std::fill(v, v + n_, 0.0);
}

void CovariateLayer::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                          std::ptrdiff_t stride) const {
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
  for (std::ptrdiff_t r = begin; r < end; ++r) transform(out + (r - begin) * stride);
}

double residual_norm(const CovariateModel& model, const double* v, double* work) {
  const std::ptrdiff_t n = model.cols();
  const bool avx2 = use_avx2(model);
  std::copy(v, v + n, work);
  project_out(avx2, model, n, work);
  return std::sqrt(dot(avx2, work, work, n));
}

}  // namespace quorvex

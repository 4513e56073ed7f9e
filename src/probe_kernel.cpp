// Entries for the benchmarks and tests of the window kernel, registered
// apart from the user's. quorvex_kernel_probe(x, window, threads, isa)
// times window_correlations() alone over the columns of a double matrix held
// in memory, each column one row of the kernel (so that reading is a copy:
// no file, no transposition, no tree), and counts its fused multiply-adds:
// list(seconds, fma, pairs (the seconds of the window's pairs alone),
// pair_fma, isa (0 portable, 1 AVX2, 2 AVX-512)), so that a
// benchmark can set its rate against quorvex_kernel_peak(millions, isa): the
// time of that many million steps of independent FMA chains in the widest
// registers the kernel's build uses (16 chains of 8 doubles with AVX-512, 12
// of 4 with AVX2, as many as a register tile keeps in flight).
// quorvex_tree_scratch(release) gives the doubles the scratch pool keeps and,
// with release, frees them: the genome driver calls it once a genome is done.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "frame.h"
#include <algorithm>
#include "result_list.h"
#include "table_scratch.h"
#include "window_kernel.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVEX_PEAK_BUILD 1
#endif

namespace {

// Columns of an R matrix as rows: each is contiguous already.
class ColumnRows final : public quorvex::RowSource {
 public:
  ColumnRows(const double* x, std::ptrdiff_t n, std::ptrdiff_t p) : x_(x), n_(n), p_(p) {}
  std::ptrdiff_t rows() const override { return p_; }
  std::ptrdiff_t cols() const override { return n_; }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override {
    for (std::ptrdiff_t r = begin; r < end; ++r) {
      std::copy(x_ + r * n_, x_ + (r + 1) * n_, out + (r - begin) * stride);
    }
  }

 private:
  const double* x_;
  std::ptrdiff_t n_;
  std::ptrdiff_t p_;
};

quorvex::Isa isa_of(int code) {
  if (code < 0 || code > 2) throw std::invalid_argument("isa must be 0, 1 or 2");
  return code == 1 ? quorvex::Isa::portable : code == 2 ? quorvex::Isa::avx2 : quorvex::Isa::best;
}

#ifdef QUORVEX_PEAK_BUILD
__attribute__((target("avx512f"))) double chains_avx512(std::int64_t n) {
  const __m512d b = _mm512_set1_pd(0.999999999);
  const __m512d c = _mm512_set1_pd(1e-9);
  __m512d a[16];
  for (int k = 0; k < 16; ++k) a[k] = _mm512_set1_pd(1.0 + k);
  for (std::int64_t i = 0; i < n; ++i) {
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) a[k] = _mm512_fmadd_pd(a[k], b, c);
  }
  __m512d s = a[0];
  for (int k = 1; k < 16; ++k) s = _mm512_add_pd(s, a[k]);
  return _mm512_reduce_add_pd(s);
}

__attribute__((target("avx2,fma"))) double chains_avx2(std::int64_t n) {
  const __m256d b = _mm256_set1_pd(0.999999999);
  const __m256d c = _mm256_set1_pd(1e-9);
  __m256d a[12];
  for (int k = 0; k < 12; ++k) a[k] = _mm256_set1_pd(1.0 + k);
  for (std::int64_t i = 0; i < n; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < 12; ++k) a[k] = _mm256_fmadd_pd(a[k], b, c);
  }
  __m256d s = a[0];
  for (int k = 1; k < 12; ++k) s = _mm256_add_pd(s, a[k]);
  double out[4];
  _mm256_storeu_pd(out, s);
  return out[0] + out[1] + out[2] + out[3];
}
#endif

}  // namespace

extern "C" SEXP quorvex_kernel_probe(SEXP x, SEXP window, SEXP threads, SEXP isa) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericMatrix xm(call, x);
    quorvex::KernelOptions options;
    options.window = quorvex::as_int(call, window);
    options.threads = quorvex::as_int(call, threads);
    options.isa = isa_of(quorvex::as_int(call, isa));
    if (options.window < 1 || options.threads < 1) {
      throw std::invalid_argument("window and threads must be at least 1");
    }
    ColumnRows source(xm.data(), xm.nrow(), xm.ncol());
    quorvex::NoPoll poll;
    quorvex::KernelStats stats;
    options.stats = &stats;
    const auto t0 = std::chrono::steady_clock::now();
    const quorvex::WindowCorrelations wc = quorvex::window_correlations(source, options, poll);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // multiply-adds: every kept row's window pairs and itself, over padded rows
    const double stride = std::ceil(static_cast<double>(xm.nrow()) / 8.0) * 8.0;
    double pairs = 0;
    for (std::int64_t j = 0; j < wc.size(); ++j) {
      pairs += static_cast<double>(std::min<std::int64_t>(j, options.window));
    }
    const double pair_fma = pairs * stride;
    const double fma = pair_fma + static_cast<double>(wc.size()) * stride;
    const double code = std::string(quorvex::kernel_isa(options.isa)) == "avx512" ? 2
                        : std::string(quorvex::kernel_isa(options.isa)) == "avx2" ? 1
                                                                                   : 0;
    return quorvex::result_list(call, {{"seconds", 1, &seconds, nullptr, 0},
                                       {"fma", 1, &fma, nullptr, 0},
                                       {"pairs", 1, &stats.pair_seconds, nullptr, 0},
                                       {"pair_fma", 1, &pair_fma, nullptr, 0},
                                       {"isa", 1, &code, nullptr, 0}});
  });
}

extern "C" SEXP quorvex_kernel_peak(SEXP millions, SEXP isa) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int m = quorvex::as_int(call, millions);
    if (m < 0) throw std::invalid_argument("millions must be >= 0");
    const std::string picked = quorvex::kernel_isa(isa_of(quorvex::as_int(call, isa)));
    const std::int64_t n = static_cast<std::int64_t>(m) * 1000000;
    double seconds = NAN, fma = 0, sink = 0;
#ifdef QUORVEX_PEAK_BUILD
    const auto t0 = std::chrono::steady_clock::now();
    if (picked == "avx512") {
      sink = chains_avx512(n);
      fma = static_cast<double>(n) * 16 * 8;
    } else if (picked == "avx2") {
      sink = chains_avx2(n);
      fma = static_cast<double>(n) * 12 * 4;
    }
    if (fma > 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
#endif
    return quorvex::result_list(call, {{"seconds", 1, &seconds, nullptr, 0},
                                       {"fma", 1, &fma, nullptr, 0},
                                       {"sink", 1, &sink, nullptr, 0}});
  });
}

extern "C" SEXP quorvex_tree_scratch(SEXP release) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const double kept = static_cast<double>(quorvex::kept_scratch());
    if (quorvex::as_int(call, release) == 1) quorvex::release_scratch();
    return quorvex::result_list(call, {{"kept", 1, &kept, nullptr, 0}});
  });
}

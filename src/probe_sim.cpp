// Probe entries of the simulations, registered apart from the user entries.
// quorvex_sim_draws(key, kind, first, count, N) hands back the draws the
// simulations use, so that tests can redo them in plain R;
// quorvex_philox(key, ctr, portable) the generator's blocks for counters ctr
// to ctr + 3, by the 4-wide path or (portable) one block at a time, for the
// published answers;
// quorvex_fma_peak(n) the time of n million fused multiply-adds per lane on
// independent chains, the ceiling the benchmark measures the product against.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "entry_sim_args.h"
#include "frame.h"
#include "result_list.h"
#include "sim_maxima.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define QUORVEX_PEAK_FMA 1
#endif

using quorvex::read_key;
using quorvex::whole;

extern "C" SEXP quorvex_sim_draws(SEXP key, SEXP kind, SEXP first, SEXP count, SEXP n) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector kv(call, key);
    quorvex::NumericVector fv(call, first);
    const int k = quorvex::as_int(call, kind);
    const int many = quorvex::as_int(call, count);
    const int N = quorvex::as_int(call, n);
    std::uint32_t words[2];
    read_key(kv, words);
    if (fv.size() != 1) throw std::invalid_argument("first must be one number");
    const std::int64_t j0 = whole(fv.at(0), "first");
    if (many < 0 || N < 0) throw std::invalid_argument("count and N must be >= 0");
    if (static_cast<double>(many) * N > 1e8) {
      throw std::invalid_argument("count * N must be at most 1e8");
    }
    const R_xlen_t length = static_cast<R_xlen_t>(many) * N;
    std::vector<double> reals;
    std::vector<std::int32_t> ints;
    if (k == 0) {
      reals.resize(static_cast<std::size_t>(length));
      for (int j = 0; j < many; ++j) {
        quorvex::normal_draws(words, j0 + j, N,
                              reals.data() + static_cast<R_xlen_t>(j) * N);
      }
      return quorvex::result_list(call, {{"draws", length, reals.data(), nullptr, 0}});
    }
    ints.resize(static_cast<std::size_t>(length));
    for (int j = 0; j < many; ++j) {
      quorvex::permutation_draw(words, j0 + j, N,
                                ints.data() + static_cast<R_xlen_t>(j) * N);
    }
    return quorvex::result_list(call, {{"draws", length, nullptr, ints.data(), 1}});
  });
}

extern "C" SEXP quorvex_philox(SEXP key, SEXP ctr, SEXP portable) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector kv(call, key);
    quorvex::NumericVector cv(call, ctr);
    const int scalar = quorvex::as_int(call, portable);
    std::uint32_t k[2], c[4], out[16];
    read_key(kv, k);
    if (cv.size() != 4) throw std::invalid_argument("ctr must hold four numbers");
    for (int i = 0; i < 4; ++i) {
      const double v = cv.at(i);
      if (!(v >= 0 && v < 4294967296.0) || v != std::floor(v)) {
        throw std::invalid_argument("ctr must hold whole numbers in [0, 2^32)");
      }
      c[i] = static_cast<std::uint32_t>(v);
    }
    quorvex::philox4x32_blocks(c, k, 4, out, scalar != 0);
    double words[16];
    for (int i = 0; i < 16; ++i) words[i] = out[i];
    return quorvex::result_list(call, {{"words", 16, words, nullptr, 0}});
  });
}

namespace {

#ifdef QUORVEX_PEAK_FMA
// Twelve independent chains of 4-wide fused multiply-adds: as many as the
// product's tile keeps in flight, so this is the rate it can approach.
__attribute__((target("avx2,fma"))) double fma_chains(std::int64_t n, double seed) {
  const __m256d b = _mm256_set1_pd(0.999999999);
  const __m256d c = _mm256_set1_pd(1e-9);
  __m256d a0 = _mm256_set1_pd(seed), a1 = _mm256_set1_pd(seed + 1),
          a2 = _mm256_set1_pd(seed + 2), a3 = _mm256_set1_pd(seed + 3),
          a4 = _mm256_set1_pd(seed + 4), a5 = _mm256_set1_pd(seed + 5),
          a6 = _mm256_set1_pd(seed + 6), a7 = _mm256_set1_pd(seed + 7),
          a8 = _mm256_set1_pd(seed + 8), a9 = _mm256_set1_pd(seed + 9),
          a10 = _mm256_set1_pd(seed + 10), a11 = _mm256_set1_pd(seed + 11);
  for (std::int64_t k = 0; k < n; ++k) {
    a0 = _mm256_fmadd_pd(a0, b, c), a1 = _mm256_fmadd_pd(a1, b, c);
    a2 = _mm256_fmadd_pd(a2, b, c), a3 = _mm256_fmadd_pd(a3, b, c);
    a4 = _mm256_fmadd_pd(a4, b, c), a5 = _mm256_fmadd_pd(a5, b, c);
    a6 = _mm256_fmadd_pd(a6, b, c), a7 = _mm256_fmadd_pd(a7, b, c);
    a8 = _mm256_fmadd_pd(a8, b, c), a9 = _mm256_fmadd_pd(a9, b, c);
    a10 = _mm256_fmadd_pd(a10, b, c), a11 = _mm256_fmadd_pd(a11, b, c);
  }
  __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)),
                            _mm256_add_pd(_mm256_add_pd(a4, a5), _mm256_add_pd(a6, a7)));
  s = _mm256_add_pd(s, _mm256_add_pd(_mm256_add_pd(a8, a9), _mm256_add_pd(a10, a11)));
  double out[4];
  _mm256_storeu_pd(out, s);
  return out[0] + out[1] + out[2] + out[3];
}
#endif

}  // namespace

extern "C" SEXP quorvex_fma_peak(SEXP n) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int millions = quorvex::as_int(call, n);
    if (millions < 0) throw std::invalid_argument("n must be >= 0");
    const std::int64_t iters = static_cast<std::int64_t>(millions) * 1000000;
    double seconds = NAN, flops = 0, sink = 0;
#ifdef QUORVEX_PEAK_FMA
    if (quorvex::simulate_has_fma()) {
      const auto t0 = std::chrono::steady_clock::now();
      sink = fma_chains(iters, 1.0);
      seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      flops = static_cast<double>(iters) * 12 * 4;
    }
#endif
    return quorvex::result_list(call, {{"seconds", 1, &seconds, nullptr, 0},
                                       {"fma", 1, &flops, nullptr, 0},
                                       {"sink", 1, &sink, nullptr, 0}});
  });
}

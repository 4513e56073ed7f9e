// The product Z = X Y of a simulation block is cut like a matrix product
// kernel: rows of X in panels of 6 (stored observation by observation, 6
// values per observation), simulations in panels of 8, and a 6 x 8 tile of Z
// in twelve 4-wide registers while the observations stream past; with AVX2
// and FMA each observation costs two loads of Y, six broadcasts of X and
// twelve fused multiply-adds, about the machine's peak. Y of one task (a few
// dozen simulations) stays in the second-level cache while every row panel
// of the block passes over it, so X is read from memory once per task, not
// once per simulation; with many observations the task runs in slices of
// them instead (see simulate_maxima). A tile is folded into the simulations'
// running maxima as soon as its last observation is in, so Z is never stored
// beyond the tiles of a few row panels of a task.
//
// Rows are scaled by their largest absolute value before anything is
// squared, so no row of finite values overflows or underflows on the way to
// its unit norm; centring happens on the scaled row.
#include "sim_maxima.h"

#include "lanes.h"
#include "sim_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <thread>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define QUORVEX_FMA_BUILD 1
#include <immintrin.h>
#endif

namespace quorvex {

namespace {

inline void mulhilo(std::uint32_t a, std::uint32_t b, std::uint32_t& hi,
                    std::uint32_t& lo) {
  const std::uint64_t p = static_cast<std::uint64_t>(a) * b;
  hi = static_cast<std::uint32_t>(p >> 32);
  lo = static_cast<std::uint32_t>(p);
}

#ifdef QUORVEX_FMA_BUILD
// Four blocks at once, one per 64-bit lane: _mm256_mul_epu32 gives the four
// full 64-bit products of the low words, which are the hi and lo words of
// the scalar rounds, so the words are those of philox4x32 exactly.
__attribute__((target("avx2"))) void philox_x4(const std::uint32_t ctr[4],
                                               const std::uint32_t key[2],
                                               std::uint32_t out[16]) {
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFFll);
  const __m256i m0 = _mm256_set1_epi64x(0xD2511F53ll);
  const __m256i m1 = _mm256_set1_epi64x(0xCD9E8D57ll);
  const std::uint32_t t = ctr[0];
  __m256i x0 = _mm256_set_epi64x(static_cast<std::uint32_t>(t + 3),
                                 static_cast<std::uint32_t>(t + 2),
                                 static_cast<std::uint32_t>(t + 1), t);
  __m256i x1 = _mm256_set1_epi64x(ctr[1]);
  __m256i x2 = _mm256_set1_epi64x(ctr[2]);
  __m256i x3 = _mm256_set1_epi64x(ctr[3]);
  std::uint32_t k0 = key[0], k1 = key[1];
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    const __m256i p0 = _mm256_mul_epu32(x0, m0);
    const __m256i p1 = _mm256_mul_epu32(x2, m1);
    const __m256i n0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(p1, 32), x1),
                                        _mm256_set1_epi64x(k0));
    const __m256i n2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(p0, 32), x3),
                                        _mm256_set1_epi64x(k1));
    x1 = _mm256_and_si256(p1, low);
    x3 = _mm256_and_si256(p0, low);
    x0 = n0;
    x2 = n2;
  }
  alignas(32) std::uint64_t w[4][4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(w[0]), x0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w[1]), x1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w[2]), x2);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w[3]), x3);
  for (int b = 0; b < 4; ++b) {
    for (int k = 0; k < 4; ++k) out[4 * b + k] = static_cast<std::uint32_t>(w[k][b]);
  }
}
#endif

// Consecutive 32-bit words of one counter stream: (t, lo, hi, tag) for t =
// 0, 1, 2, ..., four words per block, made four blocks at a time.
class WordStream {
 public:
  WordStream(const std::uint32_t key[2], std::int64_t j, std::uint32_t tag)
      : key_{key[0], key[1]},
        ctr_{0, static_cast<std::uint32_t>(static_cast<std::uint64_t>(j)),
             static_cast<std::uint32_t>(static_cast<std::uint64_t>(j) >> 32), tag} {}
  std::uint32_t next() {
    if (used_ == kWords) {
      philox4x32_blocks(ctr_, key_, 4, block_);
      ctr_[0] += 4;
      used_ = 0;
    }
    return block_[used_++];
  }
  // Uniform on [0, range), range >= 1, without bias (Lemire 2019).
  std::uint32_t below(std::uint32_t range) {
    std::uint64_t m = static_cast<std::uint64_t>(next()) * range;
    std::uint32_t low = static_cast<std::uint32_t>(m);
    if (low < range) {
      const std::uint32_t floor = static_cast<std::uint32_t>(-range) % range;
      while (low < floor) {
        m = static_cast<std::uint64_t>(next()) * range;
        low = static_cast<std::uint32_t>(m);
      }
    }
    return static_cast<std::uint32_t>(m >> 32);
  }

 private:
  static constexpr int kWords = 16;
  std::uint32_t key_[2];
  std::uint32_t ctr_[4];
  std::uint32_t block_[kWords] = {};
  int used_ = kWords;
};

// (0, 1) from the top 28 bits of a and 25 of b, centred in its cell so that
// 0 never occurs; the low 7 bits of b are left for a table index.
inline double open_uniform(std::uint32_t a, std::uint32_t b) {
  const double k = static_cast<double>(a >> 4) * 33554432.0 + static_cast<double>(b >> 7);
  return (k + 0.5) * (1.0 / 9007199254740992.0);
}

// The next uniform of a stream; its two words are taken in order.
template <class Stream>
inline double next_uniform(Stream& words) {
  const std::uint32_t a = words.next();
  const std::uint32_t b = words.next();
  return open_uniform(a, b);
}

// The ziggurat of 128 layers under exp(-x^2 / 2) (Marsaglia and Tsang 2000,
// in Doornik's 2005 form, whose layer index comes from bits the uniform
// does not use). Nearly every normal costs two words, a table look-up and
// a multiply; the few draws that miss the rectangles are resolved exactly.
constexpr int kLayers = 128;
constexpr double kTail = 3.442619855899;
constexpr double kArea = 9.91256303526217e-3;

struct Ziggurat {
  double x[kLayers + 1];
  double ratio[kLayers];
  Ziggurat() {
    double f = std::exp(-0.5 * kTail * kTail);
    x[0] = kArea / f;
    x[1] = kTail;
    x[kLayers] = 0;
    for (int i = 2; i < kLayers; ++i) {
      x[i] = std::sqrt(-2.0 * std::log(kArea / x[i - 1] + f));
      f = std::exp(-0.5 * x[i] * x[i]);
    }
    for (int i = 0; i < kLayers; ++i) ratio[i] = x[i + 1] / x[i];
  }
};

const Ziggurat& ziggurat() {
  static const Ziggurat table;
  return table;
}

// Scales v (length N) to unit norm, centred first when asked; false when
// nothing is left.
bool unit_row(double* v, std::ptrdiff_t N, bool center) {
  double top = 0;
  for (std::ptrdiff_t m = 0; m < N; ++m) top = std::max(top, std::fabs(v[m]));
  if (!(top > 0)) return false;
  for (std::ptrdiff_t m = 0; m < N; ++m) v[m] = v[m] / top;
  if (center) {
    double sum = 0;
    for (std::ptrdiff_t m = 0; m < N; ++m) sum = sum + v[m];
    const double mean = sum / static_cast<double>(N);
    top = 0;
    for (std::ptrdiff_t m = 0; m < N; ++m) {
      v[m] = v[m] - mean;
      top = std::max(top, std::fabs(v[m]));
    }
    // What is left of a constant row is rounding, not a variable.
    if (!(top > 64 * std::numeric_limits<double>::epsilon())) return false;
    for (std::ptrdiff_t m = 0; m < N; ++m) v[m] = v[m] / top;
  }
  double ss = 0;
  for (std::ptrdiff_t m = 0; m < N; ++m) ss = ss + v[m] * v[m];
  const double r = 1.0 / std::sqrt(ss);
  for (std::ptrdiff_t m = 0; m < N; ++m) v[m] = v[m] * r;
  return true;
}

// The factor that makes a row already centred of unit norm, as unit_row()
// scales it but in kLanes partial sums and one multiply per value instead
// of two passes of divisions (the same row to a few units in the last
// place, several times faster), for callers whose bits were never those of
// unit_row(); 0 when the row is all zeros.
double unit_scale_lanes(const double* v, std::ptrdiff_t N) {
  double tops[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::ptrdiff_t m = 0;
  for (; m + kLanes <= N; m += kLanes) {
    for (int l = 0; l < kLanes; ++l) tops[l] = std::max(tops[l], std::fabs(v[m + l]));
  }
  for (; m < N; ++m) tops[0] = std::max(tops[0], std::fabs(v[m]));
  double top = 0;
  for (double t : tops) top = std::max(top, t);
  if (!(top > 0)) return 0;
  const double inv = 1.0 / top;
  double acc[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  m = 0;
  for (; m + kLanes <= N; m += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const double s = v[m + l] * inv;
      acc[l] = acc[l] + s * s;
    }
  }
  for (; m < N; ++m) {
    const double s = v[m] * inv;
    acc[0] = acc[0] + s * s;
  }
  return inv / std::sqrt(reduce_lanes(acc));
}

void micro_portable(const double* x, const double* y, std::ptrdiff_t len, double* z,
                    bool init) {
  double acc[kTile];
  for (int t = 0; t < kTile; ++t) acc[t] = init ? 0.0 : z[t];
  for (std::ptrdiff_t m = 0; m < len; ++m) {
    const double* xm = x + kPanelRows * m;
    const double* ym = y + kPanelSims * m;
    for (int r = 0; r < kPanelRows; ++r) {
      for (int c = 0; c < kPanelSims; ++c) {
        const double t = xm[r] * ym[c];
        acc[r * kPanelSims + c] = acc[r * kPanelSims + c] + t;
      }
    }
  }
  std::memcpy(z, acc, sizeof acc);
}

#ifdef QUORVEX_FMA_BUILD
__attribute__((target("avx2,fma"))) void micro_fma(const double* x, const double* y,
                                                   std::ptrdiff_t len, double* z,
                                                   bool init) {
  __m256d c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (init) {
    c00 = c01 = c10 = c11 = c20 = c21 = _mm256_setzero_pd();
    c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_pd();
  } else {
    c00 = _mm256_loadu_pd(z + 0), c01 = _mm256_loadu_pd(z + 4);
    c10 = _mm256_loadu_pd(z + 8), c11 = _mm256_loadu_pd(z + 12);
    c20 = _mm256_loadu_pd(z + 16), c21 = _mm256_loadu_pd(z + 20);
    c30 = _mm256_loadu_pd(z + 24), c31 = _mm256_loadu_pd(z + 28);
    c40 = _mm256_loadu_pd(z + 32), c41 = _mm256_loadu_pd(z + 36);
    c50 = _mm256_loadu_pd(z + 40), c51 = _mm256_loadu_pd(z + 44);
  }
  for (std::ptrdiff_t m = 0; m < len; ++m) {
    const double* xm = x + kPanelRows * m;
    const __m256d y0 = _mm256_loadu_pd(y + kPanelSims * m);
    const __m256d y1 = _mm256_loadu_pd(y + kPanelSims * m + 4);
    __m256d b = _mm256_broadcast_sd(xm + 0);
    c00 = _mm256_fmadd_pd(b, y0, c00), c01 = _mm256_fmadd_pd(b, y1, c01);
    b = _mm256_broadcast_sd(xm + 1);
    c10 = _mm256_fmadd_pd(b, y0, c10), c11 = _mm256_fmadd_pd(b, y1, c11);
    b = _mm256_broadcast_sd(xm + 2);
    c20 = _mm256_fmadd_pd(b, y0, c20), c21 = _mm256_fmadd_pd(b, y1, c21);
    b = _mm256_broadcast_sd(xm + 3);
    c30 = _mm256_fmadd_pd(b, y0, c30), c31 = _mm256_fmadd_pd(b, y1, c31);
    b = _mm256_broadcast_sd(xm + 4);
    c40 = _mm256_fmadd_pd(b, y0, c40), c41 = _mm256_fmadd_pd(b, y1, c41);
    b = _mm256_broadcast_sd(xm + 5);
    c50 = _mm256_fmadd_pd(b, y0, c50), c51 = _mm256_fmadd_pd(b, y1, c51);
  }
  _mm256_storeu_pd(z + 0, c00), _mm256_storeu_pd(z + 4, c01);
  _mm256_storeu_pd(z + 8, c10), _mm256_storeu_pd(z + 12, c11);
  _mm256_storeu_pd(z + 16, c20), _mm256_storeu_pd(z + 20, c21);
  _mm256_storeu_pd(z + 24, c30), _mm256_storeu_pd(z + 28, c31);
  _mm256_storeu_pd(z + 32, c40), _mm256_storeu_pd(z + 36, c41);
  _mm256_storeu_pd(z + 40, c50), _mm256_storeu_pd(z + 44, c51);
}
#endif

}  // namespace

MicroFn sim_micro(bool portable) {
#ifdef QUORVEX_FMA_BUILD
  if (!portable && simulate_has_fma()) return micro_fma;
#endif
  (void)portable;
  return micro_portable;
}

// Folds row r of a tile into the maxima of its simulations when each takes
// K consecutive draws: simulation u's maximum is kept at mx[u * K], over the
// K mixed statistics sum_b mix[a * K + b] z_b, summed in increasing b.
void fold_traits(const double* zq, int r, std::int64_t count, std::int64_t K,
                 const double* mix, Side side, double* z, double* mx) {
  for (std::int64_t s0 = 0; s0 < count; s0 += K) {
    for (std::int64_t b = 0; b < K; ++b) {
      const std::int64_t s = s0 + b;
      z[b] = zq[(s / kPanelSims) * kTile + r * kPanelSims + s % kPanelSims];
    }
    double top = mx[s0];
    for (std::int64_t a = 0; a < K; ++a) {
      double v = 0.0;
      for (std::int64_t b = 0; b < K; ++b) v = v + mix[a * K + b] * z[b];
      if (side == Side::two_sided) v = std::fabs(v);
      if (side == Side::less) v = -v;
      if (v > top) top = v;
    }
    mx[s0] = top;
  }
}

void load_sim_block(const RowSource& rows, std::int64_t begin, std::int64_t end, bool center,
                int threads, Poll& poll, SimBlock& block, bool lanes) {
  const std::ptrdiff_t N = rows.cols();
  block.begin = begin;
  block.panels = (end - begin + kPanelRows - 1) / kPanelRows;
  const std::size_t need = static_cast<std::size_t>(block.panels * N * kPanelRows);
  if (!block.x || block.capacity < need) {
    block.x = aligned_array<double>(need);
    block.capacity = need;
  }
  block.used.assign(static_cast<std::size_t>(block.panels * kPanelRows), 0);
  const std::int64_t grain =
      std::max<std::int64_t>(1, 1000000 / std::max<std::int64_t>(N * kPanelRows, 1));
  parallel_for(
      block.panels, threads, grain, poll, [&](std::ptrdiff_t p0, std::ptrdiff_t p1) {
        const std::int64_t r0 = begin + p0 * kPanelRows;
        const std::int64_t r1 = std::min<std::int64_t>(end, begin + p1 * kPanelRows);
        std::vector<double> tmp(static_cast<std::size_t>((r1 - r0) * N));
        rows.read(r0, r1, tmp.data(), N);
        for (std::ptrdiff_t q = p0; q < p1; ++q) {
          double* panel = block.x.get() + q * N * kPanelRows;
          for (int r = 0; r < kPanelRows; ++r) {
            const std::int64_t row = begin + q * kPanelRows + r;
            double* v = row < r1 ? tmp.data() + (row - r0) * N : nullptr;
            if (lanes && !center) {
              const double scale = v ? unit_scale_lanes(v, N) : 0.0;
              block.used[static_cast<std::size_t>(q * kPanelRows + r)] = scale > 0;
              for (std::ptrdiff_t m = 0; m < N; ++m)
                panel[m * kPanelRows + r] = scale > 0 ? v[m] * scale : 0.0;
              continue;
            }
            const bool ok = v && unit_row(v, N, center);
            block.used[static_cast<std::size_t>(q * kPanelRows + r)] = ok;
            for (std::ptrdiff_t m = 0; m < N; ++m)
              panel[m * kPanelRows + r] = ok ? v[m] : 0.0;
          }
        }
      });
  std::int64_t kept = 0;
  for (unsigned char u : block.used) kept += u;
  block.dropped = (end - begin) - kept;
}

void philox4x32(const std::uint32_t ctr[4], const std::uint32_t key[2],
                std::uint32_t out[4]) {
  std::uint32_t c0 = ctr[0], c1 = ctr[1], c2 = ctr[2], c3 = ctr[3];
  std::uint32_t k0 = key[0], k1 = key[1];
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    std::uint32_t hi0, lo0, hi1, lo1;
    mulhilo(0xD2511F53u, c0, hi0, lo0);
    mulhilo(0xCD9E8D57u, c2, hi1, lo1);
    const std::uint32_t n0 = hi1 ^ c1 ^ k0, n2 = hi0 ^ c3 ^ k1;
    c0 = n0, c1 = lo1, c2 = n2, c3 = lo0;
  }
  out[0] = c0, out[1] = c1, out[2] = c2, out[3] = c3;
}

void philox4x32_blocks(const std::uint32_t ctr[4], const std::uint32_t key[2], int blocks,
                       std::uint32_t* out, bool portable) {
  std::uint32_t c[4] = {ctr[0], ctr[1], ctr[2], ctr[3]};
  int b = 0;
#ifdef QUORVEX_FMA_BUILD
  if (!portable && simulate_has_fma()) {
    for (; b + 4 <= blocks; b += 4, c[0] += 4) philox_x4(c, key, out + 4 * b);
  }
#endif
  (void)portable;
  for (; b < blocks; ++b, ++c[0]) philox4x32(c, key, out + 4 * b);
}

void normal_draws(const std::uint32_t key[2], std::int64_t j, std::ptrdiff_t N,
                  double* out, std::uint32_t tag) {
  const Ziggurat& z = ziggurat();
  WordStream words(key, j, tag);
  for (std::ptrdiff_t m = 0; m < N; ++m) {
    for (;;) {
      const std::uint32_t a = words.next(), b = words.next();
      const int i = static_cast<int>(b & (kLayers - 1));
      const double u = 2.0 * open_uniform(a, b) - 1.0;
      if (std::fabs(u) < z.ratio[i]) {
        out[m] = u * z.x[i];
        break;
      }
      if (i == 0) {
        // The base layer's part beyond r: Marsaglia's tail method.
        double t, v;
        do {
          t = std::log(next_uniform(words)) / kTail;
          v = std::log(next_uniform(words));
        } while (-2.0 * v < t * t);
        out[m] = u < 0 ? t - kTail : kTail - t;
        break;
      }
      const double x = u * z.x[i];
      const double f0 = std::exp(-0.5 * (z.x[i] * z.x[i] - x * x));
      const double f1 = std::exp(-0.5 * (z.x[i + 1] * z.x[i + 1] - x * x));
      if (f1 + next_uniform(words) * (f0 - f1) < 1.0) {
        out[m] = x;
        break;
      }
    }
  }
}

void uniform_draws(const std::uint32_t key[2], std::int64_t j, std::uint32_t tag, int count,
                   double* out) {
  WordStream words(key, j, tag);
  for (int k = 0; k < count; ++k) out[k] = next_uniform(words);
}

void permutation_draw(const std::uint32_t key[2], std::int64_t j, std::ptrdiff_t N,
                      std::int32_t* out) {
  for (std::ptrdiff_t m = 0; m < N; ++m) out[m] = static_cast<std::int32_t>(m);
  WordStream words(key, j, 1);
  for (std::ptrdiff_t i = N - 1; i > 0; --i) {
    const std::ptrdiff_t k = words.below(static_cast<std::uint32_t>(i + 1));
    std::swap(out[i], out[k]);
  }
}

bool standardize_outcome(const double* y, std::ptrdiff_t N, bool center, double* w) {
  std::copy(y, y + N, w);
  if (!unit_row(w, N, center)) return false;
  const double scale = std::sqrt(static_cast<double>(center ? N - 1 : N));
  for (std::ptrdiff_t m = 0; m < N; ++m) w[m] = w[m] * scale;
  return true;
}

bool simulate_has_fma() {
#ifdef QUORVEX_FMA_BUILD
  return cpu_has_avx2_fma();
#else
  return false;
#endif
}

void simulate_maxima(const RowSource& rows, const SimRequest& req, const SimPlan& plan,
                     int threads, Poll& poll, SimResult& result, bool portable) {
  const std::int64_t p = rows.rows();
  const std::ptrdiff_t N = rows.cols();
  // The loops below run over draws: K of them make one simulation.
  const std::int64_t K = std::max(1, req.traits);
  if (K > 1 && (req.kind != DrawKind::normal || req.mix == nullptr)) {
    throw std::invalid_argument("several traits need normal draws and their mixing matrix");
  }
  const std::int64_t nsim = req.nsim * K;
  result.hits.assign(static_cast<std::size_t>(req.ncrit), 0.0);
  result.maxima.clear();
  result.dropped = 0;
  result.reads = 0;
  if (req.keep_maxima) result.maxima.resize(static_cast<std::size_t>(req.nsim));
  if (p <= 0 || N <= 0 || nsim <= 0) return;

  const MicroFn micro = sim_micro(portable);
  const double fl_df =
      req.residuals_of ? std::sqrt(static_cast<double>(N - req.residuals_of->k)) : 0.0;
  // More threads than a few per core only add switching (and OS threads).
  const unsigned cores = std::thread::hardware_concurrency();
  threads =
      std::max(1, std::min<int>(threads, 4 * static_cast<int>(cores > 0 ? cores : 1)));
  std::int64_t round = plan.round > 0 ? plan.round : std::int64_t(1) << 20;
  round = std::max(K, round / K * K);
  // Up to about a thousand observations, a task's draws fill about a
  // quarter of a megabyte, the second-level cache, and each tile runs over
  // all observations at once. Beyond that the draws cannot stay in that
  // cache, so a task takes more simulations (X is streamed from memory once
  // per task) and runs them in slices of 256 observations, a slice of the
  // draws serving a group of row panels whose tiles wait in a small buffer.
  const bool sliced = N > 1024;
  std::int64_t task =
      plan.task_sims > 0 ? plan.task_sims
      : sliced           ? 128
               : std::min<std::int64_t>(256, std::max<std::int64_t>(32, 32768 / N));
  // and never more than 64 MB of draws per thread, however many observations
  if (plan.task_sims <= 0)
    task = std::min<std::int64_t>(task,
                                  std::max<std::int64_t>(8, (std::int64_t(1) << 23) / N));
  // whole panels of whole simulations
  const std::int64_t unit = std::lcm<std::int64_t>(kPanelSims, K);
  task = (task + unit - 1) / unit * unit;
  const std::ptrdiff_t depth = plan.depth > 0 ? std::min<std::ptrdiff_t>(plan.depth, N)
                               : sliced       ? 256
                                              : N;
  const std::int64_t group = std::max<std::int64_t>(1, 6144 / (task * kPanelRows));
  // A block holds at most 2^25 doubles, and one task over it at most 2^30
  // multiply-adds (a few tens of milliseconds), since the caller polls for
  // interrupts between its tasks.
  std::int64_t block_rows = plan.block_rows;
  if (block_rows <= 0) {
    block_rows =
        std::min((std::int64_t(1) << 25) / N, (std::int64_t(1) << 30) / (task * N));
    block_rows = std::max<std::int64_t>(kPanelRows, block_rows / kPanelRows * kPanelRows);
  }
  block_rows = std::min(block_rows, p);

  // Thresholds in increasing order, so that a maximum is counted by one search.
  std::vector<double> sorted(req.crit, req.crit + req.ncrit);
  std::vector<std::ptrdiff_t> order(static_cast<std::size_t>(req.ncrit));
  for (std::ptrdiff_t c = 0; c < req.ncrit; ++c) order[c] = c;
  std::sort(order.begin(), order.end(), [&](std::ptrdiff_t a, std::ptrdiff_t b) {
    return req.crit[a] < req.crit[b];
  });
  for (std::ptrdiff_t c = 0; c < req.ncrit; ++c) sorted[c] = req.crit[order[c]];
  std::vector<std::int64_t> reach(static_cast<std::size_t>(req.ncrit + 1), 0);

  const std::int64_t nblocks = (p - 1) / block_rows + 1;
  const std::int64_t nrounds = (nsim - 1) / round + 1;
  const double total = static_cast<double>(nrounds) * static_cast<double>(nblocks);
  SimBlock block;
  std::int64_t loaded = -1;
  std::vector<double> top(static_cast<std::size_t>(std::min(round, nsim)));
  double stage = 0;

  for (std::int64_t r0 = 0; r0 < nsim; r0 += round) {
    const std::int64_t rsims = std::min(round, nsim - r0);
    std::fill(top.begin(), top.begin() + rsims, -std::numeric_limits<double>::infinity());
    for (std::int64_t b = 0; b < nblocks; ++b, stage += 1) {
      if (loaded != b) {
        const std::int64_t begin = b * block_rows;
        const std::int64_t end = std::min(p, begin + block_rows);
        SpanPoll load_poll(poll, stage / total, (stage + 0.1) / total);
        load_sim_block(rows, begin, end, req.center, threads, load_poll, block);
        loaded = b;
        if (r0 == 0) result.dropped += block.dropped;
        if (b == 0) ++result.reads;
      }
      const SimBlock& blk = block;
      const std::int64_t tasks = (rsims - 1) / task + 1;
      SpanPoll sim_poll(poll, (stage + 0.1) / total, (stage + 1) / total);
      parallel_for(
          tasks, threads, 1, sim_poll, [&](std::ptrdiff_t t0, std::ptrdiff_t t1) {
            const std::int64_t ypanels = task / kPanelSims;
            auto y = aligned_array<double>(static_cast<std::size_t>(task * N));
            auto z =
                aligned_array<double>(static_cast<std::size_t>(group * ypanels * kTile));
            std::vector<double> draw(static_cast<std::size_t>(N));
            std::vector<double> mixed(static_cast<std::size_t>(K));
            std::vector<std::int32_t> perm(
                req.kind == DrawKind::permutation ? static_cast<std::size_t>(N) : 0);
            std::vector<double> work(req.residuals_of ? static_cast<std::size_t>(N) : 0);
            for (std::ptrdiff_t t = t0; t < t1; ++t) {
              const std::int64_t s0 = r0 + t * task;
              const std::int64_t count = std::min(task, r0 + rsims - s0);
              for (std::int64_t s = 0; s < task; ++s) {
                double* col =
                    y.get() + (s / kPanelSims) * N * kPanelSims + s % kPanelSims;
                if (s >= count) {
                  for (std::ptrdiff_t m = 0; m < N; ++m) col[m * kPanelSims] = 0.0;
                } else if (req.kind == DrawKind::normal) {
                  normal_draws(req.key, req.first * K + s0 + s, N, draw.data());
                  for (std::ptrdiff_t m = 0; m < N; ++m) col[m * kPanelSims] = draw[m];
                } else if (req.residuals_of) {
                  permutation_draw(req.key, req.first + s0 + s, N, perm.data());
                  for (std::ptrdiff_t m = 0; m < N; ++m) draw[m] = req.outcome[perm[m]];
                  const double scale = fl_df / residual_norm(*req.residuals_of, draw.data(),
                                                             work.data());
                  for (std::ptrdiff_t m = 0; m < N; ++m) col[m * kPanelSims] = draw[m] * scale;
                } else {
                  permutation_draw(req.key, req.first + s0 + s, N, perm.data());
                  for (std::ptrdiff_t m = 0; m < N; ++m)
                    col[m * kPanelSims] = req.outcome[perm[m]];
                }
              }
              const std::int64_t live_panels = (count - 1) / kPanelSims + 1;
              double* mx = top.data() + (s0 - r0);
              for (std::int64_t g0 = 0; g0 < blk.panels; g0 += group) {
                const std::int64_t g1 = std::min(blk.panels, g0 + group);
                for (std::ptrdiff_t k0 = 0; k0 < N; k0 += depth) {
                  const std::ptrdiff_t len = std::min<std::ptrdiff_t>(depth, N - k0);
                  for (std::int64_t q = g0; q < g1; ++q) {
                    const double* xq = blk.x.get() + q * N * kPanelRows + k0 * kPanelRows;
                    double* zq = z.get() + (q - g0) * ypanels * kTile;
                    for (std::int64_t yp = 0; yp < live_panels; ++yp) {
                      micro(xq, y.get() + yp * N * kPanelSims + k0 * kPanelSims, len,
                            zq + yp * kTile, k0 == 0);
                    }
                  }
                }
                for (std::int64_t q = g0; q < g1; ++q) {
                  const double* zq = z.get() + (q - g0) * ypanels * kTile;
                  const unsigned char* used = blk.used.data() + q * kPanelRows;
                  for (int r = 0; r < kPanelRows; ++r) {
                    if (!used[r]) continue;
                    if (K > 1) {
                      fold_traits(zq, r, count, K, req.mix, req.side, mixed.data(), mx);
                      continue;
                    }
                    for (std::int64_t s = 0; s < count; ++s) {
                      double v =
                          zq[(s / kPanelSims) * kTile + r * kPanelSims + s % kPanelSims];
                      if (req.side == Side::two_sided) v = std::fabs(v);
                      if (req.side == Side::less) v = -v;
                      if (v > mx[s]) mx[s] = v;
                    }
                  }
                }
              }
            }
          });
    }
    for (std::int64_t s = 0; s < rsims; s += K) {
      const double v = top[static_cast<std::size_t>(s)];
      reach[static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), v) -
                                     sorted.begin())] += 1;
      if (req.keep_maxima) result.maxima[static_cast<std::size_t>((r0 + s) / K)] = v;
    }
  }
  // reach[k]: maxima at or above exactly the k smallest thresholds.
  std::int64_t above = 0;
  for (std::ptrdiff_t c = req.ncrit - 1; c >= 0; --c) {
    above += reach[static_cast<std::size_t>(c + 1)];
    result.hits[static_cast<std::size_t>(order[c])] = static_cast<double>(above);
  }
}

}  // namespace quorvex

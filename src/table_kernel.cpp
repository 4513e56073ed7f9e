// The window kernel streams the source through one buffer of (history +
// block) rows, each row contiguous and padded with zeros to a multiple of the
// 8 lanes, so that every dot product runs over whole lane groups and a padded
// zero only ever adds fma(0, 0, l) = l. After each block the last `history`
// kept rows move to the front of the buffer; with blocks much longer than the
// window that copy is a small part of the reading. The buffer and the table
// come from the process's scratch pool, so a genome's chromosomes reuse the
// same pages instead of faulting in fresh ones.
//
// Work within a block is split into tiles of consecutive later rows: a tile
// owns its rows' window correlations, so threads never share an output and
// the order of the additions inside one correlation is that of the lanes
// alone. With a window of 100 rows of 5,000 observations, the rows one later
// row meets (4 MB) do not fit any private cache, so a tile sweeps the columns
// a stretch at a time and keeps each pair's lanes in memory in between: each
// stretch of a row is then fetched once per tile instead of once per pair.
//
// Inside a stretch, a few consecutive later rows (kept in the first-level
// cache) meet the rows of their window a few at a time in a register tile:
// 6 x 4 pairs with AVX-512, each pair's eight lanes in one register, so each
// step loads 10 vectors for 24 fused multiply-adds; 2 x 3 pairs with AVX2
// (two registers per pair). Pairs at the window's two edges, where a tile
// would reach outside the window or past the diagonal, go four at a time
// through a leaf of four independent pairs. Every leaf performs the same
// operations on each lane, so the partition never shows in the bits.
#include "table_kernel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "lanes.h"
#include "table_counts.h"
#include "table_stream.h"

namespace quorvex {

namespace {

// Most rows per tile and columns per stretch: a stretch of the tile's rows
// and their window, (w + kMaxTileRows) * kStretch doubles, fits the second-level
// cache for windows of a few hundred rows, next to the tile's lanes.
constexpr int kMaxTile = 6;
constexpr std::ptrdiff_t kStretch = 256;
constexpr double kBlockBytes = 256.0 * (1 << 20);
// Fewest rows between two reports to the listener within a block.
constexpr std::int64_t kTell = 512;

std::ptrdiff_t padded(std::ptrdiff_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

// The leaves carry each pair's lanes in state (8 doubles per pair) from one
// stretch of columns to the next; the sequence of operations on each lane is
// the same as in one sweep. A tile's pair (r, c) of later row a[r] and
// earlier row b[c] has its lanes at s[r * cols + c].
using OneFn = void (*)(const double*, const double*, std::ptrdiff_t, double*);
using ManyFn = void (*)(const double* const*, const double* const*, std::ptrdiff_t,
                        double* const*);

void acc_portable(const double* a, const double* b, std::ptrdiff_t n, double* state) {
  for (std::ptrdiff_t m = 0; m < n; m += kLanes) {
    for (int k = 0; k < kLanes; ++k) state[k] = std::fma(a[m + k], b[m + k], state[k]);
  }
}

void four_portable(const double* const* a, const double* const* b, std::ptrdiff_t n,
                   double* const* s) {
  for (int t = 0; t < 4; ++t) acc_portable(a[t], b[t], n, s[t]);
}

void tile_portable(const double* const* a, const double* const* b, std::ptrdiff_t n,
                   double* const* s) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) acc_portable(a[r], b[c], n, s[r * 4 + c]);
  }
}

#ifdef QUORVEX_FMA_BUILD
__attribute__((target("avx2,fma"))) void acc_avx2(const double* a, const double* b,
                                                    std::ptrdiff_t n, double* state) {
  __m256d lo = _mm256_loadu_pd(state);
  __m256d hi = _mm256_loadu_pd(state + 4);
  for (std::ptrdiff_t m = 0; m < n; m += kLanes) {
    lo = _mm256_fmadd_pd(_mm256_loadu_pd(a + m), _mm256_loadu_pd(b + m), lo);
    hi = _mm256_fmadd_pd(_mm256_loadu_pd(a + m + 4), _mm256_loadu_pd(b + m + 4), hi);
  }
  _mm256_storeu_pd(state, lo);
  _mm256_storeu_pd(state + 4, hi);
}

__attribute__((target("avx2,fma"))) void four_avx2(const double* const* a,
                                                     const double* const* b, std::ptrdiff_t n,
                                                     double* const* s) {
  const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  const double *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m256d l0 = _mm256_loadu_pd(s[0]), h0 = _mm256_loadu_pd(s[0] + 4);
  __m256d l1 = _mm256_loadu_pd(s[1]), h1 = _mm256_loadu_pd(s[1] + 4);
  __m256d l2 = _mm256_loadu_pd(s[2]), h2 = _mm256_loadu_pd(s[2] + 4);
  __m256d l3 = _mm256_loadu_pd(s[3]), h3 = _mm256_loadu_pd(s[3] + 4);
  for (std::ptrdiff_t m = 0; m < n; m += kLanes) {
    l0 = _mm256_fmadd_pd(_mm256_loadu_pd(a0 + m), _mm256_loadu_pd(b0 + m), l0);
    h0 = _mm256_fmadd_pd(_mm256_loadu_pd(a0 + m + 4), _mm256_loadu_pd(b0 + m + 4), h0);
    l1 = _mm256_fmadd_pd(_mm256_loadu_pd(a1 + m), _mm256_loadu_pd(b1 + m), l1);
    h1 = _mm256_fmadd_pd(_mm256_loadu_pd(a1 + m + 4), _mm256_loadu_pd(b1 + m + 4), h1);
    l2 = _mm256_fmadd_pd(_mm256_loadu_pd(a2 + m), _mm256_loadu_pd(b2 + m), l2);
    h2 = _mm256_fmadd_pd(_mm256_loadu_pd(a2 + m + 4), _mm256_loadu_pd(b2 + m + 4), h2);
    l3 = _mm256_fmadd_pd(_mm256_loadu_pd(a3 + m), _mm256_loadu_pd(b3 + m), l3);
    h3 = _mm256_fmadd_pd(_mm256_loadu_pd(a3 + m + 4), _mm256_loadu_pd(b3 + m + 4), h3);
  }
  _mm256_storeu_pd(s[0], l0), _mm256_storeu_pd(s[0] + 4, h0);
  _mm256_storeu_pd(s[1], l1), _mm256_storeu_pd(s[1] + 4, h1);
  _mm256_storeu_pd(s[2], l2), _mm256_storeu_pd(s[2] + 4, h2);
  _mm256_storeu_pd(s[3], l3), _mm256_storeu_pd(s[3] + 4, h3);
}

// 2 later rows x 3 earlier rows: twelve accumulators, and per half of a lane
// group the two later rows' vectors and one earlier row's at a time.
__attribute__((target("avx2,fma"))) void tile_avx2(const double* const* a,
                                                     const double* const* b, std::ptrdiff_t n,
                                                     double* const* s) {
  const double *a0 = a[0], *a1 = a[1];
  const double *b0 = b[0], *b1 = b[1], *b2 = b[2];
  __m256d l00 = _mm256_loadu_pd(s[0]), h00 = _mm256_loadu_pd(s[0] + 4);
  __m256d l01 = _mm256_loadu_pd(s[1]), h01 = _mm256_loadu_pd(s[1] + 4);
  __m256d l02 = _mm256_loadu_pd(s[2]), h02 = _mm256_loadu_pd(s[2] + 4);
  __m256d l10 = _mm256_loadu_pd(s[3]), h10 = _mm256_loadu_pd(s[3] + 4);
  __m256d l11 = _mm256_loadu_pd(s[4]), h11 = _mm256_loadu_pd(s[4] + 4);
  __m256d l12 = _mm256_loadu_pd(s[5]), h12 = _mm256_loadu_pd(s[5] + 4);
  for (std::ptrdiff_t m = 0; m < n; m += kLanes) {
    // as in the AVX-512 tile: the earlier rows asked for eight lines ahead
    _mm_prefetch(reinterpret_cast<const char*>(b0 + m + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b1 + m + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b2 + m + 64), _MM_HINT_T0);
    __m256d x0 = _mm256_loadu_pd(a0 + m), x1 = _mm256_loadu_pd(a1 + m);
    __m256d y = _mm256_loadu_pd(b0 + m);
    l00 = _mm256_fmadd_pd(x0, y, l00), l10 = _mm256_fmadd_pd(x1, y, l10);
    y = _mm256_loadu_pd(b1 + m);
    l01 = _mm256_fmadd_pd(x0, y, l01), l11 = _mm256_fmadd_pd(x1, y, l11);
    y = _mm256_loadu_pd(b2 + m);
    l02 = _mm256_fmadd_pd(x0, y, l02), l12 = _mm256_fmadd_pd(x1, y, l12);
    x0 = _mm256_loadu_pd(a0 + m + 4), x1 = _mm256_loadu_pd(a1 + m + 4);
    y = _mm256_loadu_pd(b0 + m + 4);
    h00 = _mm256_fmadd_pd(x0, y, h00), h10 = _mm256_fmadd_pd(x1, y, h10);
    y = _mm256_loadu_pd(b1 + m + 4);
    h01 = _mm256_fmadd_pd(x0, y, h01), h11 = _mm256_fmadd_pd(x1, y, h11);
    y = _mm256_loadu_pd(b2 + m + 4);
    h02 = _mm256_fmadd_pd(x0, y, h02), h12 = _mm256_fmadd_pd(x1, y, h12);
  }
  _mm256_storeu_pd(s[0], l00), _mm256_storeu_pd(s[0] + 4, h00);
  _mm256_storeu_pd(s[1], l01), _mm256_storeu_pd(s[1] + 4, h01);
  _mm256_storeu_pd(s[2], l02), _mm256_storeu_pd(s[2] + 4, h02);
  _mm256_storeu_pd(s[3], l10), _mm256_storeu_pd(s[3] + 4, h10);
  _mm256_storeu_pd(s[4], l11), _mm256_storeu_pd(s[4] + 4, h11);
  _mm256_storeu_pd(s[5], l12), _mm256_storeu_pd(s[5] + 4, h12);
}

__attribute__((target("avx512f"))) void acc_avx512(const double* a, const double* b,
                                                     std::ptrdiff_t n, double* state) {
  __m512d l = _mm512_loadu_pd(state);
  for (std::ptrdiff_t m = 0; m < n; m += kLanes) {
    l = _mm512_fmadd_pd(_mm512_loadu_pd(a + m), _mm512_loadu_pd(b + m), l);
  }
  _mm512_storeu_pd(state, l);
}

__attribute__((target("avx512f"))) void four_avx512(const double* const* a,
                                                      const double* const* b,
                                                      std::ptrdiff_t n, double* const* s) {
  const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  const double *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m512d l0 = _mm512_loadu_pd(s[0]), l1 = _mm512_loadu_pd(s[1]);
  __m512d l2 = _mm512_loadu_pd(s[2]), l3 = _mm512_loadu_pd(s[3]);
  for (std::ptrdiff_t m = 0; m < n; m += kLanes) {
    l0 = _mm512_fmadd_pd(_mm512_loadu_pd(a0 + m), _mm512_loadu_pd(b0 + m), l0);
    l1 = _mm512_fmadd_pd(_mm512_loadu_pd(a1 + m), _mm512_loadu_pd(b1 + m), l1);
    l2 = _mm512_fmadd_pd(_mm512_loadu_pd(a2 + m), _mm512_loadu_pd(b2 + m), l2);
    l3 = _mm512_fmadd_pd(_mm512_loadu_pd(a3 + m), _mm512_loadu_pd(b3 + m), l3);
  }
  _mm512_storeu_pd(s[0], l0), _mm512_storeu_pd(s[1], l1);
  _mm512_storeu_pd(s[2], l2), _mm512_storeu_pd(s[3], l3);
}

#define QUORVEX_ROW6(c, y)              \
  c##0 = _mm512_fmadd_pd(x0, y, c##0); \
  c##1 = _mm512_fmadd_pd(x1, y, c##1); \
  c##2 = _mm512_fmadd_pd(x2, y, c##2); \
  c##3 = _mm512_fmadd_pd(x3, y, c##3); \
  c##4 = _mm512_fmadd_pd(x4, y, c##4); \
  c##5 = _mm512_fmadd_pd(x5, y, c##5)
#define QUORVEX_LOAD6(c, k)                                                  \
  __m512d c##0 = _mm512_loadu_pd(s[k]), c##1 = _mm512_loadu_pd(s[4 + k]);   \
  __m512d c##2 = _mm512_loadu_pd(s[8 + k]), c##3 = _mm512_loadu_pd(s[12 + k]); \
  __m512d c##4 = _mm512_loadu_pd(s[16 + k]), c##5 = _mm512_loadu_pd(s[20 + k])
#define QUORVEX_STORE6(c, k)                                            \
  _mm512_storeu_pd(s[k], c##0), _mm512_storeu_pd(s[4 + k], c##1);       \
  _mm512_storeu_pd(s[8 + k], c##2), _mm512_storeu_pd(s[12 + k], c##3);  \
  _mm512_storeu_pd(s[16 + k], c##4), _mm512_storeu_pd(s[20 + k], c##5)

// 6 later rows x 4 earlier rows: twenty-four accumulators, the later rows'
// vectors held while each earlier row's vector is loaded once; an earlier
// row then serves six pairs per load, which keeps the second-level cache,
// where the window's rows live, below its bandwidth.
__attribute__((target("avx512f"))) void tile_avx512(const double* const* a,
                                                      const double* const* b,
                                                      std::ptrdiff_t n, double* const* s) {
  const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3], *a4 = a[4], *a5 = a[5];
  const double *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  // p<c><r>: earlier row c, later row r, lanes at s[r * 4 + c]
  QUORVEX_LOAD6(p0, 0);
  QUORVEX_LOAD6(p1, 1);
  QUORVEX_LOAD6(p2, 2);
  QUORVEX_LOAD6(p3, 3);
  for (std::ptrdiff_t m = 0; m < n; m += kLanes) {
    const __m512d x0 = _mm512_loadu_pd(a0 + m), x1 = _mm512_loadu_pd(a1 + m);
    const __m512d x2 = _mm512_loadu_pd(a2 + m), x3 = _mm512_loadu_pd(a3 + m);
    const __m512d x4 = _mm512_loadu_pd(a4 + m), x5 = _mm512_loadu_pd(a5 + m);
    // The earlier rows come from the second-level cache, four streams at a
    // time; asking for them eight lines ahead keeps the loop on the FMAs
    // (about 6% faster on one core). Past a row's end the hint is harmless.
    _mm_prefetch(reinterpret_cast<const char*>(b0 + m + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b1 + m + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b2 + m + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b3 + m + 64), _MM_HINT_T0);
    __m512d y = _mm512_loadu_pd(b0 + m);
    QUORVEX_ROW6(p0, y);
    y = _mm512_loadu_pd(b1 + m);
    QUORVEX_ROW6(p1, y);
    y = _mm512_loadu_pd(b2 + m);
    QUORVEX_ROW6(p2, y);
    y = _mm512_loadu_pd(b3 + m);
    QUORVEX_ROW6(p3, y);
  }
  QUORVEX_STORE6(p0, 0);
  QUORVEX_STORE6(p1, 1);
  QUORVEX_STORE6(p2, 2);
  QUORVEX_STORE6(p3, 3);
}
#undef QUORVEX_ROW6
#undef QUORVEX_LOAD6
#undef QUORVEX_STORE6

bool has_fma() { return cpu_has_avx2_fma(); }

bool has_avx512() { return cpu_has_avx512f(); }
#endif

struct Dots {
  int rows;  // later rows of a tile
  int cols;  // earlier rows of a tile
  OneFn one;
  ManyFn four;  // four unrelated pairs
  ManyFn tile;  // rows x cols pairs

  double dot(const double* a, const double* b, std::ptrdiff_t n) const {
    double state[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    one(a, b, n, state);
    return reduce_lanes(state);
  }
};

Build pick_isa(Isa isa) {
#ifdef QUORVEX_FMA_BUILD
  if (isa == Isa::best && has_avx512()) return Build::avx512;
  if (isa != Isa::portable && has_fma()) return Build::avx2;
#endif
  (void)isa;
  return Build::portable;
}

Dots pick_dots(Isa isa) {
  switch (pick_isa(isa)) {
#ifdef QUORVEX_FMA_BUILD
    case Build::avx512:
      return Dots{6, 4, acc_avx512, four_avx512, tile_avx512};
    case Build::avx2:
      return Dots{2, 3, acc_avx2, four_avx2, tile_avx2};
#endif
    default:
      return Dots{4, 4, acc_portable, four_portable, tile_portable};
  }
}

inline double correlation(double d, double dii, double djj) {
  const double r = d / std::sqrt(dii * djj);
  return std::min(1.0, std::max(-1.0, r));
}

// Reads rows [begin, end) of the source scaled into rows of `stride` doubles
// at out, padded with zeros; zero[r] as read_scaled sets it.
void read_padded(const RowSource& source, std::ptrdiff_t begin, std::ptrdiff_t end,
                 double* out, std::ptrdiff_t stride, unsigned char* zero) {
  source.read_scaled(begin, end, out, stride, zero);
  const std::ptrdiff_t cols = source.cols();
  for (std::ptrdiff_t r = 0; r < end - begin; ++r) {
    std::fill(out + r * stride + cols, out + (r + 1) * stride, 0.0);
  }
}

// Each of `count` rows of `stride` doubles at x with itself, four rows at a
// time through independent accumulators: one row alone would wait on the
// latency of every multiply-add.
void self_dots(const Dots& dots, const double* x, std::ptrdiff_t count, std::ptrdiff_t stride,
               double* out) {
  std::ptrdiff_t r = 0;
  for (; r + 4 <= count; r += 4) {
    double lanes[4][kLanes] = {};
    const double* rows[4];
    double* st[4];
    for (int t = 0; t < 4; ++t) {
      rows[t] = x + (r + t) * stride;
      st[t] = lanes[t];
    }
    dots.four(rows, rows, stride, st);
    for (int t = 0; t < 4; ++t) out[r + t] = reduce_lanes(lanes[t]);
  }
  for (; r < count; ++r) out[r] = dots.dot(x + r * stride, x + r * stride, stride);
}

// What the multiplying pass keeps of each row it reads: its dot product with
// itself, and whether it is a row of zeros.
struct DotInfo {
  double self;
  unsigned char zero;
};

using RowStream = BlockStream<double, DotInfo>;

// Rows per chunk of pair work: a few million multiply-adds, so that threads
// balance and the poll is asked often.
std::ptrdiff_t pair_grain(std::ptrdiff_t pairs_per_row, std::ptrdiff_t cols, std::ptrdiff_t len,
                          int threads) {
  const std::ptrdiff_t cost = std::max<std::ptrdiff_t>(1, pairs_per_row * cols);
  const std::ptrdiff_t by_cost = std::max<std::ptrdiff_t>(1, 4000000 / cost);
  const std::ptrdiff_t by_threads = std::max<std::ptrdiff_t>(1, len / (4 * threads));
  return std::min(by_cost, by_threads);
}

// Pairs that fit no tile, run four at a time.
class PairQueue {
 public:
  PairQueue(const Dots& dots, std::ptrdiff_t len) : dots_(dots), len_(len) {}
  void add(const double* a, const double* b, double* s) {
    a_[count_] = a;
    b_[count_] = b;
    s_[count_] = s;
    if (++count_ == 4) {
      dots_.four(a_, b_, len_, s_);
      count_ = 0;
    }
  }
  void flush() {
    for (int t = 0; t < count_; ++t) dots_.one(a_[t], b_[t], len_, s_[t]);
    count_ = 0;
  }

 private:
  const Dots& dots_;
  std::ptrdiff_t len_;
  const double* a_[4];
  const double* b_[4];
  double* s_[4];
  int count_ = 0;
};

// The correlations of rows [j0, j1) with the w rows before each, written to
// cor. The columns are taken a stretch at a time, the pairs of the tile inside
// each stretch; state holds every pair's lanes in between.
void window_tile(const RowStream& s, const Dots& dots, std::int64_t j0, std::int64_t j1,
                 std::ptrdiff_t w, double* cor, std::vector<double>& state) {
  const std::ptrdiff_t n = s.stride();
  const int R = dots.rows;
  const int C = dots.cols;
  state.assign(static_cast<std::size_t>((j1 - j0) * w * kLanes), 0.0);
  auto lanes = [&](std::int64_t j, std::int64_t i) {
    return state.data() + ((j - j0) * w + (j - 1 - i)) * kLanes;
  };
  const double* a[kMaxTile];
  const double* b[kMaxTile];
  double* st[kMaxTile * kMaxTile];
  double junk[kLanes];
  for (std::ptrdiff_t m0 = 0; m0 < n; m0 += kStretch) {
    const std::ptrdiff_t len = std::min(kStretch, n - m0);
    PairQueue queue(dots, len);
    for (std::int64_t jb = j0; jb < j1; jb += R) {
      const std::int64_t jn = std::min<std::int64_t>(R, j1 - jb);
      // Earlier rows [covered, jb) meet every later row of the group in
      // tiles, reaching back to the window of the group's first row; a tile's
      // pairs beyond a later row's window are computed into `junk` and never
      // read. The rest of each row's window goes through the queue.
      std::int64_t covered = jb;
      if (jn == R) {
        for (int r = 0; r < R; ++r) a[r] = s.row(jb + r) + m0;
        std::int64_t g = jb - C;
        for (; g >= 0 && g + C - 1 >= jb - w; g -= C) {
          for (int c = 0; c < C; ++c) {
            b[c] = s.row(g + c) + m0;
            for (int r = 0; r < R; ++r) {
              st[r * C + c] = g + c >= jb + r - w ? lanes(jb + r, g + c) : junk;
            }
          }
          dots.tile(a, b, len, st);
        }
        covered = g + C;
      }
      for (std::int64_t j = jb; j < jb + jn; ++j) {
        const double* rj = s.row(j) + m0;
        for (std::int64_t i = std::max<std::int64_t>(0, j - w); i < covered; ++i) {
          queue.add(rj, s.row(i) + m0, lanes(j, i));
        }
        for (std::int64_t i = std::max({covered, jb, j - w}); i < j; ++i) {
          queue.add(rj, s.row(i) + m0, lanes(j, i));
        }
      }
    }
    queue.flush();
  }
  for (std::int64_t j = j0; j < j1; ++j) {
    const std::int64_t stop = std::max<std::int64_t>(0, j - w);
    for (std::int64_t i = j - 1; i >= stop; --i) {
      const std::ptrdiff_t d = j - 1 - i;
      cor[j * w + d] = correlation(reduce_lanes(lanes(j, i)), s.info[i].self, s.info[j].self);
    }
  }
}

}  // namespace

std::ptrdiff_t block_rows(std::ptrdiff_t asked, std::ptrdiff_t cols) {
  if (asked > 0) return asked;
  const double row = 8.0 * static_cast<double>(padded(std::max<std::ptrdiff_t>(cols, 1)));
  const double fit = std::floor(kBlockBytes / row);
  return static_cast<std::ptrdiff_t>(std::max(16.0, std::min(8192.0, fit)));
}

const char* build_name(Build build) {
  switch (build) {
    case Build::avx512:
      return "avx512";
    case Build::avx2:
      return "avx2";
    default:
      return "portable";
  }
}

const char* kernel_isa(Isa isa) { return build_name(pick_isa(isa)); }

Scratch window_table(std::ptrdiff_t total, std::ptrdiff_t w) {
  try {
    return Scratch(static_cast<std::size_t>(total) * static_cast<std::size_t>(w));
  } catch (const std::bad_alloc&) {
    char gb[32];
    std::snprintf(gb, sizeof gb, "%.1f", 8.0 * static_cast<double>(total) * w / 1e9);
    throw std::runtime_error(std::string("cannot allocate ") + gb +
                             " GB for the window correlations of " + std::to_string(total) +
                             " rows; use a smaller window");
  }
}

void finish_window(WindowCorrelations& out, const KernelOptions& options) {
  const std::ptrdiff_t w = out.window;
  const std::int64_t q = out.size();
  if (options.listener) options.listener->rows_ready(out.cor.data(), w, q, true);
  const std::ptrdiff_t we = std::min<std::ptrdiff_t>(w, std::max<std::int64_t>(q - 1, 0));
  if (we < w) {
    // Fewer kept rows than the window: the same correlations, packed tighter.
    for (std::int64_t j = 0; j < q; ++j) {
      for (std::ptrdiff_t d = 0; d < we; ++d) out.cor[j * we + d] = out.cor[j * w + d];
    }
    out.window = we;
  }
}

void run_window_tiles(std::int64_t fresh, std::int64_t end, std::int64_t tile, std::ptrdiff_t w,
                      int threads, Poll& poll, const KernelOptions& options, const double* cor,
                      const std::function<void(std::int64_t, std::int64_t)>& work) {
  const std::ptrdiff_t tiles = (end - fresh + tile - 1) / tile;
  // The listener hears of the finished rows during the block too, from
  // the calling thread between its tiles, so that a tree grown beside the
  // kernel does not wait for the whole block: with one block per
  // chromosome (10^5 markers over 22 chromosomes) it would otherwise be
  // grown after the kernel, not beside it.
  std::unique_ptr<std::atomic<unsigned char>[]> finished(
      new std::atomic<unsigned char>[static_cast<std::size_t>(tiles)]);
  for (std::ptrdiff_t t = 0; t < tiles; ++t) finished[t].store(0, std::memory_order_relaxed);
  const std::thread::id caller = std::this_thread::get_id();
  std::ptrdiff_t told = 0;
  std::int64_t told_rows = fresh;
  parallel_for(tiles, threads, 1, poll, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t t = b; t < e; ++t) {
      const std::int64_t j0 = fresh + t * tile;
      work(j0, std::min<std::int64_t>(j0 + tile, end));
      finished[t].store(1, std::memory_order_release);
    }
    if (options.listener == nullptr || std::this_thread::get_id() != caller) return;
    while (told < tiles && finished[told].load(std::memory_order_acquire)) ++told;
    const std::int64_t done = std::min<std::int64_t>(fresh + told * tile, end);
    // a step of at least a window and kTell rows, so that the tree is not
    // woken for every tile
    if (done - told_rows >= std::max<std::int64_t>(w, kTell) && done < end) {
      options.listener->rows_ready(cor, w, done, false);
      told_rows = done;
    }
  });
  if (options.listener) options.listener->rows_ready(cor, w, end, false);
}

WindowCorrelations window_correlations(const RowSource& source, const KernelOptions& options,
                                       Poll& poll) {
  if (options.window < 1) throw std::invalid_argument("the window must be at least 1");
  if (counted_rows(source, options)) return window_counts(source, options, poll);
  const std::ptrdiff_t w = options.window;
  const Dots dots = pick_dots(options.isa);
  const std::ptrdiff_t stride = padded(source.cols());
  // A tile reaches up to cols - 1 rows beyond a row's window.
  RowStream s(
      source.rows(), source.cols(), stride, w + dots.cols - 1, options.block,
      std::max(options.threads, 1),
      [&](std::ptrdiff_t first, std::ptrdiff_t count, double* at, DotInfo* info) {
        thread_local std::vector<unsigned char> zero;
        thread_local std::vector<double> self;
        zero.resize(static_cast<std::size_t>(count));
        self.resize(static_cast<std::size_t>(count));
        read_padded(source, first, first + count, at, stride, zero.data());
        self_dots(dots, at, count, stride, self.data());
        for (std::ptrdiff_t r = 0; r < count; ++r) info[r] = DotInfo{self[r], zero[r]};
      },
      [](const DotInfo& d) { return d.zero != 0; });
  return stream_window(s, source.rows(), dots.rows, options, poll,
                       [&](std::int64_t j0, std::int64_t j1, double* cor) {
                         thread_local std::vector<double> state;
                         window_tile(s, dots, j0, j1, w, cor, state);
                       });
}

std::vector<double> pair_correlations(
    const RowSource& source, const std::vector<std::int64_t>& kept,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs,
    const KernelOptions& options, Poll& poll) {
  std::vector<double> out(pairs.size(), std::numeric_limits<double>::quiet_NaN());
  if (pairs.empty()) return out;
  const std::int64_t q = static_cast<std::int64_t>(kept.size());
  for (const auto& pr : pairs) {
    if (std::min(pr.first, pr.second) < 0 || std::max(pr.first, pr.second) >= q) {
      throw std::out_of_range("pair outside the kept rows");
    }
  }
  const Dots dots = pick_dots(options.isa);
  const int threads = std::max(options.threads, 1);
  const std::ptrdiff_t stride = padded(source.cols());
  std::unique_ptr<CountKernel> counts;
  if (counted_rows(source, options)) counts = std::make_unique<CountKernel>(options.isa, source.cols());
  std::vector<std::uint64_t> planes;
  std::vector<RowCounts> row_counts;
  // Pairs in the order of their earlier row, taken in groups whose rows fit
  // the budget of one block.
  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  auto lower = [&](std::size_t k) { return std::min(pairs[k].first, pairs[k].second); };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return lower(x) < lower(y); });
  const std::size_t room =
      static_cast<std::size_t>(std::max<std::ptrdiff_t>(2, block_rows(0, source.cols())));
  Scratch buf(counts ? 0 : room * static_cast<std::size_t>(stride));
  std::vector<unsigned char> zero(room);
  std::vector<double> self(room);
  std::vector<std::int64_t> rows;
  std::size_t next = 0;
  while (next < order.size()) {
    // The next group: as many pairs as bring at most `room` distinct rows.
    std::set<std::int64_t> seen;
    std::size_t stop = next;
    for (; stop < order.size(); ++stop) {
      const auto& pr = pairs[order[stop]];
      const std::size_t more = seen.size() + (seen.count(pr.first) == 0) +
                               (pr.second != pr.first && seen.count(pr.second) == 0);
      if (more > room) break;
      seen.insert(pr.first);
      seen.insert(pr.second);
    }
    rows.assign(seen.begin(), seen.end());
    auto slot = [&](std::int64_t k) {
      return static_cast<std::ptrdiff_t>(std::lower_bound(rows.begin(), rows.end(), k) -
                                         rows.begin());
    };
    // Runs of consecutive source rows are read in one call each.
    std::vector<std::ptrdiff_t> runs;
    for (std::size_t t = 0; t < rows.size(); ++t) {
      if (t == 0 || kept[rows[t]] != kept[rows[t - 1]] + 1) runs.push_back(t);
    }
    runs.push_back(static_cast<std::ptrdiff_t>(rows.size()));
    const std::ptrdiff_t nruns = static_cast<std::ptrdiff_t>(runs.size()) - 1;
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(stop - next);
    // Hard calls are counted as the window pass counted them, so that a
    // pair has one correlation however it was reached.
    const std::ptrdiff_t rw = counts ? counts->row_words() : stride;
    if (counts) {
      planes.resize(rows.size() * static_cast<std::size_t>(rw));
      row_counts.resize(rows.size());
    }
    parallel_for(nruns, threads, 1, poll, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t u = b; u < e; ++u) {
        const std::ptrdiff_t t0 = runs[u];
        const std::ptrdiff_t t1 = runs[u + 1];
        const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(kept[rows[t0]]);
        if (counts) {
          source.read_planes(first, first + (t1 - t0), planes.data() + t0 * rw);
        } else {
          read_padded(source, first, first + (t1 - t0), buf.data() + t0 * stride, stride,
                      zero.data() + t0);
        }
        for (std::ptrdiff_t t = t0; t < t1; ++t) {
          if (counts) {
            row_counts[t] = counts->summarize(planes.data() + t * rw);
            zero[t] = row_counts[t].self == 0;
          }
          if (zero[t]) throw std::runtime_error("the source changed between two reads");
        }
        if (!counts) self_dots(dots, buf.data() + t0 * stride, t1 - t0, stride, self.data() + t0);
      }
    });
    parallel_for(len, threads, pair_grain(1, rw, len, threads), poll,
                 [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                   for (std::ptrdiff_t t = b; t < e; ++t) {
                     const std::size_t k = order[next + t];
                     const std::ptrdiff_t x = slot(pairs[k].first);
                     const std::ptrdiff_t y = slot(pairs[k].second);
                     out[k] = counts ? counts->correlation(planes.data() + x * rw, row_counts[x],
                                                           planes.data() + y * rw, row_counts[y])
                                     : correlation(dots.dot(buf.data() + x * stride,
                                                            buf.data() + y * stride, stride),
                                                   self[x], self[y]);
                   }
                 });
    next = stop;
  }
  return out;
}

}  // namespace quorvex

// The counting kernel streams planes the way the multiplying one streams
// doubles: one buffer of (history + block) rows, the last `history` kept
// rows moved to the front after each block, tiles of consecutive later rows
// owning their rows' correlations. Counts are integers, so neither the tile
// shapes nor the stretches of words (taken so that a window of wide rows
// stays in the second-level cache) nor the thread count can show in them.
//
// With 1% of calls missing nearly every row has one, so the common pair
// counts eight intersections per 64 individuals: S = sum g g' (three), then
// sum g m' and sum m g' (two each) and sum m m' (one). The register tile
// holds 2 x 2 pairs with their four sums each; the AVX-512 build counts with
// VPOPCNTQ, the AVX2 build with the nibble table (vpshufb) and vpsadbw, the
// portable one with __builtin_popcountll.
#include "table_counts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "lanes.h"
#include "table_stream.h"

namespace quorvex {

namespace {

// Exact integers beyond 64 bits (GCC and Clang on 64-bit targets).
__extension__ typedef __int128 Wide;

// Words per stretch: a stretch of a window of 100
// rows' four planes (100 * 4 * 256 * 8 bytes = 800 KB) fits the second-level
// cache; rows of up to 16,384 individuals are one stretch.
constexpr std::ptrdiff_t kStretch = 256;

// Each term of a pair's integer is at most 4 N^3 in magnitude (n, |s| <= 2 N,
// the counts <= 4 N), five of them: below 2^63 up to this N.
constexpr std::ptrdiff_t kExact64 = 700000;

// Words the peak chains start from (each chain loads kWords of them).
alignas(64) const std::uint64_t kChainSeed[20] = {
    0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL, 0x94d049bb133111ebULL,
    0x2545f4914f6cdd1dULL, 0xd6e8feb86659fd93ULL, 0xa0761d6478bd642fULL,
    0xe7037ed1a0b428dbULL, 0x8ebc6af09c88c6e3ULL, 0x589965cc75374cc3ULL,
    0x1d8e4e27c47d124fULL, 0xff51afd7ed558ccdULL, 0xc4ceb9fe1a85ec53ULL,
    0x6a09e667f3bcc909ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

namespace portable {
using V = std::uint64_t;
constexpr std::ptrdiff_t kWords = 1;
inline V zero() { return 0; }
inline V load(const std::uint64_t* p) { return *p; }
inline V vand(V a, V b) { return a & b; }
inline V vadd(V a, V b) { return a + b; }
inline V twice(V a) { return a << 1; }
inline V pop(V a) { return static_cast<V>(__builtin_popcountll(a)); }
inline std::int64_t total(V a) { return static_cast<std::int64_t>(a); }
inline void add_totals(V a, V b, V c, V d, std::int64_t* o) {
  o[0] += total(a), o[1] += total(b), o[2] += total(c), o[3] += total(d);
}
inline void ahead(const std::uint64_t*) {}
inline void opaque(V& v) { asm volatile("" : "+r"(v)); }
#include "table_counts_tile.h"
}  // namespace portable

#ifdef QUORVEX_FMA_BUILD
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = __m256i;
constexpr std::ptrdiff_t kWords = 4;
inline V zero() { return _mm256_setzero_si256(); }
inline V load(const std::uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline V vand(V a, V b) { return _mm256_and_si256(a, b); }
inline V vadd(V a, V b) { return _mm256_add_epi64(a, b); }
inline V twice(V a) { return _mm256_slli_epi64(a, 1); }
// each byte's count from a table of the sixteen nibbles, then the eight
// bytes of each lane summed
inline V pop(V a) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(a, low));
  const __m256i hi =
      _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(a, 4), low));
  return _mm256_sad_epu8(_mm256_add_epi8(lo, hi), _mm256_setzero_si256());
}
inline std::int64_t total(V a) {
  alignas(32) std::int64_t l[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), a);
  return (l[0] + l[1]) + (l[2] + l[3]);
}
inline void add_totals(V a, V b, V c, V d, std::int64_t* o) {
  o[0] += total(a), o[1] += total(b), o[2] += total(c), o[3] += total(d);
}
inline void ahead(const std::uint64_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}
inline void opaque(V& v) { asm volatile("" : "+x"(v)); }
#include "table_counts_tile.h"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vpopcntdq")
namespace avx512 {
using V = __m512i;
constexpr std::ptrdiff_t kWords = 8;
inline V zero() { return _mm512_setzero_si512(); }
inline V load(const std::uint64_t* p) { return _mm512_loadu_si512(p); }
inline V vand(V a, V b) { return _mm512_and_si512(a, b); }
inline V vadd(V a, V b) { return _mm512_add_epi64(a, b); }
inline V twice(V a) { return _mm512_slli_epi64(a, 1); }
inline V pop(V a) { return _mm512_popcnt_epi64(a); }
inline std::int64_t total(V a) { return _mm512_reduce_add_epi64(a); }
// Four sums in one tree of shuffles: pairs of lanes within each 128-bit
// chunk, then chunks, then halves.
inline void add_totals(V a, V b, V c, V d, std::int64_t* o) {
  const V ab = _mm512_add_epi64(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
  const V cd = _mm512_add_epi64(_mm512_unpacklo_epi64(c, d), _mm512_unpackhi_epi64(c, d));
  const V t = _mm512_add_epi64(_mm512_shuffle_i64x2(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)),
                               _mm512_shuffle_i64x2(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
  const V u = _mm512_add_epi64(t, _mm512_shuffle_i64x2(t, t, _MM_SHUFFLE(2, 3, 0, 1)));
  alignas(64) std::int64_t l[8];
  _mm512_store_si512(l, u);
  o[0] += l[0], o[1] += l[1], o[2] += l[4], o[3] += l[5];
}
inline void ahead(const std::uint64_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}
inline void opaque(V& v) { asm volatile("" : "+v"(v)); }
#include "table_counts_tile.h"
}  // namespace avx512
#pragma GCC pop_options
#endif

// Non-inline entries per build, each compiled for its own instruction set.
#define QUORVEX_COUNT_ENTRIES(ns, attr)                                                  \
  attr void ns##_tile_miss(const std::uint64_t* const* a, const std::uint64_t* const* b, \
                           const std::uint64_t* const* n, std::ptrdiff_t w,              \
                           std::ptrdiff_t k0, std::ptrdiff_t k1, std::int64_t* const* o) { \
    ns::count_tile<CountKernel::kRows, CountKernel::kCols, true>(a, b, n, w, k0, k1, o); \
  }                                                                                      \
  attr void ns##_tile_full(const std::uint64_t* const* a, const std::uint64_t* const* b, \
                           const std::uint64_t* const* n, std::ptrdiff_t w,              \
                           std::ptrdiff_t k0, std::ptrdiff_t k1, std::int64_t* const* o) { \
    ns::count_tile<CountKernel::kRows, CountKernel::kCols, false>(a, b, n, w, k0, k1, o); \
  }                                                                                      \
  attr void ns##_wide(const std::uint64_t* const* a, const std::uint64_t* const* b,      \
                      const std::uint64_t* const* n, std::ptrdiff_t w, std::ptrdiff_t k0, \
                      std::ptrdiff_t k1, std::int64_t* const* o) {                       \
    ns::count_full<CountKernel::kFullRows, CountKernel::kFullCols>(a, b, n, w, k0, k1, o); \
  }                                                                                      \
  attr void ns##_one(const std::uint64_t* a, const std::uint64_t* b, std::ptrdiff_t w,   \
                     std::ptrdiff_t k0, std::ptrdiff_t k1, bool miss, std::int64_t* o) { \
    if (miss) {                                                                          \
      ns::count_tile<1, 1, true>(&a, &b, &b, w, k0, k1, &o);                             \
    } else {                                                                             \
      ns::count_tile<1, 1, false>(&a, &b, &b, w, k0, k1, &o);                            \
    }                                                                                    \
  }                                                                                      \
  attr void ns##_row(const std::uint64_t* p, std::ptrdiff_t w, std::int64_t* o) {        \
    ns::count_row(p, w, o);                                                              \
  }                                                                                      \
  attr std::int64_t ns##_chains(std::int64_t steps) { return ns::count_chains(steps); }

QUORVEX_COUNT_ENTRIES(portable, )
#ifdef QUORVEX_FMA_BUILD
QUORVEX_COUNT_ENTRIES(avx2, __attribute__((target("avx2"))))
QUORVEX_COUNT_ENTRIES(avx512, __attribute__((target("avx512f,avx512vpopcntdq"))))
#endif
#undef QUORVEX_COUNT_ENTRIES

using TileFn = void (*)(const std::uint64_t* const*, const std::uint64_t* const*,
                        const std::uint64_t* const*, std::ptrdiff_t, std::ptrdiff_t,
                        std::ptrdiff_t, std::int64_t* const*);
using OneFn = void (*)(const std::uint64_t*, const std::uint64_t*, std::ptrdiff_t,
                       std::ptrdiff_t, std::ptrdiff_t, bool, std::int64_t*);
using RowFn = void (*)(const std::uint64_t*, std::ptrdiff_t, std::int64_t*);

struct CountFns {
  TileFn miss;
  TileFn full;
  TileFn wide;
  OneFn one;
  RowFn row;
  std::int64_t (*chains)(std::int64_t);
  std::int64_t words;  // per register
};

CountFns fns_of(Build build) {
  switch (build) {
#ifdef QUORVEX_FMA_BUILD
    case Build::avx512:
      return {avx512_tile_miss, avx512_tile_full, avx512_wide, avx512_one,
              avx512_row,       avx512_chains,    8};
    case Build::avx2:
      return {avx2_tile_miss, avx2_tile_full, avx2_wide, avx2_one,
              avx2_row,       avx2_chains,    4};
#endif
    default:
      return {portable_tile_miss, portable_tile_full, portable_wide, portable_one,
              portable_row,       portable_chains,    1};
  }
}

Build pick_counts(Isa isa) {
#ifdef QUORVEX_FMA_BUILD
  static const bool vpopcnt =
      cpu_has_avx512f() && __builtin_cpu_supports("avx512vpopcntdq");
  if (isa == Isa::best && vpopcnt) return Build::avx512;
  if (isa != Isa::portable && cpu_has_avx2()) return Build::avx2;
#endif
  (void)isa;
  return Build::portable;
}

// The nearest double to v: one instruction while v fits 64 bits (nearly
// always), the library's conversion beyond; both round to nearest, so the
// bits are the same.
inline double to_double(Wide v) {
  const Wide top = std::numeric_limits<std::int64_t>::max();
  if (v <= top && v >= -top) return static_cast<double>(static_cast<std::int64_t>(v));
  return static_cast<double>(v);
}

inline double clamped(double d, double dii, double djj) {
  const double r = d / std::sqrt(dii * djj);
  return std::min(1.0, std::max(-1.0, r));
}

using PlaneStream = BlockStream<std::uint64_t, RowCounts>;

// The correlations of kept rows [j0, j1) with the w rows before each, as
// window_tile in table_kernel.cpp lays its pairs out: groups of R later rows
// meet C earlier rows at a time through tile(a, b, next, k0, k1, missing,
// out), a tile's pairs beyond a row's window go to `junk`, the rest one pair
// at a time.
template <int R, int C, class Tile>
void count_window_tile(const PlaneStream& s, const CountKernel& kernel, std::int64_t j0,
                       std::int64_t j1, std::ptrdiff_t w, double* cor,
                       std::vector<std::int64_t>& state, Tile&& tile) {
  const std::ptrdiff_t words = kernel.words();
  state.assign(static_cast<std::size_t>((j1 - j0) * w * 4), 0);
  auto sums = [&](std::int64_t j, std::int64_t i) {
    return state.data() + ((j - j0) * w + (j - 1 - i)) * 4;
  };
  const std::uint64_t* a[R];
  const std::uint64_t* b[C];
  const std::uint64_t* next[C];
  std::int64_t* out[R * C];
  std::int64_t junk[4];
  for (std::ptrdiff_t k0 = 0; k0 < words; k0 += kStretch) {
    const std::ptrdiff_t k1 = std::min(words, k0 + kStretch);
    for (std::int64_t jb = j0; jb < j1; jb += R) {
      const std::int64_t jn = std::min<std::int64_t>(R, j1 - jb);
      std::int64_t covered = jb;
      if (jn == R) {
        bool later_missing = false;
        for (int r = 0; r < R; ++r) {
          a[r] = s.row(jb + r);
          later_missing |= s.info[jb + r].missing;
        }
        std::int64_t g = jb - C;
        for (; g >= 0 && g + C - 1 >= jb - w; g -= C) {
          bool missing = later_missing;
          const bool last = g - C < 0 || g - 1 < jb - w;
          for (int c = 0; c < C; ++c) {
            b[c] = s.row(g + c);
            next[c] = last ? b[c] : s.row(g - C + c);
            missing |= s.info[g + c].missing;
            for (int r = 0; r < R; ++r) {
              out[r * C + c] = g + c >= jb + r - w ? sums(jb + r, g + c) : junk;
            }
          }
          tile(a, b, next, k0, k1, missing, out);
        }
        covered = g + C;
      }
      for (std::int64_t j = jb; j < jb + jn; ++j) {
        const std::uint64_t* rj = s.row(j);
        const bool mj = s.info[j].missing;
        for (std::int64_t i = std::max<std::int64_t>(0, j - w); i < covered; ++i) {
          kernel.one(rj, s.row(i), k0, k1, mj || s.info[i].missing, sums(j, i));
        }
        for (std::int64_t i = std::max({covered, jb, j - w}); i < j; ++i) {
          kernel.one(rj, s.row(i), k0, k1, mj || s.info[i].missing, sums(j, i));
        }
      }
    }
  }
  for (std::int64_t j = j0; j < j1; ++j) {
    const std::int64_t stop = std::max<std::int64_t>(0, j - w);
    for (std::int64_t i = j - 1; i >= stop; --i) {
      cor[j * w + (j - 1 - i)] = kernel.from_counts(sums(j, i), s.info[j], s.info[i]);
    }
  }
}

}  // namespace

CountKernel::CountKernel(Isa isa, std::ptrdiff_t cols)
    : build_(pick_counts(isa)), cols_(cols), words_(plane_words(cols)) {}

RowCounts CountKernel::summarize(const std::uint64_t* planes) const {
  std::int64_t c[4];
  fns_of(build_).row(planes, words_, c);
  // c: hets, homs, carriers, missing
  RowCounts out;
  out.n = static_cast<std::int64_t>(cols_) - c[3];
  out.s = c[2] + c[1];
  const std::int64_t ss = c[0] + 4 * c[1];
  out.missing = c[3] > 0;
  const Wide self = static_cast<Wide>(out.n) *
                    (static_cast<Wide>(out.n) * ss - static_cast<Wide>(out.s) * out.s);
  out.self = to_double(self);
  return out;
}

void CountKernel::tile(const std::uint64_t* const* a, const std::uint64_t* const* b,
                       const std::uint64_t* const* next, std::ptrdiff_t k0,
                       std::ptrdiff_t k1, bool missing, std::int64_t* const* out) const {
  const CountFns f = fns_of(build_);
  (missing ? f.miss : f.full)(a, b, next, words_, k0, k1, out);
}

void CountKernel::full(const std::uint64_t* const* a, const std::uint64_t* const* b,
                       const std::uint64_t* const* next, std::ptrdiff_t k0,
                       std::ptrdiff_t k1, std::int64_t* const* out) const {
  fns_of(build_).wide(a, b, next, words_, k0, k1, out);
}

void CountKernel::one(const std::uint64_t* a, const std::uint64_t* b, std::ptrdiff_t k0,
                      std::ptrdiff_t k1, bool missing, std::int64_t* out) const {
  fns_of(build_).one(a, b, words_, k0, k1, missing, out);
}

// With m the missing indicator and u = n g - s on observed calls (0 on a
// missing one: n times the centred value), the pair's n_a n_b d(a, b) is
// sum u_a u_b = n_a n_b S + n_a s_b sum g_a m_b + n_b s_a sum m_a g_b
// + s_a s_b sum m_a m_b - N s_a s_b, exact: in 64 bits while every term
// and partial sum is below 2^63 (N <= kExact64), in 128 beyond.
double CountKernel::from_counts(const std::int64_t* c, const RowCounts& ca,
                                const RowCounts& cb) const {
  if (cols_ <= kExact64) {
    const std::int64_t d = ca.n * cb.n * c[0] + ca.n * cb.s * c[1] + cb.n * ca.s * c[2] +
                           ca.s * cb.s * c[3] -
                           static_cast<std::int64_t>(cols_) * ca.s * cb.s;
    return clamped(static_cast<double>(d), ca.self, cb.self);
  }
  const Wide d =
      static_cast<Wide>(ca.n) * cb.n * c[0] + static_cast<Wide>(ca.n) * cb.s * c[1] +
      static_cast<Wide>(cb.n) * ca.s * c[2] + static_cast<Wide>(ca.s) * cb.s * c[3] -
      static_cast<Wide>(cols_) * ca.s * cb.s;
  return clamped(to_double(d), ca.self, cb.self);
}

double CountKernel::correlation(const std::uint64_t* a, const RowCounts& ca,
                                const std::uint64_t* b, const RowCounts& cb) const {
  std::int64_t c[4] = {0, 0, 0, 0};
  one(a, b, 0, words_, ca.missing || cb.missing, c);
  return from_counts(c, ca, cb);
}

CountPeak count_peak(Isa isa, std::int64_t steps) {
  const CountFns f = fns_of(pick_counts(isa));
  CountPeak out;
  out.build = pick_counts(isa);
  out.sink = f.chains(steps);
  out.intersections = static_cast<double>(steps) * 12.0 * static_cast<double>(f.words);
  return out;
}

bool counted_rows(const RowSource& source, const KernelOptions& options) {
  return options.counts && source.cols() >= kCountFrom && source.offers_planes();
}

WindowCorrelations window_counts(const RowSource& source, const KernelOptions& options,
                                 Poll& poll) {
  const std::ptrdiff_t w = options.window;
  const CountKernel kernel(options.isa, source.cols());
  const std::ptrdiff_t stride = kernel.row_words();
  constexpr int kHistory = std::max(CountKernel::kCols, CountKernel::kFullCols);
  // Tiles of both shapes' rows, so that neither leaves a remainder.
  constexpr int kGroup = std::lcm(CountKernel::kRows, CountKernel::kFullRows);
  PlaneStream s(
      source.rows(), source.cols(), stride, w + kHistory - 1, options.block,
      std::max(options.threads, 1),
      [&](std::ptrdiff_t first, std::ptrdiff_t count, std::uint64_t* at,
          RowCounts* info) {
        source.read_planes(first, first + count, at);
        for (std::ptrdiff_t r = 0; r < count; ++r)
          info[r] = kernel.summarize(at + r * stride);
      },
      [](const RowCounts& c) { return c.self == 0; });
  return stream_window(
      s, source.rows(), kGroup, options, poll,
      [&](std::int64_t j0, std::int64_t j1, double* cor) {
        thread_local std::vector<std::int64_t> state;
        // Without a missing call among the rows these pairs reach, the wider
        // tile of one sum per pair; otherwise the four sums, pair by pair.
        bool missing = false;
        for (std::int64_t i = std::max<std::int64_t>(0, j0 - w - kHistory + 1); i < j1; ++i)
          missing |= s.info[i].missing;
        if (missing) {
          count_window_tile<CountKernel::kRows, CountKernel::kCols>(
              s, kernel, j0, j1, w, cor, state,
              [&](const std::uint64_t* const* a, const std::uint64_t* const* b,
                  const std::uint64_t* const* next, std::ptrdiff_t k0, std::ptrdiff_t k1,
                  bool m, std::int64_t* const* out) {
                kernel.tile(a, b, next, k0, k1, m, out);
              });
        } else {
          count_window_tile<CountKernel::kFullRows, CountKernel::kFullCols>(
              s, kernel, j0, j1, w, cor, state,
              [&](const std::uint64_t* const* a, const std::uint64_t* const* b,
                  const std::uint64_t* const* next, std::ptrdiff_t k0, std::ptrdiff_t k1,
                  bool, std::int64_t* const* out) { kernel.full(a, b, next, k0, k1, out); });
        }
      });
}

}  // namespace quorvex

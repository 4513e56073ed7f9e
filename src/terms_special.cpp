// The exponential, the normal tail and sin/cos written out for vector lanes.
//
// Why not the C library. The order-2 term spends most of its time in exp
// and erfc called one value at a time: about 130 integrand values a term,
// each an exponential and one or two tails. Here the values of a few panels
// go through one loop over vectors of the widest lanes the processor has
// (AVX-512, AVX2 or one double, chosen once at run time like the window
// kernel). The element functions are written once (terms_special_lanes.h)
// over lane operations that each path defines: every path runs the same
// IEEE operations per element, fused multiply-adds included, so the bits are
// those of the portable loop, which the tests check on each path.
// (GCC only: other compilers take the portable loop.)
//
// exp (x <= 0): x = n ln 2 + r with n = round(x / ln 2) (by the 1.5 * 2^52 shift),
// r formed with ln 2 in two parts by fused multiply-adds (exact), exp(r) by
// its Taylor polynomial of degree 13 (|r| <= 0.347: truncation below
// 5e-18), scaled by 2^n built in the exponent bits.
//
// R(x) = Q(x) exp(x^2 / 2): piecewise polynomials in y = 4 / (4 + x) up to
// x = 50 (terms_special_rules.h, generated and checked against 40-digit
// values by tools/special_rules.py), and beyond it the asymptotic series
// to x^-13, whose next term is below 3e-19 there.
//
// Q(x) = R(x) exp(-x^2 / 2), with x^2 carried as the rounded square plus
// its exact error (a fused multiply-add), so that the rounding of x^2,
// which would cost a relative x^2 * 1.1e-16 (1.6e-13 at x = 37.6), never
// reaches the result.
//
// sin and cos (|x| <= pi/2, the angles of the correlation integral): the
// Taylor polynomial of sin to x^23, and cos(x) = sin(pi/2 - |x|) with pi/2
// in two parts, so that cos keeps its relative accuracy where it is small.
//
// Measured against 40-digit values (tests/testthat/fixtures/special.csv):
// exp and sin/cos within 1 ulp, R and Q within 3 ulp, on every path.
#include "terms_special.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "parallel.h"
#include "terms_special_rules.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUORVEX_SPECIAL_DISPATCH 1
#include <immintrin.h>
#endif

namespace quorvex {
namespace special {

namespace {

constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52
constexpr double kLog2e = 1.4426950408889634074;
constexpr double kLn2Hi =
    6.93147180369123816490e-01;  // 0x1.62e42fee00000p-1: n kLn2Hi is exact
constexpr double kLn2Lo = 1.9082149292705877e-10;  // ln 2 - kLn2Hi
constexpr double kExpMin = -708.0;
// Q(x) leaves the normal doubles from x = 37.52 on
constexpr double kTailMax = 37.6;
// 1/k! for k = 13 down to 0
constexpr int kExpTerms = 14;
constexpr double kExpTaylor[kExpTerms] = {1.6059043836821614599e-10,
                                          2.0876756987868098979e-09,
                                          2.5052108385441718775e-08,
                                          2.7557319223985890653e-07,
                                          2.7557319223985890653e-06,
                                          2.4801587301587301587e-05,
                                          1.9841269841269841270e-04,
                                          1.3888888888888888889e-03,
                                          8.3333333333333333333e-03,
                                          4.1666666666666666667e-02,
                                          1.6666666666666666667e-01,
                                          0.5,
                                          1.0,
                                          1.0};
// R(x) x sqrt(2 pi) = 1 - z (1 - z (3 - z (15 - ...))), z = 1 / x^2: (2j - 1)!!
// from j = 6 down
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr int kSeriesTerms = 7;
constexpr double kSeries[kSeriesTerms] = {10395.0, 945.0, 105.0, 15.0, 3.0, 1.0, 1.0};

// (-1)^k / (2k + 1)! for k = 11 down to 0
constexpr int kSinTerms = 12;
constexpr double kSinTaylor[kSinTerms] = {
    -3.8681701706306840377e-23, 1.9572941063391261231e-20,  -8.2206352466243297170e-18,
    2.8114572543455207632e-15,  -7.6471637318198164759e-13, 1.6059043836821614599e-10,
    -2.5052108385441718775e-08, 2.7557319223985890653e-06,  -1.9841269841269841270e-04,
    8.3333333333333333333e-03,  -1.6666666666666666667e-01, 1.0};
constexpr double kPio2Hi = 1.5707963267948966192;  // the double nearest pi/2
constexpr double kPio2Lo = 6.123233995736766e-17;  // pi/2 - kPio2Hi

}  // namespace

// ---- one double at a time ---------------------------------------------------
namespace portable {
namespace {
using V = double;
constexpr int lanes = 1;
constexpr bool kPow2FromShifted = true;
inline V set1(double x) { return x; }
inline V load(const double* p) { return *p; }
inline void store(double* p, V v) { *p = v; }
inline V add(V a, V b) { return a + b; }
inline V sub(V a, V b) { return a - b; }
inline V mul(V a, V b) { return a * b; }
inline V div(V a, V b) { return a / b; }
inline V fma(V a, V b, V c) { return std::fma(a, b, c); }
inline V fnma(V a, V b, V c) { return std::fma(-a, b, c); }
inline V fms(V a, V b, V c) { return std::fma(a, b, -c); }
inline V vmax(V a, V b) { return a > b ? a : b; }
inline V vmin(V a, V b) { return a < b ? a : b; }
inline V pick_gt(V a, V b, V x, V y) { return a > b ? x : y; }
inline V pick_ge(V a, V b, V x, V y) { return a >= b ? x : y; }
inline V pick_eq(V a, V b, V x, V y) { return a == b ? x : y; }
using Index = int;
inline Index to_index(V u) { return static_cast<int>(u); }
inline V index_to_double(Index k) { return static_cast<double>(k); }
inline V coefficient(int j, Index k) { return tail_coef[j][k]; }
// p 2^n for n = t - kShift, the low bits of t, moved into the exponent field
inline V times_pow2(V p, V t) {
  std::uint64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  bits = (bits + 1023u) << 52;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return p * v;
}
#include "terms_special_lanes.h"
}  // namespace
}  // namespace portable

#ifdef QUORVEX_SPECIAL_DISPATCH
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
namespace {
using V = __m256d;
constexpr int lanes = 4;
constexpr bool kPow2FromShifted = true;
inline V set1(double x) { return _mm256_set1_pd(x); }
inline V load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, V v) { _mm256_storeu_pd(p, v); }
inline V add(V a, V b) { return _mm256_add_pd(a, b); }
inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
inline V div(V a, V b) { return _mm256_div_pd(a, b); }
inline V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
inline V fnma(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
inline V fms(V a, V b, V c) { return _mm256_fmsub_pd(a, b, c); }
inline V vmax(V a, V b) {
  return _mm256_blendv_pd(b, a, _mm256_cmp_pd(a, b, _CMP_GT_OQ));
}
inline V vmin(V a, V b) {
  return _mm256_blendv_pd(b, a, _mm256_cmp_pd(a, b, _CMP_LT_OQ));
}
inline V pick_gt(V a, V b, V x, V y) {
  return _mm256_blendv_pd(y, x, _mm256_cmp_pd(a, b, _CMP_GT_OQ));
}
inline V pick_ge(V a, V b, V x, V y) {
  return _mm256_blendv_pd(y, x, _mm256_cmp_pd(a, b, _CMP_GE_OQ));
}
inline V pick_eq(V a, V b, V x, V y) {
  return _mm256_blendv_pd(y, x, _mm256_cmp_pd(a, b, _CMP_EQ_OQ));
}
using Index = __m128i;
inline Index to_index(V u) { return _mm256_cvttpd_epi32(u); }
inline V index_to_double(Index k) { return _mm256_cvtepi32_pd(k); }
inline V coefficient(int j, Index k) {
  // (the masked forms name every input: the plain ones leave GCC 12 warning)
  const V all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), tail_coef[j], k, all, 8);
}
inline V times_pow2(V p, V t) {
  const __m256i bits = _mm256_add_epi64(_mm256_castpd_si256(t), _mm256_set1_epi64x(1023));
  return _mm256_mul_pd(p, _mm256_castsi256_pd(_mm256_slli_epi64(bits, 52)));
}
#include "terms_special_lanes.h"
}  // namespace
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
namespace {
using V = __m512d;
constexpr int lanes = 8;
constexpr bool kPow2FromShifted = false;
inline V set1(double x) { return _mm512_set1_pd(x); }
inline V load(const double* p) { return _mm512_loadu_pd(p); }
inline void store(double* p, V v) { _mm512_storeu_pd(p, v); }
inline V add(V a, V b) { return _mm512_add_pd(a, b); }
inline V sub(V a, V b) { return _mm512_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
inline V div(V a, V b) { return _mm512_div_pd(a, b); }
inline V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
inline V fnma(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
inline V fms(V a, V b, V c) { return _mm512_fmsub_pd(a, b, c); }
inline V vmax(V a, V b) {
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_GT_OQ), b, a);
}
inline V vmin(V a, V b) {
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_LT_OQ), b, a);
}
inline V pick_gt(V a, V b, V x, V y) {
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_GT_OQ), y, x);
}
inline V pick_ge(V a, V b, V x, V y) {
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_GE_OQ), y, x);
}
inline V pick_eq(V a, V b, V x, V y) {
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ), y, x);
}
// the 16 coefficients of a degree in two registers, picked by a permutation
static_assert(tail_pieces == 16, "the permutation picks from two registers of 8");
using Index = __m512i;
inline Index to_index(V u) {
  // (the masked forms name every input: the plain ones leave GCC 12 warning)
  const __m256i k = _mm512_mask_cvttpd_epi32(_mm256_setzero_si256(), 0xFF, u);
  return _mm512_mask_cvtepi32_epi64(_mm512_setzero_si512(), 0xFF, k);
}
inline V index_to_double(Index k) {
  const __m256i k32 = _mm512_mask_cvtepi64_epi32(_mm256_setzero_si256(), 0xFF, k);
  return _mm512_mask_cvtepi32_pd(_mm512_setzero_pd(), 0xFF, k32);
}
inline V coefficient(int j, Index k) {
  return _mm512_permutex2var_pd(_mm512_loadu_pd(tail_coef[j]), k,
                                _mm512_loadu_pd(tail_coef[j] + 8));
}
// p 2^n, n integral and the product normal: exact, as the multiplication is
inline V times_pow2(V p, V n) { return _mm512_mask_scalef_pd(p, 0xFF, p, n); }
#include "terms_special_lanes.h"
}  // namespace
}  // namespace avx512
#pragma GCC pop_options
#endif

namespace {

// A loop over whole vectors; the last few elements go through one vector
// padded with zeros (a valid argument of every function), so that they take
// the same path as the rest.
#define QUORVEX_SPECIAL_LOOP(ns, name, fn)                              \
  void name(const double* x, double* out, int n) {                      \
    using namespace ns;                                                 \
    int i = 0;                                                          \
    for (; i + lanes <= n; i += lanes) store(out + i, fn(load(x + i))); \
    if (i < n) {                                                        \
      double in[lanes] = {}, res[lanes];                                \
      for (int j = 0; i + j < n; ++j) in[j] = x[i + j];                 \
      store(res, fn(load(in)));                                         \
      for (int j = 0; i + j < n; ++j) out[i + j] = res[j];              \
    }                                                                   \
  }

QUORVEX_SPECIAL_LOOP(portable, exp_portable, exp1)
QUORVEX_SPECIAL_LOOP(portable, tail_scaled_portable, tail_scaled1)
QUORVEX_SPECIAL_LOOP(portable, tail_portable, tail1)
#ifdef QUORVEX_SPECIAL_DISPATCH
#pragma GCC push_options
#pragma GCC target("avx2,fma")
QUORVEX_SPECIAL_LOOP(avx2, exp_avx2, exp1)
QUORVEX_SPECIAL_LOOP(avx2, tail_scaled_avx2, tail_scaled1)
QUORVEX_SPECIAL_LOOP(avx2, tail_avx2, tail1)
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx512f")
QUORVEX_SPECIAL_LOOP(avx512, exp_avx512, exp1)
QUORVEX_SPECIAL_LOOP(avx512, tail_scaled_avx512, tail_scaled1)
QUORVEX_SPECIAL_LOOP(avx512, tail_avx512, tail1)
#pragma GCC pop_options
#endif
#undef QUORVEX_SPECIAL_LOOP

#define QUORVEX_SINCOS_LOOP(ns, name)                                     \
  void name(const double* x, double* sn, double* cs, int n) {             \
    using namespace ns;                                                   \
    int i = 0;                                                            \
    for (; i + lanes <= n; i += lanes) {                                  \
      const V v = load(x + i);                                            \
      store(sn + i, sin_small(v));                                        \
      store(cs + i, cos_small(v));                                        \
    }                                                                     \
    if (i < n) {                                                          \
      double in[lanes] = {}, s[lanes], c[lanes];                          \
      for (int j = 0; i + j < n; ++j) in[j] = x[i + j];                   \
      store(s, sin_small(load(in)));                                      \
      store(c, cos_small(load(in)));                                      \
      for (int j = 0; i + j < n; ++j) sn[i + j] = s[j], cs[i + j] = c[j]; \
    }                                                                     \
  }
QUORVEX_SINCOS_LOOP(portable, sincos_portable)
#ifdef QUORVEX_SPECIAL_DISPATCH
#pragma GCC push_options
#pragma GCC target("avx2,fma")
QUORVEX_SINCOS_LOOP(avx2, sincos_avx2)
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx512f")
QUORVEX_SINCOS_LOOP(avx512, sincos_avx512)
#pragma GCC pop_options
#endif
#undef QUORVEX_SINCOS_LOOP

using Loop = void (*)(const double*, double*, int);
using Loop2 = void (*)(const double*, double*, double*, int);

struct Loops {
  Loop exp, tail_scaled, tail;
  Loop2 sincos;
  const char* name;
};

// The loops of a path (0 portable, 1 AVX2, 2 AVX-512); false where this
// build or processor has not got it.
bool path_loops(int path, Loops* out) {
  switch (path) {
    case 0:
      *out = Loops{exp_portable, tail_scaled_portable, tail_portable, sincos_portable,
                   "portable"};
      return true;
#ifdef QUORVEX_SPECIAL_DISPATCH
    case 1:
      if (!cpu_has_avx2_fma()) return false;
      *out = Loops{exp_avx2, tail_scaled_avx2, tail_avx2, sincos_avx2, "avx2"};
      return true;
    case 2:
      if (!cpu_has_avx512f()) return false;
      *out = Loops{exp_avx512, tail_scaled_avx512, tail_avx512, sincos_avx512, "avx512"};
      return true;
#endif
    default:
      return false;
  }
}

Loops pick() {
  Loops l;
  for (int path = 2; path > 0; --path)
    if (path_loops(path, &l)) return l;
  path_loops(0, &l);
  return l;
}

const Loops& loops() {
  static const Loops chosen = pick();
  return chosen;
}

}  // namespace

void exp_neg(const double* x, double* out, int n) { loops().exp(x, out, n); }
void tail_scaled(const double* x, double* out, int n) { loops().tail_scaled(x, out, n); }
void tail(const double* x, double* out, int n) { loops().tail(x, out, n); }
void sin_cos(const double* x, double* sn, double* cs, int n) {
  loops().sincos(x, sn, cs, n);
}
const char* lanes_used() { return loops().name; }

bool run_on(int path, int function, const double* x, double* out, double* out2, int n) {
  Loops l;
  if (!path_loops(path, &l)) return false;
  switch (function) {
    case 0:
      l.exp(x, out, n);
      break;
    case 1:
      l.tail_scaled(x, out, n);
      break;
    case 2:
      l.tail(x, out, n);
      break;
    default:
      l.sincos(x, out, out2, n);
  }
  return true;
}

}  // namespace special
}  // namespace quorvex

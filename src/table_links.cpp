// The comparison of sketches is the pass's cost on a long chromosome: every
// pair of kept rows, four words each (eight pairs per instruction with
// AVX-512's popcount, about 0.3 ns a pair on one core, 2 ns with the scalar
// instruction; a quadratic growth in the rows either way), a row's
// candidates kept in a short sorted list (a pair replaces the worst only when
// strictly nearer, and partners come in increasing order, so among equal
// distances the lower row stays). A row is one item of work and writes only
// its own list, so the candidates do not depend on how rows are shared among
// threads. The rows are read as the kernel reads them, scaled by a power of
// two, so that no value overflows a float; their signs on the directions do
// not depend on the scale. The sketch's sums are floats in a fixed order:
// they only choose candidates, and the exact correlation decides the edge.
#include "table_links.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "sim_maxima.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvex {

namespace {

constexpr int kWords = kSketchBits / 64;
// Directions from the generator's stream (d, tag) under this key; no
// simulation uses the key, so its draws never repeat these.
constexpr std::uint32_t kDirectionKey[2] = {0x5eed11a7u, 0x0b5e55edu};
constexpr std::uint32_t kDirectionTag = 4;
// Sketches farther apart than this estimate |r| below 0.25 (cos(pi h / bits)):
// such a pair is not worth an exact correlation.
const int kFarthest =
    static_cast<int>(std::floor(kSketchBits * std::acos(0.25) / std::acos(-1.0)));

// Hamming distance of two sketches; for two-sided weights, to the nearer of
// the other sketch and its complement (a row's negation).
inline __attribute__((always_inline)) int distance(const std::uint64_t* a,
                                                   const std::uint64_t* b,
                                                   bool signed_weights) {
  int h = 0;
  for (int k = 0; k < kWords; ++k) h += __builtin_popcountll(a[k] ^ b[k]);
  return signed_weights ? h : std::min(h, kSketchBits - h);
}

// The projections acc[d] of a row x on the directions: for each observation
// in increasing order, a product rounded to float and then a sum (never
// fused), in every build.
void project_portable(const double* x, std::ptrdiff_t N, const float* dir, float* acc) {
  std::fill(acc, acc + kSketchBits, 0.0f);
  for (std::ptrdiff_t m = 0; m < N; ++m) {
    const float v = static_cast<float>(x[m]);
    const float* dm = dir + m * kSketchBits;
    for (int d = 0; d < kSketchBits; ++d) acc[d] += v * dm[d];
  }
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
__attribute__((target("avx512f"))) void project_avx512(const double* x, std::ptrdiff_t N,
                                                       const float* dir, float* acc) {
  constexpr int R = kSketchBits / 16;
  __m512 a[R];
  for (int r = 0; r < R; ++r) a[r] = _mm512_setzero_ps();
  for (std::ptrdiff_t m = 0; m < N; ++m) {
    const __m512 v = _mm512_set1_ps(static_cast<float>(x[m]));
    const float* dm = dir + m * kSketchBits;
    for (int r = 0; r < R; ++r) {
      a[r] = _mm512_add_ps(a[r], _mm512_mul_ps(v, _mm512_loadu_ps(dm + 16 * r)));
    }
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(acc + 16 * r, a[r]);
}
#endif

// A row's nearest sketches so far, nearest first. Partners are offered in
// increasing order and one replaces the worst only when strictly nearer, so
// among equal distances the lower partner stays.
struct NearestList {
  int h[kCandidates];
  std::int64_t j[kCandidates];
  int have = 0;
  int worst = kFarthest + 1;

  void offer(int d, std::int64_t partner) {
    if (d >= worst) return;
    int at = have < kCandidates ? have : kCandidates - 1;
    while (at > 0 && h[at - 1] > d) {
      h[at] = h[at - 1];
      j[at] = j[at - 1];
      --at;
    }
    h[at] = d;
    j[at] = partner;
    if (have < kCandidates) ++have;
    if (have == kCandidates) worst = h[kCandidates - 1];
  }
  void write(std::int64_t* out) const {
    for (int k = 0; k < have; ++k) out[k] = j[k];
  }
};

// The sketches as the scans read them: row i's words at code[i * kWords],
// and, for the wide scan, the same words eight rows at a time (word k of
// rows 8b .. 8b + 7 at lanes[(b * kWords + k) * 8], rows past the last
// zero).
struct Sketches {
  std::vector<std::uint64_t> code;
  std::vector<std::uint64_t> lanes;
};

// Rows [i0, i1): the kCandidates nearest sketches beyond the window at
// cand[i * kCandidates], nearest first, -1 where fewer are near enough.
inline __attribute__((always_inline)) void nearest_body(
    const Sketches& sk, std::int64_t q, std::ptrdiff_t w, bool signed_weights,
    std::ptrdiff_t i0, std::ptrdiff_t i1, std::int64_t* cand) {
  const std::uint64_t* code = sk.code.data();
  for (std::ptrdiff_t i = i0; i < i1; ++i) {
    const std::uint64_t* ci = code + i * kWords;
    NearestList list;
    for (std::int64_t j = 0; j < i - w; ++j) {
      list.offer(distance(ci, code + j * kWords, signed_weights), j);
    }
    for (std::int64_t j = i + w + 1; j < q; ++j) {
      list.offer(distance(ci, code + j * kWords, signed_weights), j);
    }
    list.write(cand + i * kCandidates);
  }
}

void nearest_portable(const Sketches& sk, std::int64_t q, std::ptrdiff_t w,
                      bool signed_weights, std::ptrdiff_t i0, std::ptrdiff_t i1,
                      std::int64_t* cand) {
  nearest_body(sk, q, w, signed_weights, i0, i1, cand);
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define QUORVEX_WIDE_SCAN 1
// The same with the CPU's popcount instruction (the portable build counts
// bits in software, several times slower; the counts are the same).
__attribute__((target("popcnt"))) void nearest_popcnt(
    const Sketches& sk, std::int64_t q, std::ptrdiff_t w, bool signed_weights,
    std::ptrdiff_t i0, std::ptrdiff_t i1, std::int64_t* cand) {
  nearest_body(sk, q, w, signed_weights, i0, i1, cand);
}

// Eight partners at a time: their distances in one register, and only the
// lanes nearer than the row's worst candidate offered, in increasing
// partner order, so the lists are those of the one-at-a-time scan.
__attribute__((target("avx512f,avx512vpopcntdq"))) void nearest_avx512(
    const Sketches& sk, std::int64_t q, std::ptrdiff_t w, bool signed_weights,
    std::ptrdiff_t i0, std::ptrdiff_t i1, std::int64_t* cand) {
  const std::int64_t blocks = (q + 7) / 8;
  const __m512i bits = _mm512_set1_epi64(kSketchBits);
  alignas(64) long long d[8];
  for (std::ptrdiff_t i = i0; i < i1; ++i) {
    const std::uint64_t* ci = sk.code.data() + i * kWords;
    __m512i c[kWords];
    for (int k = 0; k < kWords; ++k)
      c[k] = _mm512_set1_epi64(static_cast<long long>(ci[k]));
    NearestList list;
    for (std::int64_t b = 0; b < blocks; ++b) {
      const std::uint64_t* at = sk.lanes.data() + b * kWords * 8;
      __m512i h = _mm512_popcnt_epi64(_mm512_xor_si512(c[0], _mm512_loadu_si512(at)));
      for (int k = 1; k < kWords; ++k) {
        h = _mm512_add_epi64(h, _mm512_popcnt_epi64(_mm512_xor_si512(
                                    c[k], _mm512_loadu_si512(at + 8 * k))));
      }
      if (!signed_weights) h = _mm512_min_epi64(h, _mm512_sub_epi64(bits, h));
      const __mmask8 near = _mm512_cmplt_epi64_mask(h, _mm512_set1_epi64(list.worst));
      if (near == 0) continue;
      _mm512_store_si512(d, h);
      for (int lane = 0; lane < 8; ++lane) {
        const std::int64_t j = b * 8 + lane;
        if (!((near >> lane) & 1) || j >= q || (j >= i - w && j <= i + w)) continue;
        list.offer(static_cast<int>(d[lane]), j);
      }
    }
    list.write(cand + i * kCandidates);
  }
}

bool has_popcnt() {
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
}

bool has_wide_popcnt() {
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
  return has;
}
#endif

// Which scan runs: the wide one for the best build where the CPU has it,
// the popcount instruction unless portable. All give the same lists.
enum class Scan { portable, popcnt, wide };

void (*pick_projection(Isa isa))(const double*, std::ptrdiff_t, const float*, float*) {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  if (isa == Isa::best && cpu_has_avx512f()) return project_avx512;
#endif
  (void)isa;
  return project_portable;
}

Scan pick_scan(Isa isa) {
#ifdef QUORVEX_WIDE_SCAN
  if (isa == Isa::best && has_wide_popcnt()) return Scan::wide;
  if (isa != Isa::portable && has_popcnt()) return Scan::popcnt;
#endif
  (void)isa;
  return Scan::portable;
}

void nearest(Scan scan, const Sketches& sk, std::int64_t q, std::ptrdiff_t w,
             bool signed_weights, std::ptrdiff_t i0, std::ptrdiff_t i1,
             std::int64_t* cand) {
#ifdef QUORVEX_WIDE_SCAN
  if (scan == Scan::wide) return nearest_avx512(sk, q, w, signed_weights, i0, i1, cand);
  if (scan == Scan::popcnt) return nearest_popcnt(sk, q, w, signed_weights, i0, i1, cand);
#endif
  (void)scan;
  nearest_portable(sk, q, w, signed_weights, i0, i1, cand);
}

}  // namespace

bool far_links_needed(const WindowCorrelations& wc) {
  const std::ptrdiff_t w = wc.window;
  if (w < 4 * kOrderLags) return false;
  const std::int64_t q = wc.size();
  // mean r^2 over the lags [lo, hi]
  auto mean_square = [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    double sum = 0;
    std::int64_t n = 0;
    for (std::int64_t j = lo; j < q; ++j) {
      for (std::ptrdiff_t lag = lo; lag <= hi && lag <= j; ++lag) {
        const double r = wc.at(j - lag, j);
        sum += r * r;
        ++n;
      }
    }
    return n > 0 ? sum / static_cast<double>(n) : 0.0;
  };
  const double far = mean_square(w - kOrderLags + 1, w);
  return far > 0 && mean_square(1, kOrderLags) < 2.0 * far;
}

FarLinks far_links(const RowSource& source, const WindowCorrelations& wc,
                   bool signed_weights, const KernelOptions& kernel, Poll& poll) {
  FarLinks out;
  const std::int64_t q = wc.size();
  const std::ptrdiff_t w = wc.window;
  if (q < 2 || w >= q - 1) return out;
  const std::ptrdiff_t N = source.cols();
  const int threads = std::max(kernel.threads, 1);
  constexpr int D = kSketchBits;

  // Direction d is the stream d: column d of dir, observation m at m * D + d.
  std::vector<float> dir(static_cast<std::size_t>(N) * D);
  SpanPoll draw_poll(poll, 0.0, 0.1);
  parallel_for(D, threads, 1, draw_poll, [&](std::ptrdiff_t d0, std::ptrdiff_t d1) {
    std::vector<double> z(static_cast<std::size_t>(N));
    for (std::ptrdiff_t d = d0; d < d1; ++d) {
      normal_draws(kDirectionKey, d, N, z.data(), kDirectionTag);
      for (std::ptrdiff_t m = 0; m < N; ++m) dir[m * D + d] = static_cast<float>(z[m]);
    }
  });

  // The sketch of kept row i at code[i * kWords]: bit d set when the row's
  // projection on direction d is negative.
  Sketches sk;
  std::vector<std::uint64_t>& code = sk.code;
  code.assign(static_cast<std::size_t>(q) * kWords, 0);
  const std::ptrdiff_t grain = std::max<std::ptrdiff_t>(
      1, std::min<std::ptrdiff_t>(
             64, (std::ptrdiff_t(1) << 16) / std::max<std::ptrdiff_t>(N, 1)));
  SpanPoll sketch_poll(poll, 0.1, 0.4);
  const auto project = pick_projection(kernel.isa);
  parallel_for(q, threads, grain, sketch_poll, [&](std::ptrdiff_t i0, std::ptrdiff_t i1) {
    std::vector<double> rows(static_cast<std::size_t>((i1 - i0) * N));
    std::vector<unsigned char> zero(static_cast<std::size_t>(i1 - i0));
    // runs of consecutive source rows, one read each
    for (std::ptrdiff_t i = i0; i < i1;) {
      std::ptrdiff_t e = i + 1;
      while (e < i1 && wc.kept[e] == wc.kept[e - 1] + 1) ++e;
      source.read_scaled(wc.kept[i], wc.kept[i] + (e - i), rows.data() + (i - i0) * N, N,
                         zero.data() + (i - i0));
      i = e;
    }
    float acc[D];
    for (std::ptrdiff_t i = i0; i < i1; ++i) {
      project(rows.data() + (i - i0) * N, N, dir.data(), acc);
      std::uint64_t* c = code.data() + i * kWords;
      for (int d = 0; d < D; ++d) {
        if (acc[d] < 0) c[d / 64] |= std::uint64_t(1) << (d % 64);
      }
    }
  });

  // Each row's nearest sketches beyond the window.
  const Scan scan = pick_scan(kernel.isa);
  if (scan == Scan::wide) {
    sk.lanes.assign(static_cast<std::size_t>((q + 7) / 8) * kWords * 8, 0);
    for (std::int64_t i = 0; i < q; ++i) {
      for (int k = 0; k < kWords; ++k) {
        sk.lanes[((i / 8) * kWords + k) * 8 + i % 8] = code[i * kWords + k];
      }
    }
  }
  std::vector<std::int64_t> cand(static_cast<std::size_t>(q) * kCandidates, -1);
  SpanPoll scan_poll(poll, 0.4, 0.8);
  const std::ptrdiff_t scan_grain =
      std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(256, 4000000 / q + 1));
  parallel_for(q, threads, scan_grain, scan_poll,
               [&](std::ptrdiff_t i0, std::ptrdiff_t i1) {
                 nearest(scan, sk, q, w, signed_weights, i0, i1, cand.data());
               });

  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  for (std::int64_t i = 0; i < q; ++i) {
    for (int k = 0; k < kCandidates; ++k) {
      const std::int64_t j = cand[i * kCandidates + k];
      if (j < 0) break;
      pairs.emplace_back(std::min<std::int64_t>(i, j), std::max<std::int64_t>(i, j));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  if (pairs.empty()) return out;
  SpanPoll exact_poll(poll, 0.8, 1.0);
  const std::vector<double> r =
      pair_correlations(source, wc.kept, pairs, kernel, exact_poll);

  // Both directions of each pair, by row and then partner.
  out.start.assign(static_cast<std::size_t>(q) + 1, 0);
  for (const auto& pr : pairs) {
    ++out.start[pr.first + 1];
    ++out.start[pr.second + 1];
  }
  for (std::int64_t v = 0; v < q; ++v) out.start[v + 1] += out.start[v];
  out.partner.resize(2 * pairs.size());
  out.r.resize(2 * pairs.size());
  std::vector<std::size_t> fill(out.start.begin(), out.start.end() - 1);
  // pairs are sorted by (first, second): one sweep writes every row's lower
  // partners in increasing order, a second its higher ones
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const std::size_t at = fill[pairs[k].second]++;
    out.partner[at] = pairs[k].first;
    out.r[at] = r[k];
  }
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const std::size_t at = fill[pairs[k].first]++;
    out.partner[at] = pairs[k].second;
    out.r[at] = r[k];
  }
  return out;
}

}  // namespace quorvex

// The window kernel streams the source through one buffer of (history +
// block) rows, each row contiguous and padded with zeros to a multiple of the
// 8 lanes, so that every dot product runs over whole lane groups and a padded
// zero only ever adds fma(0, 0, l) = l. After each block the last `history`
// kept rows move to the front of the buffer; with blocks much longer than the
// window that copy is a small part of the reading.
//
// Work within a block is split into tiles of consecutive later rows: a tile
// owns its rows' window correlations, so threads never share an output and
// the order of the additions inside one correlation is that of the lanes
// alone. With a window of 100 rows of 5,000 observations, the rows one later
// row meets (4 MB) do not fit any private cache, so a tile sweeps the columns
// a stretch at a time and keeps each pair's lanes in memory in between: each
// stretch of a row is then fetched once per tile instead of once per pair.
// The AVX2 leaf takes four earlier rows against one later row, which reads the
// later row once for four pairs and keeps eight accumulators in flight; a
// pair handled alone goes through the same lanes and final additions.
#include "window_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVEX_FMA_BUILD 1
#endif

namespace quorvex {

namespace {

constexpr std::ptrdiff_t kLanes = 8;
// Rows per tile and columns per stretch: a stretch of the tile's rows and
// their window, (w + kTile) * kStretch doubles, fits the second-level cache
// for windows of a few hundred rows, next to the tile's lanes.
constexpr std::int64_t kTile = 16;
constexpr std::ptrdiff_t kStretch = 256;

std::ptrdiff_t padded(std::ptrdiff_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

inline double reduce_lanes(const double* l) {
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// The leaves carry each pair's lanes in `state` (8 doubles per pair) from one
// stretch of columns to the next, so that a stretch of all the rows of a tile
// can stay in the second-level cache while every pair of the tile passes over
// it; the sequence of operations on each lane is the same as in one sweep.
void acc_portable(const double* a, const double* b, std::ptrdiff_t n, double* state) {
  for (std::ptrdiff_t m = 0; m < n; m += kLanes) {
    for (int k = 0; k < kLanes; ++k) state[k] = std::fma(a[m + k], b[m + k], state[k]);
  }
}

void acc4_portable(const double* a, const double* const* b, std::ptrdiff_t n, double* state) {
  for (int t = 0; t < 4; ++t) acc_portable(a, b[t], n, state + t * kLanes);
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

__attribute__((target("avx2,fma"))) void acc4_avx2(const double* a, const double* const* b,
                                                     std::ptrdiff_t n, double* state) {
  const double* b0 = b[0];
  const double* b1 = b[1];
  const double* b2 = b[2];
  const double* b3 = b[3];
  __m256d lo0 = _mm256_loadu_pd(state), hi0 = _mm256_loadu_pd(state + 4);
  __m256d lo1 = _mm256_loadu_pd(state + 8), hi1 = _mm256_loadu_pd(state + 12);
  __m256d lo2 = _mm256_loadu_pd(state + 16), hi2 = _mm256_loadu_pd(state + 20);
  __m256d lo3 = _mm256_loadu_pd(state + 24), hi3 = _mm256_loadu_pd(state + 28);
  for (std::ptrdiff_t m = 0; m < n; m += kLanes) {
    const __m256d alo = _mm256_loadu_pd(a + m);
    const __m256d ahi = _mm256_loadu_pd(a + m + 4);
    lo0 = _mm256_fmadd_pd(alo, _mm256_loadu_pd(b0 + m), lo0);
    hi0 = _mm256_fmadd_pd(ahi, _mm256_loadu_pd(b0 + m + 4), hi0);
    lo1 = _mm256_fmadd_pd(alo, _mm256_loadu_pd(b1 + m), lo1);
    hi1 = _mm256_fmadd_pd(ahi, _mm256_loadu_pd(b1 + m + 4), hi1);
    lo2 = _mm256_fmadd_pd(alo, _mm256_loadu_pd(b2 + m), lo2);
    hi2 = _mm256_fmadd_pd(ahi, _mm256_loadu_pd(b2 + m + 4), hi2);
    lo3 = _mm256_fmadd_pd(alo, _mm256_loadu_pd(b3 + m), lo3);
    hi3 = _mm256_fmadd_pd(ahi, _mm256_loadu_pd(b3 + m + 4), hi3);
  }
  _mm256_storeu_pd(state, lo0);
  _mm256_storeu_pd(state + 4, hi0);
  _mm256_storeu_pd(state + 8, lo1);
  _mm256_storeu_pd(state + 12, hi1);
  _mm256_storeu_pd(state + 16, lo2);
  _mm256_storeu_pd(state + 20, hi2);
  _mm256_storeu_pd(state + 24, lo3);
  _mm256_storeu_pd(state + 28, hi3);
}

bool has_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

struct Dots {
  void (*one)(const double*, const double*, std::ptrdiff_t, double*);
  void (*four)(const double*, const double* const*, std::ptrdiff_t, double*);

  double dot(const double* a, const double* b, std::ptrdiff_t n) const {
    double state[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    one(a, b, n, state);
    return reduce_lanes(state);
  }
};

Dots pick_dots(Isa isa) {
#ifdef QUORVEX_FMA_BUILD
  if (isa == Isa::best && has_fma()) return Dots{acc_avx2, acc4_avx2};
#endif
  (void)isa;
  return Dots{acc_portable, acc4_portable};
}

inline double correlation(double d, double dii, double djj) {
  const double r = d / std::sqrt(dii * djj);
  return std::min(1.0, std::max(-1.0, r));
}

// Multiplies a row by 2^e in at most two exact steps, since 2^e itself may
// not be a double when e is beyond the exponent range.
void scale_row(double* row, std::ptrdiff_t n, int e) {
  while (e != 0) {
    const int step = std::max(-1000, std::min(1000, e));
    const double f = std::ldexp(1.0, step);
    for (std::ptrdiff_t m = 0; m < n; ++m) row[m] *= f;
    e -= step;
  }
}

// Maps the fraction done of one step onto its share of the whole call.
class SpanPoll final : public Poll {
 public:
  SpanPoll(Poll& whole, double from, double to) : whole_(whole), from_(from), to_(to) {}
  void check(double done) override { whole_.check(from_ + (to_ - from_) * done); }

 private:
  Poll& whole_;
  double from_;
  double to_;
};

// Kept rows of a source, a block at a time, with the last `history` kept rows
// of earlier blocks still in the buffer. Kept row k (counted over the whole
// source) sits at row(k) for first() <= k < end().
class RowStream {
 public:
  RowStream(const RowSource& source, std::ptrdiff_t history, std::ptrdiff_t block, int threads)
      : source_(source),
        history_(std::max<std::ptrdiff_t>(history, 0)),
        block_(std::max<std::ptrdiff_t>(block, 1)),
        threads_(threads),
        cols_(source.cols()),
        stride_(padded(source.cols())) {
    const std::ptrdiff_t cap = std::min<std::ptrdiff_t>(history_, source.rows()) +
                               std::min<std::ptrdiff_t>(block_, source.rows());
    buf_.assign(static_cast<std::size_t>(std::max<std::ptrdiff_t>(cap, 1) * stride_), 0.0);
    zero_.assign(static_cast<std::size_t>(block_), 0);
  }

  // Reads the next block; false once the source is exhausted.
  bool next(Poll& poll) {
    const std::ptrdiff_t total = source_.rows();
    if (pos_ >= total) return false;
    const std::ptrdiff_t held = end_ - first_;
    const std::ptrdiff_t keep = std::min(history_, held);
    // The rows kept for the window move to the front in increasing order;
    // each lands below its old place and above every later row's, so
    // nothing is overwritten before it has moved.
    for (std::ptrdiff_t t = 0; t < keep; ++t) {
      const std::ptrdiff_t from = slots_[held - keep + t];
      if (from != t) {
        std::memcpy(buf_.data() + t * stride_, buf_.data() + from * stride_,
                    sizeof(double) * static_cast<std::size_t>(stride_));
      }
      slots_[t] = t;
    }
    slots_.resize(static_cast<std::size_t>(keep));
    first_ = end_ - keep;
    const std::ptrdiff_t len = std::min(block_, total - pos_);
    double* at = buf_.data() + keep * stride_;
    const std::ptrdiff_t grain =
        std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(64, len / (4 * threads_) + 1));
    parallel_for(len, threads_, grain, poll, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      source_.read(pos_ + b, pos_ + e, at + b * stride_, stride_);
      for (std::ptrdiff_t r = b; r < e; ++r) zero_[r] = prepare(at + r * stride_, pos_ + r);
    });
    // A dropped row leaves its slot empty rather than the rows after it
    // being copied down: with a few monomorphic markers in every block that
    // copy would move most of the block.
    for (std::ptrdiff_t r = 0; r < len; ++r) {
      if (zero_[r]) {
        dropped.push_back(pos_ + r);
        continue;
      }
      kept.push_back(pos_ + r);
      slots_.push_back(keep + r);
    }
    fresh_ = end_;
    end_ = first_ + static_cast<std::int64_t>(slots_.size());
    pos_ += len;
    return true;
  }

  std::int64_t first() const { return first_; }
  std::int64_t fresh() const { return fresh_; }
  std::int64_t end() const { return end_; }
  std::ptrdiff_t position() const { return pos_; }
  std::ptrdiff_t stride() const { return stride_; }
  const double* row(std::int64_t k) const {
    return buf_.data() + slots_[k - first_] * stride_;
  }

  std::vector<std::int64_t> kept;
  std::vector<std::int64_t> dropped;

 private:
  // Pads, checks and scales one row; true when it has no non-zero value.
  bool prepare(double* row, std::ptrdiff_t source_row) const {
    for (std::ptrdiff_t m = cols_; m < stride_; ++m) row[m] = 0.0;
    double big = 0.0;
    for (std::ptrdiff_t m = 0; m < cols_; ++m) {
      const double a = std::fabs(row[m]);
      if (!(a <= std::numeric_limits<double>::max())) {
        throw std::runtime_error("row " + std::to_string(source_row + 1) +
                                 " of the source has a value that is not finite");
      }
      big = std::max(big, a);
    }
    if (big == 0.0) return true;
    int e = 0;
    std::frexp(big, &e);
    scale_row(row, cols_, -e);
    return false;
  }

  const RowSource& source_;
  std::ptrdiff_t history_;
  std::ptrdiff_t block_;
  int threads_;
  std::ptrdiff_t cols_;
  std::ptrdiff_t stride_;
  std::vector<double> buf_;
  std::vector<char> zero_;
  std::vector<std::ptrdiff_t> slots_;  // buffer slot of kept rows first_, first_ + 1, ...
  std::ptrdiff_t pos_ = 0;
  std::int64_t first_ = 0;
  std::int64_t fresh_ = 0;
  std::int64_t end_ = 0;
};

// Rows per chunk of pair work: a few million multiply-adds, so that threads
// balance and the poll is asked often.
std::ptrdiff_t pair_grain(std::ptrdiff_t pairs_per_row, std::ptrdiff_t cols, std::ptrdiff_t len,
                          int threads) {
  const std::ptrdiff_t cost = std::max<std::ptrdiff_t>(1, pairs_per_row * cols);
  const std::ptrdiff_t by_cost = std::max<std::ptrdiff_t>(1, 4000000 / cost);
  const std::ptrdiff_t by_threads = std::max<std::ptrdiff_t>(1, len / (4 * threads));
  return std::min(by_cost, by_threads);
}

void self_dots(const RowStream& s, const Dots& dots, std::vector<double>& self, int threads,
               Poll& poll) {
  const std::int64_t from = s.fresh();
  const std::ptrdiff_t len = s.end() - from;
  self.resize(static_cast<std::size_t>(s.end()));
  parallel_for(len, threads, pair_grain(1, s.stride(), len, threads), poll,
               [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                 for (std::ptrdiff_t k = from + b; k < from + e; ++k) {
                   self[k] = dots.dot(s.row(k), s.row(k), s.stride());
                 }
               });
}

// The correlations of rows [j0, j1) with the w rows before each, written to
// cor. The columns are taken a stretch at a time, the pairs of the tile inside
// each stretch; state holds every pair's lanes in between.
void window_tile(const RowStream& s, const Dots& dots, std::int64_t j0, std::int64_t j1,
                 std::ptrdiff_t w, const std::vector<double>& self, double* cor,
                 std::vector<double>& state) {
  const std::ptrdiff_t n = s.stride();
  state.assign(static_cast<std::size_t>((j1 - j0) * w * kLanes), 0.0);
  // Earlier rows go in groups of four, fixed by absolute row, outside the
  // later rows: the group's stretches stay in the first-level cache while
  // every later row of the tile passes them, and each later row's stretch is
  // read once per group. A pair whose group is cut by the window edge or by
  // the later row itself goes alone through the same lanes.
  const std::int64_t lo = std::max<std::int64_t>(0, j0 - w);
  for (std::ptrdiff_t m0 = 0; m0 < n; m0 += kStretch) {
    const std::ptrdiff_t len = std::min(kStretch, n - m0);
    for (std::int64_t g = lo; g < j1 - 1; g += 4) {
      const double* rows[4] = {nullptr, nullptr, nullptr, nullptr};
      for (int t = 0; t < 4; ++t) {
        if (g + 3 - t < j1 - 1) rows[t] = s.row(g + 3 - t) + m0;
      }
      for (std::int64_t j = std::max(j0, g + 1); j < j1; ++j) {
        const double* rj = s.row(j) + m0;
        double* sj = state.data() + (j - j0) * w * kLanes;
        if (g + 3 < j && g >= j - w) {
          dots.four(rj, rows, len, sj + (j - 1 - (g + 3)) * kLanes);
          continue;
        }
        for (std::int64_t i = g; i < std::min(g + 4, j); ++i) {
          if (i < j - w) continue;
          dots.one(rj, s.row(i) + m0, len, sj + (j - 1 - i) * kLanes);
        }
      }
    }
  }
  for (std::int64_t j = j0; j < j1; ++j) {
    const double* sj = state.data() + (j - j0) * w * kLanes;
    const std::int64_t stop = std::max<std::int64_t>(0, j - w);
    for (std::int64_t i = j - 1; i >= stop; --i) {
      const std::ptrdiff_t d = j - 1 - i;
      cor[j * w + d] = correlation(reduce_lanes(sj + d * kLanes), self[i], self[j]);
    }
  }
}

}  // namespace

WindowCorrelations window_correlations(const RowSource& source, const KernelOptions& options,
                                       Poll& poll) {
  if (options.window < 1) throw std::invalid_argument("the window must be at least 1");
  const std::ptrdiff_t w = options.window;
  const std::ptrdiff_t total = source.rows();
  const Dots dots = pick_dots(options.isa);
  const int threads = std::max(options.threads, 1);
  RowStream s(source, w, options.block, threads);
  WindowCorrelations out;
  out.window = w;
  std::vector<double> self;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Room for every source row up front: growing by doubling would briefly
  // hold the old and the new copy of the largest object of the call.
  try {
    out.cor.reserve(static_cast<std::size_t>(total) * static_cast<std::size_t>(w));
  } catch (const std::bad_alloc&) {
    char gb[32];
    std::snprintf(gb, sizeof gb, "%.1f", 8.0 * static_cast<double>(total) * w / 1e9);
    throw std::runtime_error(std::string("cannot allocate ") + gb +
                             " GB for the window correlations of " + std::to_string(total) +
                             " rows; use a smaller window");
  }
  for (;;) {
    const double from = total > 0 ? static_cast<double>(s.position()) / total : 0.0;
    const std::ptrdiff_t step = std::min<std::ptrdiff_t>(options.block, total - s.position());
    const double to = total > 0 ? static_cast<double>(s.position() + step) / total : 1.0;
    SpanPoll read_poll(poll, from, from + 0.1 * (to - from));
    if (!s.next(read_poll)) break;
    SpanPoll pair_poll(poll, from + 0.1 * (to - from), to);
    self_dots(s, dots, self, threads, pair_poll);
    const std::int64_t fresh = s.fresh();
    const std::ptrdiff_t len = s.end() - fresh;
    out.cor.resize(static_cast<std::size_t>(s.end() * w), nan);
    const std::ptrdiff_t tiles = (len + kTile - 1) / kTile;
    parallel_for(tiles, threads, 1, pair_poll, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      std::vector<double> state;
      for (std::ptrdiff_t t = b; t < e; ++t) {
        const std::int64_t j0 = fresh + t * kTile;
        const std::int64_t j1 = std::min<std::int64_t>(j0 + kTile, s.end());
        window_tile(s, dots, j0, j1, w, self, out.cor.data(), state);
      }
    });
  }
  out.kept = std::move(s.kept);
  out.dropped = std::move(s.dropped);
  const std::int64_t q = out.size();
  const std::ptrdiff_t we = std::min<std::ptrdiff_t>(w, std::max<std::int64_t>(q - 1, 0));
  if (we < w) {
    // Fewer kept rows than the window: the same correlations, packed tighter.
    for (std::int64_t j = 0; j < q; ++j) {
      for (std::ptrdiff_t d = 0; d < we; ++d) out.cor[j * we + d] = out.cor[j * w + d];
    }
    out.cor.resize(static_cast<std::size_t>(q * we));
    out.cor.shrink_to_fit();
    out.window = we;
  }
  return out;
}

std::vector<double> pair_correlations(
    const RowSource& source, const std::vector<std::int64_t>& kept,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs,
    const KernelOptions& options, Poll& poll) {
  std::vector<double> out(pairs.size(), std::numeric_limits<double>::quiet_NaN());
  if (pairs.empty()) return out;
  const std::int64_t q = static_cast<std::int64_t>(kept.size());
  std::ptrdiff_t reach = 0;
  for (const auto& pr : pairs) {
    const std::int64_t a = std::min(pr.first, pr.second);
    const std::int64_t b = std::max(pr.first, pr.second);
    if (a < 0 || b >= q) throw std::out_of_range("pair outside the kept rows");
    reach = std::max<std::ptrdiff_t>(reach, b - a);
  }
  // Pairs in the order their later row arrives.
  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  auto later = [&](std::size_t k) { return std::max(pairs[k].first, pairs[k].second); };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return later(x) < later(y); });
  const Dots dots = pick_dots(options.isa);
  const int threads = std::max(options.threads, 1);
  RowStream s(source, reach, options.block, threads);
  std::vector<double> self;
  std::size_t next = 0;
  const std::ptrdiff_t total = source.rows();
  for (;;) {
    const double from = total > 0 ? static_cast<double>(s.position()) / total : 0.0;
    SpanPoll step_poll(poll, from, from);
    if (!s.next(step_poll)) break;
    if (s.end() > q) throw std::runtime_error("the source changed between two passes");
    self_dots(s, dots, self, threads, step_poll);
    std::size_t stop = next;
    while (stop < order.size() && later(order[stop]) < s.end()) ++stop;
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(stop - next);
    parallel_for(len, threads, pair_grain(1, s.stride(), len, threads), step_poll,
                 [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                   for (std::ptrdiff_t t = b; t < e; ++t) {
                     const std::size_t k = order[next + t];
                     const std::int64_t a = pairs[k].first;
                     const std::int64_t c = pairs[k].second;
                     out[k] = correlation(dots.dot(s.row(a), s.row(c), s.stride()), self[a],
                                          self[c]);
                   }
                 });
    next = stop;
  }
  if (s.kept != kept) throw std::runtime_error("the source changed between two passes");
  return out;
}

}  // namespace quorvex

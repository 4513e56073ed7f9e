// The one window pass both kernels run, over rows of doubles (multiplied)
// or of bit planes (counted): a buffer of (history + block) rows, the last
// `history` kept rows moved to the front after each block, and each block's
// later rows split into tiles that own their rows' correlations. No R in
// here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "parallel.h"
#include "table_counts.h"
#include "table_kernel.h"
#include "table_scratch.h"

namespace quorvex {

// Storage on 64-byte lines for rows of planes: their planes are whole lines,
// so every full-width load of the counting tile then reads one line instead
// of straddling two, as it does from the 16-byte start a large allocation
// otherwise gets.
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(64)); }
  bool operator==(const LineAllocator&) const { return true; }
  bool operator!=(const LineAllocator&) const { return false; }
};

// Kept rows of a source, a block at a time, with the last `history` kept rows
// of earlier blocks still in the buffer. Kept row k (counted over the whole
// source) sits at row(k) for first() <= k < end(); info[k] is what the
// reader told of it (its dot product with itself, or its counts). Rows of
// doubles live in the scratch pool, so that a genome's chromosomes reuse
// the same pages.
template <class T, class Info>
class BlockStream {
 public:
  // read(first, count, at, info): source rows [first, first + count) into
  // `at` (rows of stride() elements) and info[0..count); safe on several
  // threads at once. dropped(info): the row has no variation.
  using Read = std::function<void(std::ptrdiff_t, std::ptrdiff_t, T*, Info*)>;
  using Drop = bool (*)(const Info&);

  BlockStream(std::ptrdiff_t total, std::ptrdiff_t cols, std::ptrdiff_t stride,
              std::ptrdiff_t history, std::ptrdiff_t block, int threads, Read read,
              Drop drop)
      : total_(total),
        history_(std::max<std::ptrdiff_t>(history, 0)),
        block_(block_rows(block, cols)),
        threads_(threads),
        stride_(stride),
        read_(std::move(read)),
        drop_(drop) {
    const std::ptrdiff_t cap = std::min<std::ptrdiff_t>(history_, total) +
                               std::min<std::ptrdiff_t>(block_, total);
    buf_ = Buffer(static_cast<std::size_t>(std::max<std::ptrdiff_t>(cap, 1) * stride_));
    fresh_info_.resize(static_cast<std::size_t>(block_));
  }

  std::ptrdiff_t block() const { return block_; }

  // Reads the next block; false once the source is exhausted.
  bool next(Poll& poll) {
    if (pos_ >= total_) return false;
    const std::ptrdiff_t held = end_ - first_;
    const std::ptrdiff_t keep = std::min(history_, held);
    // The rows kept for the window move to the front in increasing order;
    // each lands below its old place and above every later row's, so
    // nothing is overwritten before it has moved.
    for (std::ptrdiff_t t = 0; t < keep; ++t) {
      const std::ptrdiff_t from = slots_[held - keep + t];
      if (from != t) {
        std::memcpy(buf_.data() + t * stride_, buf_.data() + from * stride_,
                    sizeof(T) * static_cast<std::size_t>(stride_));
      }
      slots_[t] = t;
    }
    slots_.resize(static_cast<std::size_t>(keep));
    first_ = end_ - keep;
    const std::ptrdiff_t len = std::min(block_, total_ - pos_);
    T* at = buf_.data() + keep * stride_;
    // Chunks of at most about 512 KB, so that a row is still in the
    // second-level cache when the reader summarizes it.
    const std::ptrdiff_t fit =
        std::max<std::ptrdiff_t>(1, (std::ptrdiff_t(1) << 19) / (sizeof(T) * stride_));
    const std::ptrdiff_t grain = std::max<std::ptrdiff_t>(
        1, std::min<std::ptrdiff_t>(std::min<std::ptrdiff_t>(64, fit),
                                    len / (4 * threads_) + 1));
    parallel_for(len, threads_, grain, poll, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      read_(pos_ + b, e - b, at + b * stride_, fresh_info_.data() + b);
    });
    // A dropped row leaves its slot empty rather than the rows after it
    // being copied down: with a few monomorphic markers in every block that
    // copy would move most of the block.
    for (std::ptrdiff_t r = 0; r < len; ++r) {
      if (drop_(fresh_info_[r])) {
        dropped.push_back(pos_ + r);
        continue;
      }
      kept.push_back(pos_ + r);
      info.push_back(fresh_info_[r]);
      slots_.push_back(keep + r);
    }
    fresh_ = end_;
    end_ = first_ + static_cast<std::int64_t>(slots_.size());
    pos_ += len;
    return true;
  }

  std::int64_t fresh() const { return fresh_; }
  std::int64_t end() const { return end_; }
  std::ptrdiff_t position() const { return pos_; }
  std::ptrdiff_t stride() const { return stride_; }
  const T* row(std::int64_t k) const {
    return buf_.data() + slots_[k - first_] * stride_;
  }

  std::vector<std::int64_t> kept;
  std::vector<std::int64_t> dropped;
  std::vector<Info> info;

 private:
  using Buffer =
      std::conditional_t<std::is_same<T, double>::value, Scratch,
                         std::vector<T, LineAllocator<T>>>;
  std::ptrdiff_t total_;
  std::ptrdiff_t history_;
  std::ptrdiff_t block_;
  int threads_;
  std::ptrdiff_t stride_;
  Read read_;
  Drop drop_;
  Buffer buf_;
  std::vector<Info> fresh_info_;
  std::vector<std::ptrdiff_t> slots_;  // buffer slot of kept rows first_, first_ + 1, ...
  std::ptrdiff_t pos_ = 0;
  std::int64_t first_ = 0;
  std::int64_t fresh_ = 0;
  std::int64_t end_ = 0;
};

// The pass: every block read, then its rows' correlations by tile(j0, j1)
// over tiles of whole groups of `group` rows, small enough that every thread
// has one (at most kMaxTileRows rows).
constexpr std::int64_t kMaxTileRows = 24;

template <class Stream, class Tile>
WindowCorrelations stream_window(Stream& s, std::ptrdiff_t total, std::int64_t group,
                                 const KernelOptions& options, Poll& poll, Tile&& tile) {
  const std::ptrdiff_t w = options.window;
  const int threads = std::max(options.threads, 1);
  WindowCorrelations out;
  out.window = w;
  out.cor = window_table(total, w);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (;;) {
    const double from = total > 0 ? static_cast<double>(s.position()) / total : 0.0;
    const std::ptrdiff_t step = std::min<std::ptrdiff_t>(s.block(), total - s.position());
    const double to = total > 0 ? static_cast<double>(s.position() + step) / total : 1.0;
    SpanPoll read_poll(poll, from, from + 0.1 * (to - from));
    const std::int64_t before = s.end();
    const auto t0 = std::chrono::steady_clock::now();
    if (!s.next(read_poll)) break;
    const auto t1 = std::chrono::steady_clock::now();
    SpanPoll pair_poll(poll, from + 0.1 * (to - from), to);
    const std::int64_t fresh = s.fresh();
    const std::ptrdiff_t len = s.end() - fresh;
    std::fill(out.cor.data() + before * w, out.cor.data() + s.end() * w, nan);
    const std::int64_t share = (len + threads - 1) / threads;
    const std::int64_t rows = std::min<std::int64_t>(
        kMaxTileRows, std::max<std::int64_t>(group, (share + group - 1) / group * group));
    run_window_tiles(
        fresh, s.end(), rows, w, threads, pair_poll, options, out.cor.data(),
        [&](std::int64_t j0, std::int64_t j1) { tile(j0, j1, out.cor.data()); });
    if (options.stats) {
      const auto t2 = std::chrono::steady_clock::now();
      options.stats->read_seconds += std::chrono::duration<double>(t1 - t0).count();
      options.stats->pair_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  out.kept = std::move(s.kept);
  out.dropped = std::move(s.dropped);
  finish_window(out, options);
  return out;
}

}  // namespace quorvex

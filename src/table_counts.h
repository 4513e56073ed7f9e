// The window pass for hard calls: correlations counted from bit planes in
// exact integers instead of multiplied (the opening comment of
// table_kernel.h says which rows and what the bits promise). The planes of a
// row of N calls take N / 2 bytes against the 8 N of its doubles, so a
// window of a few hundred rows stays in the second-level cache and every
// core reads an eighth of the memory the multiplying kernel reads. No R in
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "table_kernel.h"

namespace quorvex {

// The build a kernel runs, and its name: "avx512", "avx2" or "portable".
enum class Build { avx512, avx2, portable };
const char* build_name(Build build);

// A row's own counts: observed calls, their sum, and n^2 times the sum of
// squared deviations from their mean, n (n ss - s^2), exact and then rounded
// once to a double; 0 for a row without variation, which is dropped.
struct RowCounts {
  std::int64_t n = 0;
  std::int64_t s = 0;
  double self = 0;
  bool missing = false;  // has a missing call
};

// The counting functions of the instruction set picked for an Isa, for rows
// of `cols` columns.
class CountKernel {
 public:
  CountKernel(Isa isa, std::ptrdiff_t cols);
  std::ptrdiff_t cols() const { return cols_; }
  // Words of one plane, and of a row's four planes.
  std::ptrdiff_t words() const { return words_; }
  std::ptrdiff_t row_words() const { return 4 * words_; }
  Build build() const { return build_; }

  RowCounts summarize(const std::uint64_t* planes) const;
  // r between two rows of planes and their counts.
  double correlation(const std::uint64_t* a, const RowCounts& ca, const std::uint64_t* b,
                     const RowCounts& cb) const;

  // Later rows a[0..kRows) against earlier rows b[0..kCols), words [k0, k1),
  // added to out[r * kCols + c][0..4): the pair's raw counts (see
  // from_counts); `missing` when any of the rows has a missing call. next:
  // the earlier rows of the tile counted after this one, fetched meanwhile.
  static constexpr int kRows = 2;
  static constexpr int kCols = 2;
  void tile(const std::uint64_t* const* a, const std::uint64_t* const* b,
            const std::uint64_t* const* next, std::ptrdiff_t k0, std::ptrdiff_t k1,
            bool missing, std::int64_t* const* out) const;
  // The same for kFullRows x kFullCols pairs of rows without a missing
  // call: only out[..][0] is added to (the other three sums are zero).
  static constexpr int kFullRows = 4;
  static constexpr int kFullCols = 2;
  void full(const std::uint64_t* const* a, const std::uint64_t* const* b,
            const std::uint64_t* const* next, std::ptrdiff_t k0, std::ptrdiff_t k1,
            std::int64_t* const* out) const;
  void one(const std::uint64_t* a, const std::uint64_t* b, std::ptrdiff_t k0,
           std::ptrdiff_t k1, bool missing, std::int64_t* out) const;
  // r from a pair's raw counts.
  double from_counts(const std::int64_t* c, const RowCounts& ca,
                     const RowCounts& cb) const;

 private:
  Build build_;
  std::ptrdiff_t cols_;
  std::ptrdiff_t words_;
};

// `steps` steps of the peak loop of the build picked for isa (12 chains of
// an intersection, its count and an addition per register): the 64-bit
// words intersected and counted, for a benchmark to time.
struct CountPeak {
  Build build = Build::portable;
  double intersections = 0;
  std::int64_t sink = 0;
};
CountPeak count_peak(Isa isa, std::int64_t steps);

// Whether window_correlations() and pair_correlations() count this
// source's rows.
bool counted_rows(const RowSource& source, const KernelOptions& options);

WindowCorrelations window_counts(const RowSource& source, const KernelOptions& options,
                                 Poll& poll);

// Shared with the multiplying pass (table_kernel.cpp).
Scratch window_table(std::ptrdiff_t total, std::ptrdiff_t w);
void finish_window(WindowCorrelations& out, const KernelOptions& options);
// Runs work(j0, j1) for tiles of `tile` consecutive rows of [fresh, end) on
// the threads, telling the listener from the calling thread, between its
// tiles, of the rows already final.
void run_window_tiles(std::int64_t fresh, std::int64_t end, std::int64_t tile,
                      std::ptrdiff_t w, int threads, Poll& poll,
                      const KernelOptions& options, const double* cor,
                      const std::function<void(std::int64_t, std::int64_t)>& work);

}  // namespace quorvex

// Correlations of each row of a source with the rows just before it, read a
// block at a time. No R in here.
//
// What the bits promise: r(i, j) depends only on rows i and j as the source
// gives them, never on the thread count, the block size, the window or which
// instruction set ran. Each row with any non-zero value is multiplied by the
// power of two that brings its largest magnitude into [0.5, 1) (exact, so a
// row of subnormal or huge values neither underflows nor overflows in its
// squares); the dot product d(i, j) is accumulated with fused multiply-adds
// in 8 fixed lanes (element m into lane m mod 8, in increasing m) that are
// then added in the fixed order ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 +
// l7)); and r(i, j) = d(i, j) / sqrt(d(i, i) * d(j, j)), clamped to [-1, 1].
// The AVX-512 build (one register holds a pair's eight lanes), the AVX2
// build (two registers) and the portable build (std::fma) perform exactly
// these operations, so they agree to the bit. Rows with no value other than zero
// carry no correlation: they are dropped, and the window counts kept rows.
//
// Hard calls are counted instead (table_counts.h): when the source offers
// its rows as bit planes (centred hard calls with a missing call at the
// row's mean and nothing else: a .bed, BEDMatrix or a .pgen of hard calls
// only, without covariates or weights) and has at least kCountFrom
// observations. With u = n g - s on a row's observed calls (n of them, s
// their sum; 0 at a missing call), D(i, j) = sum u_i u_j is an exact integer
// from popcounts of plane intersections (128-bit arithmetic), D(i, i) = n (n
// ss - s^2) likewise, and r(i, j) = D(i, j) / sqrt(D(i, i) * D(j, j)),
// clamped: five rounded operations (the three conversions to double, the
// product, the square root and the division, the first three exact while
// the integers stay below 2^53), so r is within a few units in the last
// place of the exact correlation of the mean-imputed centred calls. A row
// with D(i, i) = 0 is the row of zeros above. Every build, thread count and
// block gives the same integers, so the same bits; every reader of the same
// calls too. A matrix of the same genotypes is multiplied, and agrees to
// about 1e-15.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fixed_cormat.h"
#include "parallel.h"
#include "row_source.h"
#include "table_scratch.h"

namespace quorvex {

// Where the time of one call went, for the benchmarks.
struct KernelStats {
  double read_seconds = 0;  // reading, scaling and each row's own dot product
  double pair_seconds = 0;  // the window's pairs
};

// Told on the calling thread as the correlations of kept rows [0, kept)
// become final: every few hundred rows during a block, after each block, and
// once more (last = true) when all are,
// before the table is packed tighter; rows_ready must return only once it no
// longer reads the table. cor holds r(i, j) at cor[j * window + (j - 1 - i)]
// for the asked window.
class RowsListener {
 public:
  virtual ~RowsListener() = default;
  virtual void rows_ready(const double* cor, std::ptrdiff_t window, std::int64_t kept,
                          bool last) = 0;
};

struct KernelOptions {
  // Pairs of kept rows at most this many kept rows apart; at least 1.
  std::ptrdiff_t window = 1;
  // Source rows read per step; 0 sizes the step in bytes (see block_rows).
  std::ptrdiff_t block = 0;
  int threads = 1;
  Isa isa = Isa::best;
  // Counts the correlations of hard calls where the source offers them (see
  // kCountFrom); false multiplies them, for the benchmark that compares.
  bool counts = true;
  KernelStats* stats = nullptr;
  RowsListener* listener = nullptr;
};

struct WindowCorrelations {
  // The effective window: the asked one, or one less than the kept rows.
  std::ptrdiff_t window = 0;
  // Source row of each kept row, increasing; the source rows dropped.
  std::vector<std::int64_t> kept;
  std::vector<std::int64_t> dropped;
  // r(i, j) for kept rows 0 < j - i <= window at cor[j * window + (j - 1 - i)];
  // the buffer may be longer than size() * window.
  Scratch cor;

  std::int64_t size() const { return static_cast<std::int64_t>(kept.size()); }
  double at(std::int64_t i, std::int64_t j) const {
    return cor[static_cast<std::size_t>(j * window + (j - 1 - i))];
  }
};

// Centred hard calls of at least this many observations, with no model
// but the mean at a missing call, are counted (see the opening comment).
constexpr std::ptrdiff_t kCountFrom = 1000;

// The rows one step reads: `asked` when positive, else as many as fit about
// 256 MB (at least 16, at most 8192), so that the buffer of a step does not
// grow with the number of observations beyond what one row needs.
std::ptrdiff_t block_rows(std::ptrdiff_t asked, std::ptrdiff_t cols);

// The instruction set pick would run for `isa` on this CPU: "avx512",
// "avx2" or "portable".
const char* kernel_isa(Isa isa);

// One pass over the source. Memory: window * kept rows doubles for the
// result, (window + block) rows of the source for the buffer.
WindowCorrelations window_correlations(const RowSource& source, const KernelOptions& options,
                                       Poll& poll);

// r(a, b) for pairs of kept rows (indices into `kept`, as window_correlations
// found them), at any distance, from reading only the rows the pairs name
// (at most about 256 MB of them at a time); out[k] for pairs[k]. Throws if
// one of those rows has become a row of zeros.
std::vector<double> pair_correlations(const RowSource& source,
                                      const std::vector<std::int64_t>& kept,
                                      const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs,
                                      const KernelOptions& options, Poll& poll);

}  // namespace quorvex

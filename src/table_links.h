// Strong links beyond the window, for chromosomes whose rows are not in the
// order of their correlations (a map out of order, a shuffled genome): there
// a window of rows misses the links the tree needs, and every pair costs the
// square of the rows. No R in here.
//
// The search sketches each kept row, scaled to unit length, by its signs on
// kSketchBits Gaussian directions (SimHash: two rows at angle theta differ in
// each sign with probability theta / pi), compares every row's sketch with
// every other's by Hamming distance, and keeps, for each row, the
// kCandidates rows beyond the window whose sketch is nearest (for two-sided
// weights a sketch and its complement are the same row up to sign). Those
// candidate pairs then get their exact correlation from the rows themselves
// through pair_correlations(), the window kernel's own arithmetic, and become
// extra edges of the tree's graph. The directions come from the package's
// counter-based generator under a fixed key, each row's sketch and each
// row's candidates are computed by one thread from that row's values alone,
// and ties go to the lower row, so the links are the same for every thread
// count, block size and instruction set. It is a heuristic: a link it does
// not find is simply not in the graph, and the bound stays a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel.h"
#include "row_source.h"
#include "table_kernel.h"

namespace quorvex {

// When the search runs: never; when the window's correlations say the rows
// are out of order (far_links_needed()); or always.
enum class FarSearch { none, automatic, always };

// Extra edges of the tree's graph between kept rows more than the window
// apart, with their exact correlations; by row, each row's edges in
// increasing partner order (both directions of each pair are listed).
struct FarLinks {
  std::vector<std::size_t> start;  // kept rows + 1 offsets into partner / r
  std::vector<std::int64_t> partner;
  std::vector<double> r;

  bool empty() const { return partner.empty(); }
  std::size_t size() const { return partner.size() / 2; }
  std::size_t begin(std::int64_t v) const { return start.empty() ? 0 : start[v]; }
  std::size_t end(std::int64_t v) const { return start.empty() ? 0 : start[v + 1]; }
};

// A link as the table's caller sees it: rows a < b of the source, and r.
struct FarEdge {
  std::int64_t a;
  std::int64_t b;
  double r;
};

// Whether the window's correlations look like rows out of order: the mean
// squared correlation over the first kOrderLags lags is less than twice that
// over the window's last kOrderLags lags. Rows in map order lose their
// correlation with distance, so the near lags carry far more of it; rows in
// random order carry the same at every lag. False for windows shorter than
// 4 * kOrderLags, which cannot tell the two apart.
constexpr std::ptrdiff_t kOrderLags = 5;
bool far_links_needed(const WindowCorrelations& wc);

// The search over the kept rows of wc (read again from source). Memory: the
// directions (cols x kSketchBits floats) and 16 bytes of sketch per row;
// time: one read of the rows, cols x kSketchBits multiply-adds per row, a
// comparison of four words for every pair of rows, and the exact
// correlations of at most kCandidates pairs per row. 256 bits and 8
// candidates find the strongest link beyond the window of 99% of rows whose
// strongest is |r| >= 0.5 on shuffled simulated maps (bench/window.R); 128
// bits found 80%.
constexpr int kSketchBits = 256;
constexpr int kCandidates = 8;
FarLinks far_links(const RowSource& source, const WindowCorrelations& wc,
                   bool signed_weights, const KernelOptions& kernel, Poll& poll);

}  // namespace quorvex

// The maximum spanning tree of the window graph of one chromosome, and the
// neighbour table the exit terms are summed over. No R in here.
//
// The tree is Prim's, grown from kept row 0 with an indexed heap; a candidate
// edge replaces a row's best one only when strictly heavier, and among rows
// of equal best weight the lower row is added first, so the tree and its
// order are a function of the correlations' bits alone. The weight of an
// edge is |r| for two-sided tests and r for one-sided ones.
//
// When row j is added, every row within its window that is already in the
// tree is a candidate earlier neighbour, and its tree parent is the heaviest
// of them; the table keeps the `order` heaviest (parent first among equals),
// sorted by decreasing weight, and the signed correlations among j and them.
// Two neighbours of j can be up to twice the window apart (any distance, with
// links beyond the window); their correlation then comes from a second pass
// of the same kernel, so its bits are those the window would have given.
//
// At order 2 the second neighbour is chosen, not simply the next heaviest:
// the term is P(Z_j exceeds, both neighbours stay in), and the next heaviest
// row is often a near copy of the first, which adds little. Among the
// second_candidates heaviest candidates after the first that lie within the
// window of the first (or are linked to it beyond the window), the one whose
// term (second_score) is smallest is kept; ties keep the heavier. At order
// 3 the neighbours are those two and the heaviest of the others: the chosen
// one replaces the third heaviest when it is not among the three (the
// order-2 terms it is chosen by cost little beside one order-3 term). Any
// set of earlier rows gives a valid bound
// (the first exceedance in the tree's order is some statistic j whose
// earlier rows, so also those chosen, all stay in): the choice moves only
// how tight the bound is, never whether it holds. The first neighbour, the
// tree's links and the order-1 table stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "parallel.h"
#include "row_source.h"
#include "table_kernel.h"
#include "table_links.h"
#include "table_neighbours.h"

namespace quorvex {

struct SpanningTree {
  // Kept rows in the order they join the tree; the parent of each kept row
  // (-1 for the root), indexed by kept row.
  std::vector<std::int64_t> order;
  std::vector<std::int64_t> parent;
};

// Over the window's edges and, when given, the links beyond it.
SpanningTree maximum_spanning_tree(const WindowCorrelations& wc, bool signed_weights,
                                   const FarLinks* links = nullptr);

// Rows after the first neighbour an order-2 row chooses its second among.
constexpr int second_candidates = 4;

// Candidates whose rough scores lie within this relative margin of the
// least are ranked by their terms. Where the rough values are within half
// of it (every candidate of the simulated genomes measured: 3.2e-7) the
// choice is the one the terms alone would make; elsewhere (strong
// correlations given j, near copies: up to 2.3e-3, see terms_exit.h) it can
// differ from it only between candidates whose terms lie within twice the
// rough error of each other, near ties, where either gives a valid bound.
// On a genome's table (p = 10^5) 3.5% of the rows have two candidates
// within it.
constexpr double second_rough_margin = 1e-5;

struct TreeOptions {
  int order = 1;  // 1 to max_order earlier neighbours per row
  bool signed_weights = false;
  // Orders 2 and 3: the order-2 term of a row whose neighbours are a (the
  // first) and b, as second_score(r(j, a), r(j, b), r(a, b), false); empty
  // keeps the heaviest. With true, a rough value of it that ranks
  // candidates a few times more cheaply (see second_rough_margin), or NaN
  // where it has none.
  // Called from the table's threads, so it must be safe to call at once.
  std::function<double(double, double, double, bool)> second_score;
  KernelOptions kernel;
  // Genomic order instead of the tree's: the statistics in source order,
  // each with its heaviest earlier neighbours among the kept rows at most
  // kernel.window source rows before it. That table depends only on each
  // row's window, so a long chromosome can be cut into segments that each
  // read the window's rows before them as context: with skip, the source's
  // first `skip` rows are that context and get no table rows.
  bool genomic = false;
  std::int64_t skip = 0;
  // Links beyond the window for the tree's graph (table_links.h); not with
  // genomic order.
  FarSearch far = FarSearch::none;
};

// With found, the links beyond the window the graph had are put there.
NeighbourTable neighbour_table(const RowSource& source, const TreeOptions& options, Poll& poll,
                               std::vector<FarEdge>* found = nullptr);

// A pair of neighbours farther apart than the window (kept rows a < b of the
// correlations the table was built from), whose correlation belongs at
// r[slot] of the table.
struct FarPair {
  std::int64_t a;
  std::int64_t b;
  std::size_t slot;
};

// The table of `tree` over the window correlations `wc`, before the far
// pairs are filled in: stat holds wc.kept rows, nb kept-row indices into wc
// (-1 where absent), and the far pairs' slots of r are NaN, listed in `far`.
// neighbour_table() is the kernel's pass, this, the far pairs' own read and
// the mapping of nb to source rows. Runs on options.kernel.threads threads.
// With links, a row's candidate earlier neighbours are its window's rows and
// its links' partners.
NeighbourTable table_from_tree(const WindowCorrelations& wc, const SpanningTree& tree,
                               const TreeOptions& options, std::vector<FarPair>& far,
                               Poll& poll, const FarLinks* links = nullptr);

// The same with the tree grown over wc (the statistics in row order when
// options.genomic).
NeighbourTable table_from_window(const WindowCorrelations& wc, const TreeOptions& options,
                                 std::vector<FarPair>& far, Poll& poll);

}  // namespace quorvex

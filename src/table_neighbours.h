// The neighbour table: the one object between the window kernel and tree
// (which build it) and the exit-term sums and their straightforward
// reference (which sum it). One row per statistic, in the order the tree adds
// them, with its `order` most correlated earlier neighbours and the signed
// correlations among it and them. No R in here.
//
// The layout lives here and nowhere else: nb has `order` columns, r has
// pair_columns(order) columns, first r(j, s_1), ..., r(j, s_order), then
// r(s_a, s_b) for a < b in the order (1,2), (1,3), ..., (2,3), ... at
// pair_column(order, a, b). A row's present neighbours come first; an
// absent one is -1 in nb and NaN in r. Raising the largest order is raising
// max_order and giving the terms a kernel for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex {

// The largest number of earlier neighbours a statistic keeps.
constexpr int max_order = 3;

// Throws std::invalid_argument naming the orders there are, so that raising
// max_order changes the message with it.
void check_order(int order);

// Columns of r in a table of the given order.
constexpr int pair_columns(int order) { return order * (order + 1) / 2; }

// Column of r(s_a, s_b), 0 <= a < b < order (0-based neighbours).
constexpr int pair_column(int order, int a, int b) {
  return order + a * (2 * order - a - 1) / 2 + (b - a - 1);
}

struct NeighbourTable {
  int order = 1;
  std::vector<std::int64_t> stat;     // source row of each statistic
  std::vector<std::int64_t> nb;       // rows() x order, row-major, -1 where absent
  std::vector<double> r;              // rows() x pair_columns(order), row-major
  std::vector<std::int64_t> dropped;  // source rows left out (no variation)

  std::ptrdiff_t rows() const {
    return order > 0 ? static_cast<std::ptrdiff_t>(nb.size()) / order : 0;
  }
  // Number of present neighbours of row i.
  int present(std::ptrdiff_t i) const {
    int q = 0;
    while (q < order && nb[static_cast<std::size_t>(i * order + q)] >= 0) ++q;
    return q;
  }
  double cor(std::ptrdiff_t i, int column) const {
    return r[static_cast<std::size_t>(i * pair_columns(order) + column)];
  }
};

// A table handed over as R holds it: q[i] present neighbours of row i (whole
// numbers from 0 to order) and r column-major (rows x pair_columns(order)).
// The neighbours' rows are not known there, so present ones are given as 0.
// Throws std::invalid_argument for an order outside 1..max_order or a bad q.
NeighbourTable table_from_columns(int order, const double* q, const double* r,
                                  std::ptrdiff_t rows);

}  // namespace quorvex

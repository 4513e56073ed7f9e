// The neighbour table of p x K statistics Z_jk (marker j, trait k) whose
// correlations are corr(Z_jk, Z_j'k') = r_jj' rho_kk', built from the
// markers' table and the traits' correlations without forming the pK x pK
// matrix. No R in here.
//
// The statistics are ordered marker by marker in the order of the markers'
// table and, within a marker, trait by trait in the order the traits'
// maximum spanning tree adds them. The earlier statistics a term may lean on
// are then the same marker's earlier traits and every trait of the marker's
// earlier neighbours in its table: all of them come before (j, k), so each
// term P(Z_jk leaves, its chosen neighbours stay inside) is one of a valid
// sum over an ordering, whatever is chosen, and the correlations among
// (j, k) and its neighbours are products of entries of the marker row and
// of rho. Each statistic keeps its `order` heaviest candidates (|r rho|, or
// r rho for one-sided tests; ties to the earlier candidate: the same
// marker's traits by trait order, then the neighbours' by neighbour and
// trait order).
#pragma once

#include <cstdint>
#include <vector>

#include "table_neighbours.h"

namespace quorvex {

struct TraitTable {
  int order = 1;
  // Row-major, as NeighbourTable: for row t, marker[t] and trait[t] (rows
  // of the markers' table, 0-based; trait index), q[t] present neighbours,
  // nb[t * order + a] the table row of neighbour a (-1 absent), and r
  // with pair_columns(order) columns.
  std::vector<std::int64_t> marker;
  std::vector<std::int32_t> trait;
  std::vector<std::int32_t> q;
  std::vector<std::int64_t> nb;
  std::vector<double> r;
};

// The traits' order: Prim's maximum spanning tree over |rho| (rho itself
// when signed) grown from trait 0, ties to the lower trait. rho is K x K,
// column-major.
std::vector<int> trait_order(const double* rho, int K, bool signed_weights);

// markers: the markers' table of `rows` rows with mq[i] present neighbours,
// mnb[i + rows * a] the table row of neighbour a (< i), and mr its r,
// column-major with pair_columns(order) columns. Both tables have the
// same order.
TraitTable trait_table(std::int64_t rows, int order, const int* mq, const std::int64_t* mnb,
                       const double* mr, const double* rho, int K, bool signed_weights);

}  // namespace quorvex

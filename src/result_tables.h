// Neighbour tables laid out as R holds them: one after another, nb and r as
// column-major matrices over all their rows, rows as 1-based source rows and
// NA where a neighbour or a correlation is absent: the frame's side of the
// table entries, beside result_list.h. Every entry that hands tables back
// uses this, so that they all read alike.
#pragma once

#include <cstdint>
#include <vector>

#include "table_tree.h"

namespace quorvex {

struct TableColumns {
  std::vector<std::int32_t> stat;
  std::vector<std::int32_t> nb;
  std::vector<double> r;
  std::vector<std::int32_t> dropped;
  std::vector<std::int32_t> size;          // rows of each table
  std::vector<std::int32_t> dropped_size;  // dropped rows of each table
};

// rows[s] is the source row of table row s (the tables' rows index rows).
TableColumns table_columns(const std::vector<const NeighbourTable*>& tables, int order,
                           const std::vector<std::int64_t>& rows);

}  // namespace quorvex

// Each table's rows are copied once, in order; the column-major layout puts
// column c of all tables at c * (total rows).
#include "result_tables.h"

#include <R.h>
#include <Rinternals.h>

#include <cmath>

namespace quorvex {

// Joins several neighbour tables into single columns for R. A first pass totals the rows, a second
// copies table after table, with one running row index across all of them, while nb and r turn
// from row-major to column-major.
TableColumns table_columns(const std::vector<const NeighbourTable*>& tables, int order,
                           const std::vector<std::int64_t>& rows) {
  const int cols = pair_columns(order);
  // The totals must be known before any copying, since m is also the column stride.
  std::size_t m = 0, nd = 0;
  for (const NeighbourTable* t : tables) {
    m += t->stat.size();
    nd += t->dropped.size();
  }
  TableColumns out;
  out.stat.resize(m);
  out.nb.resize(m * order);
  out.r.resize(m * cols);
  out.dropped.resize(nd);
  out.size.resize(tables.size());
  out.dropped_size.resize(tables.size());
  std::size_t at = 0, dat = 0;
  for (std::size_t g = 0; g < tables.size(); ++g) {
    const NeighbourTable& t = *tables[g];
    out.size[g] = static_cast<std::int32_t>(t.stat.size());
    out.dropped_size[g] = static_cast<std::int32_t>(t.dropped.size());
    for (std::int64_t d : t.dropped) out.dropped[dat++] = static_cast<std::int32_t>(rows[d] + 1);
    for (std::size_t i = 0; i < t.stat.size(); ++i, ++at) {
      out.stat[at] = static_cast<std::int32_t>(rows[t.stat[i]] + 1);
      for (int c = 0; c < order; ++c) {
        const std::int64_t s = t.nb[i * order + c];
        // The sign is tested before s may index rows. For tables of 2 and 3 rows at order 2, m is
        // 5: the second table's row 1 has at = 3, and its second neighbour goes from t.nb[3] to
        // out.nb[8].
        out.nb[c * m + at] = s < 0 ? NA_INTEGER : static_cast<std::int32_t>(rows[s] + 1);
      }
      for (int c = 0; c < cols; ++c) {
        const double v = t.r[i * cols + c];
        out.r[c * m + at] = std::isnan(v) ? NA_REAL : v;
      }
    }
  }
  return out;
}

}  // namespace quorvex

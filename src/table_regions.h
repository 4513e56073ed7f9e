// Neighbour tables of many regions of one stretch of a chromosome, from one
// pass of the window kernel over the stretch. No R in here.
//
// A region that is a run of consecutive rows of the stretch sees, among its
// kept rows, exactly the pairs at most `window` kept rows apart that the
// stretch's pass computed: a row is dropped or kept for what it holds alone,
// so kept distances inside the run are those of the stretch, and each
// correlation's bits depend on its two rows alone (table_kernel.h). Its
// tree, grown from its first kept row over those pairs, and its table are
// therefore the bits a pass over the region alone would give. Rows of a
// region that are not such a run can be farther apart in the stretch than in
// the region; such a region gets a pass over its own rows.
#pragma once

#include <cstdint>
#include <vector>

#include "parallel.h"
#include "row_source.h"
#include "table_tree.h"

namespace quorvex {

struct RegionList {
  // Region k holds the stretch rows members[start[k]], ...,
  // members[start[k] + count[k] - 1], 0-based and increasing.
  std::vector<std::int64_t> members;
  std::vector<std::int64_t> start;
  std::vector<std::int64_t> count;
  // Region k's window in kept rows; 0 for every pair of its rows.
  std::vector<std::int64_t> window;
};

// One table per region, stat, nb and dropped in rows of the stretch; the
// tree options as for neighbour_table() (segments do not apply), the
// window of options.kernel aside: the stretch's pass takes the widest any
// run region needs.
std::vector<NeighbourTable> region_tables(const RowSource& stretch, const RegionList& regions,
                                          const TreeOptions& options, Poll& poll);

}  // namespace quorvex

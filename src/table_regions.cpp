// Regions overlap heavily (cis windows of neighbouring genes share most of
// their rows), so the window correlations are computed once for the stretch
// and each run region copies its block of them (q * window doubles, small
// beside the pass that made them) before its tree is grown; the copies let
// the tree code stay that of a single chromosome. Regions are independent
// and are built in parallel; the pairs of neighbours beyond the window, of
// all regions at once, come from one second pass over the stretch.
#include "table_regions.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "source_matrix.h"
#include "table_kernel.h"

namespace quorvex {

namespace {

bool is_run(const RegionList& regions, std::size_t k) {
  const std::int64_t* m = regions.members.data() + regions.start[k];
  for (std::int64_t i = 1; i < regions.count[k]; ++i) {
    if (m[i] != m[i - 1] + 1) return false;
  }
  return true;
}

// The stretch's correlations restricted to kept rows [from, to), laid out as
// a pass over those rows alone would lay them out.
WindowCorrelations sub_window(const WindowCorrelations& wc, std::int64_t from,
                              std::int64_t to, std::int64_t first_row, std::int64_t last_row,
                              std::int64_t window) {
  WindowCorrelations sub;
  const std::int64_t q = to - from;
  const std::int64_t w = std::min<std::int64_t>(window, std::max<std::int64_t>(q - 1, 0));
  sub.window = std::max<std::int64_t>(w, 0);
  sub.kept.assign(wc.kept.begin() + from, wc.kept.begin() + to);
  auto lo = std::lower_bound(wc.dropped.begin(), wc.dropped.end(), first_row);
  auto hi = std::upper_bound(wc.dropped.begin(), wc.dropped.end(), last_row);
  sub.dropped.assign(lo, hi);
  sub.cor = Scratch(static_cast<std::size_t>(q * sub.window));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::int64_t j = 0; j < q; ++j) {
    const std::int64_t reach = std::min<std::int64_t>(sub.window, j);
    for (std::int64_t d = 0; d < sub.window; ++d) {
      sub.cor[static_cast<std::size_t>(j * sub.window + d)] =
          d < reach ? wc.cor[static_cast<std::size_t>((from + j) * wc.window + d)] : nan;
    }
  }
  return sub;
}

}  // namespace

std::vector<NeighbourTable> region_tables(const RowSource& stretch, const RegionList& regions,
                                          const TreeOptions& options, Poll& poll) {
  check_order(options.order);
  const std::size_t n = regions.start.size();
  if (regions.count.size() != n || regions.window.size() != n) {
    throw std::invalid_argument("start, count and window differ in length");
  }
  const std::int64_t rows = stretch.rows();
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t s = regions.start[k], c = regions.count[k];
    if (s < 0 || c < 0 || s + c > static_cast<std::int64_t>(regions.members.size())) {
      throw std::invalid_argument("a region's members lie outside the member list");
    }
    for (std::int64_t i = 0; i < c; ++i) {
      const std::int64_t m = regions.members[static_cast<std::size_t>(s + i)];
      if (m < 0 || m >= rows || (i > 0 && m <= regions.members[static_cast<std::size_t>(s + i - 1)])) {
        throw std::invalid_argument("a region's members must be increasing rows of the stretch");
      }
    }
  }
  std::vector<NeighbourTable> out(n);
  std::vector<char> run(n, 0);
  // a region's window in kept rows: every pair is at most count - 1 apart
  std::vector<std::int64_t> reach(n, 1);
  std::int64_t widest = 0;
  for (std::size_t k = 0; k < n; ++k) {
    out[k].order = options.order;
    if (regions.window[k] < 0) throw std::invalid_argument("a window must be 0 or more");
    reach[k] = regions.window[k] > 0 ? regions.window[k]
                                     : std::max<std::int64_t>(1, regions.count[k] - 1);
    run[k] = regions.count[k] > 0 && is_run(regions, k);
    if (run[k]) widest = std::max(widest, reach[k]);
  }

  if (widest > 0) {
    KernelOptions kernel = options.kernel;
    kernel.window = widest;
    kernel.listener = nullptr;
    const WindowCorrelations wc = window_correlations(stretch, kernel, poll);
    std::vector<std::vector<FarPair>> far(n);
    std::vector<std::int64_t> offset(n, 0);
    // regions share the threads, each built on one: the poll belongs to the
    // calling thread alone
    TreeOptions one = options;
    one.kernel.threads = 1;
    parallel_for(static_cast<std::ptrdiff_t>(n), options.kernel.threads, 16, poll,
                 [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                   for (std::ptrdiff_t k = b; k < e; ++k) {
                     if (!run[k]) continue;
                     const std::int64_t first = regions.members[regions.start[k]];
                     const std::int64_t last = first + regions.count[k] - 1;
                     const std::int64_t from =
                         std::lower_bound(wc.kept.begin(), wc.kept.end(), first) -
                         wc.kept.begin();
                     const std::int64_t to =
                         std::upper_bound(wc.kept.begin(), wc.kept.end(), last) -
                         wc.kept.begin();
                     const WindowCorrelations sub =
                         sub_window(wc, from, to, first, last, reach[k]);
                     NoPoll quiet;
                     out[k] = table_from_window(sub, one, far[k], quiet);
                     for (std::int64_t& s : out[k].nb) {
                       if (s >= 0) s = sub.kept[s];
                     }
                     offset[k] = from;
                   }
                 });
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (std::size_t k = 0; k < n; ++k) {
      for (const FarPair& f : far[k]) pairs.emplace_back(f.a + offset[k], f.b + offset[k]);
    }
    if (!pairs.empty()) {
      const std::vector<double> fr = pair_correlations(stretch, wc.kept, pairs, kernel, poll);
      std::size_t at = 0;
      for (std::size_t k = 0; k < n; ++k) {
        for (const FarPair& f : far[k]) out[k].r[f.slot] = fr[at++];
      }
    }
  }

  for (std::size_t k = 0; k < n; ++k) {
    if (run[k] || regions.count[k] == 0) continue;
    const auto first = regions.members.begin() + regions.start[k];
    std::vector<std::int64_t> members(first, first + regions.count[k]);
    RowSubset own(stretch, members);
    TreeOptions o = options;
    o.kernel.window = reach[k];
    out[k] = neighbour_table(own, o, poll);
    for (std::int64_t& s : out[k].stat) s = members[static_cast<std::size_t>(s)];
    for (std::int64_t& s : out[k].nb) {
      if (s >= 0) s = members[static_cast<std::size_t>(s)];
    }
    for (std::int64_t& s : out[k].dropped) s = members[static_cast<std::size_t>(s)];
  }
  return out;
}

}  // namespace quorvex

// quorvex_exit_sums(order, q, r, crit, one_sided, threads, segments, rough): the
// bound of a neighbour table at each threshold, list(scaled, bound,
// log_bound) of doubles as long as crit, and segment_bound, the bound of each
// segment (a matrix, a row per segment, a column per threshold; see
// terms_exit.h). q holds each row's number of present neighbours and r the
// table's correlation matrix, as many rows as q and order (order + 1) / 2
// columns; segments is NULL (one segment) or the segments' numbers of rows;
// rough TRUE sums the rough rule's order-2 values instead (an estimate).
// bound_from_table() in R checks the table and the thresholds (finite or
// infinite, >= 0) first. Interruptible; the same bits for every thread count.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "terms_exit.h"
#include "frame.h"
#include "poll_r.h"
#include "result_list.h"

extern "C" SEXP quorvex_exit_sums(SEXP order, SEXP q, SEXP r, SEXP crit, SEXP one_sided,
                                  SEXP threads, SEXP segments, SEXP rough) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int k = quorvex::as_int(call, order);
    quorvex::NumericVector qv(call, q);
    quorvex::NumericMatrix rm(call, r);
    quorvex::NumericVector thresholds(call, crit);
    const int sides = quorvex::as_int(call, one_sided);
    const int nthreads = quorvex::as_int(call, threads);
    const bool estimate = quorvex::as_int(call, rough) != 0;
    quorvex::check_order(k);
    const R_xlen_t rows = qv.size();
    if (rm.nrow() != rows || rm.ncol() != quorvex::pair_columns(k)) {
      throw std::invalid_argument("r must have a row per element of q and order (order + 1) / 2 columns");
    }
    const quorvex::NeighbourTable table =
        quorvex::table_from_columns(k, qv.data(), rm.data(), rows);
    std::vector<std::ptrdiff_t> lengths;
    if (segments != R_NilValue) {
      quorvex::NumericVector sv(call, segments);
      for (R_xlen_t g = 0; g < sv.size(); ++g) {
        const double v = sv.data()[g];
        if (!(v >= 0 && v == std::floor(v) && v <= static_cast<double>(rows))) {
          throw std::invalid_argument("segments must hold whole numbers of rows");
        }
        lengths.push_back(static_cast<std::ptrdiff_t>(v));
      }
      if (lengths.empty()) throw std::invalid_argument("segments must hold whole numbers of rows");
    }
    const R_xlen_t n = thresholds.size();
    const R_xlen_t ns = lengths.empty() ? 1 : static_cast<R_xlen_t>(lengths.size());
    std::vector<double> scaled(static_cast<std::size_t>(n)), bound(scaled), log_bound(scaled);
    std::vector<double> seg_scaled(static_cast<std::size_t>(n * ns)), seg_bound(seg_scaled),
        seg_log(seg_scaled);
    quorvex::RPoll poll(false);
    quorvex::exit_term_sums(table, sides ? quorvex::Sides::one : quorvex::Sides::two,
                            thresholds.data(), n, lengths.data(),
                            static_cast<std::ptrdiff_t>(lengths.size()), scaled.data(),
                            seg_scaled.data(), nthreads, poll, estimate);
    quorvex::bounds_from_scaled(thresholds.data(), scaled.data(), n, bound.data(),
                                log_bound.data());
    // segment g's row of the matrix: thresholds in order, stored by column
    std::vector<double> by_column(static_cast<std::size_t>(n * ns));
    for (R_xlen_t g = 0; g < ns; ++g) {
      quorvex::bounds_from_scaled(thresholds.data(), seg_scaled.data() + g * n, n,
                                  seg_bound.data() + g * n, seg_log.data() + g * n);
      for (R_xlen_t i = 0; i < n; ++i) by_column[i * ns + g] = seg_bound[g * n + i];
    }
    return quorvex::result_list(call, {{"scaled", n, scaled.data(), nullptr, 0},
                                       {"bound", n, bound.data(), nullptr, 0},
                                       {"log_bound", n, log_bound.data(), nullptr, 0},
                                       {"segment_bound", n * ns, by_column.data(), nullptr, 0}});
  });
}

// quorvex_table_layout(): the table's largest order, so that R checks an
// order against the one constant the native side defines.
extern "C" SEXP quorvex_table_layout() {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int order = quorvex::max_order;
    return quorvex::result_list(call, {{"max_order", 1, nullptr, &order, 0}});
  });
}

// quorvex_matrix_scan(x, n): what the R checks of a double matrix need, in
// one native pass instead of the whole-matrix temporaries of is.finite(),
// x != 0 and x * x (each as large as x): list(first_bad (1-based linear index,
// 0 when every value is finite), bad (the count of values that are not),
// mean_square (per row, over increasing columns, of x * x / n), nonzero and
// constant (per row, 0/1)). Several threads read disjoint rows; the result
// does not depend on how many.
#include <algorithm>
#include <vector>

#include "frame.h"
#include "parallel.h"
#include "source_matrix.h"
#include "result_list.h"

extern "C" SEXP quorvex_matrix_scan(SEXP x, SEXP n) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericMatrix xm(call, x);
    quorvex::NumericVector nv(call, n);
    const double divisor = nv.at(0);
    // a scan of memory gains little beyond eight threads
    const int threads = std::min(8, quorvex::max_threads() / 4);
    const quorvex::MatrixScan scan =
        quorvex::scan_matrix(xm.data(), xm.nrow(), xm.ncol(), divisor, threads);
    const double first = static_cast<double>(scan.first_bad + 1);
    const double bad = static_cast<double>(scan.bad);
    std::vector<std::int32_t> nonzero(scan.nonzero.begin(), scan.nonzero.end());
    std::vector<std::int32_t> constant(scan.constant.begin(), scan.constant.end());
    const R_xlen_t p = static_cast<R_xlen_t>(scan.mean_square.size());
    return quorvex::result_list(call, {{"first_bad", 1, &first, nullptr, 0},
                                       {"bad", 1, &bad, nullptr, 0},
                                       {"mean_square", p, scan.mean_square.data(), nullptr, 0},
                                       {"nonzero", p, nullptr, nonzero.data(), 0},
                                       {"constant", p, nullptr, constant.data(), 0}});
  });
}

// quorvex_trait_table(q, nb, r, rho, signed): the neighbour table of p x K
// statistics with correlations r_jj' rho_kk' (table_traits.h) from the
// markers' table (q present neighbours per row, nb its neighbours as 1-based
// table rows with NA where absent, r its correlations, column-major, order
// taken from nb's columns) and the traits' K x K correlation rho. Returns
// list(marker, trait, q, nb, r): per statistic, in the table's order, its
// marker's table row and its trait (1-based), its count of neighbours, and
// its neighbours (1-based rows of the new table, NA where absent) and
// correlations as column-major matrices. For critical_value(), which
// validates everything first.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "frame.h"
#include "result_list.h"
#include "table_traits.h"

extern "C" SEXP quorvex_trait_table(SEXP q, SEXP nb, SEXP r, SEXP rho, SEXP is_signed) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector qv(call, q);
    quorvex::NumericMatrix nbm(call, nb);
    quorvex::NumericMatrix rm(call, r);
    quorvex::NumericMatrix rh(call, rho);
    const bool sw = quorvex::as_int(call, is_signed) == 1;
    const std::int64_t rows = qv.size();
    const int order = nbm.ncol();
    quorvex::check_order(order);
    const int cols = quorvex::pair_columns(order);
    if (nbm.nrow() != rows || rm.nrow() != rows || rm.ncol() != cols) {
      throw std::invalid_argument("q, nb and r must describe one table");
    }
    const int K = rh.nrow();
    if (K < 1 || rh.ncol() != K) throw std::invalid_argument("rho must be a square matrix");
    std::vector<int> counts(static_cast<std::size_t>(rows));
    std::vector<std::int64_t> mnb(static_cast<std::size_t>(rows) * order, -1);
    for (std::int64_t i = 0; i < rows; ++i) {
      const double c = qv.data()[i];
      if (!(c >= 0 && c <= order && c == std::floor(c))) {
        throw std::invalid_argument("q must hold whole numbers from 0 to order");
      }
      counts[i] = static_cast<int>(c);
      for (int a = 0; a < counts[i]; ++a) {
        const double s = nbm(i, a);
        if (!(s >= 1 && s <= static_cast<double>(i))) {
          throw std::invalid_argument("a neighbour must be an earlier row of the table");
        }
        mnb[i + rows * a] = static_cast<std::int64_t>(s) - 1;
      }
    }
    const quorvex::TraitTable t =
        quorvex::trait_table(rows, order, counts.data(), mnb.data(), rm.data(), rh.data(), K, sw);
    const std::size_t n = t.q.size();
    std::vector<std::int32_t> marker(n), trait(n), nbo(n * order);
    std::vector<double> qo(n), ro(n * cols);
    for (std::size_t i = 0; i < n; ++i) {
      marker[i] = static_cast<std::int32_t>(t.marker[i] + 1);
      trait[i] = t.trait[i] + 1;
      qo[i] = t.q[i];
      for (int a = 0; a < order; ++a) {
        const std::int64_t s = t.nb[i * order + a];
        nbo[a * n + i] = s < 0 ? NA_INTEGER : static_cast<std::int32_t>(s + 1);
      }
      for (int c = 0; c < cols; ++c) {
        const double v = t.r[i * cols + c];
        ro[c * n + i] = std::isnan(v) ? NA_REAL : v;
      }
    }
    const R_xlen_t len = static_cast<R_xlen_t>(n);
    return quorvex::result_list(call, {{"marker", len, nullptr, marker.data(), 0},
                                       {"trait", len, nullptr, trait.data(), 0},
                                       {"q", len, qo.data(), nullptr, 0},
                                       {"nb", static_cast<R_xlen_t>(nbo.size()), nullptr, nbo.data(), 0},
                                       {"r", static_cast<R_xlen_t>(ro.size()), ro.data(), nullptr, 0}});
  });
}

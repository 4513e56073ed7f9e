// .Call entries for the higher-order exit terms, for the tests, the
// benchmark and the bound from a neighbour table. The R side checks and
// recycles the arguments; here they take the double, matrix and integer
// conversions of frame.h and go to one core routine each. All three can be
// interrupted and give the same bits for every thread count.
//
// quorvex_exit2(c, r_ja, r_jb, r_ab, one_sided, scaled, threads): the
//   second-order terms element-wise (vectors recycled to the longest).
// quorvex_exit3(c, r, one_sided, scaled, threads): third-order terms, r an
//   m x 6 matrix (r_ja, r_jb, r_jd, r_ab, r_ad, r_bd), c recycled over rows.
// quorvex_table_bound(crit, q, r, order, one_sided, threads): the bound at
//   each threshold from a table's present-neighbour counts and correlations.
// quorvex_exit2_fixed(c, r_ja, r_jb, r_ab, one_sided): the fixed rule's
//   second-order terms / phi(c) alone (vectors recycled to the longest), NaN
//   where it leaves a term to the adaptive rule; for the tests.
// quorvex_exit2_rough(c, r_ja, r_jb, r_ab, one_sided): the same by the
//   rough rule that ranks candidates, NaN where the fixed rule is not usable.
#include <cstddef>
#include <stdexcept>

#include "frame.h"
#include "poll_r.h"
#include "terms_quadrivariate.h"
#include "terms_exit2.h"
#include "terms_trivariate.h"
#include "terms_reference.h"

namespace {

// R's recycling rule for the four arguments: the longest length, or 0 when
// any is empty.
std::ptrdiff_t recycled_length(const std::ptrdiff_t (&len)[4]) {
  std::ptrdiff_t n = 0;
  for (std::ptrdiff_t l : len) n = l > n ? l : n;
  for (std::ptrdiff_t l : len) n = l == 0 ? 0 : n;
  return n;
}

}  // namespace

extern "C" SEXP quorvex_exit2(SEXP c, SEXP r_ja, SEXP r_jb, SEXP r_ab, SEXP one_sided,
                              SEXP scaled, SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector cv(call, c);
    quorvex::NumericVector a(call, r_ja);
    quorvex::NumericVector b(call, r_jb);
    quorvex::NumericVector ab(call, r_ab);
    const bool one = quorvex::as_int(call, one_sided) != 0;
    const bool sc = quorvex::as_int(call, scaled) != 0;
    const int nthreads = quorvex::as_int(call, threads);
    const std::ptrdiff_t len[4] = {cv.size(), a.size(), b.size(), ab.size()};
    const std::ptrdiff_t n = recycled_length(len);
    quorvex::NumericVector out = quorvex::new_vector(call, n);
    quorvex::RPoll poll(false);
    quorvex::exit2_vector(cv.data(), a.data(), b.data(), ab.data(), len, n, one, sc,
                          out.data(), nthreads, poll);
    return out.sexp();
  });
}

extern "C" SEXP quorvex_exit3(SEXP c, SEXP r, SEXP one_sided, SEXP scaled, SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector cv(call, c);
    quorvex::NumericMatrix rm(call, r);
    const bool one = quorvex::as_int(call, one_sided) != 0;
    const bool sc = quorvex::as_int(call, scaled) != 0;
    const int nthreads = quorvex::as_int(call, threads);
    if (rm.ncol() != 6) throw std::invalid_argument("r must have 6 columns");
    const std::ptrdiff_t n = cv.size() == 0 ? 0 : rm.nrow();
    quorvex::NumericVector out = quorvex::new_vector(call, n);
    quorvex::RPoll poll(false);
    quorvex::exit3_vector(cv.data(), cv.size(), rm.data(), n, one, sc, out.data(), nthreads,
                          poll);
    return out.sexp();
  });
}

extern "C" SEXP quorvex_table_bound(SEXP crit, SEXP q, SEXP r, SEXP order, SEXP one_sided,
                                    SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector cv(call, crit);
    quorvex::NumericVector qv(call, q);
    quorvex::NumericMatrix rm(call, r);
    const int k = quorvex::as_int(call, order);
    const bool one = quorvex::as_int(call, one_sided) != 0;
    const int nthreads = quorvex::as_int(call, threads);
    quorvex::check_order(k);
    if (rm.ncol() != quorvex::pair_columns(k) || rm.nrow() != qv.size())
      throw std::invalid_argument("r must have one row per count and order(order+1)/2 columns");
    const quorvex::NeighbourTable table =
        quorvex::table_from_columns(k, qv.data(), rm.data(), rm.nrow());
    quorvex::NumericVector out = quorvex::new_vector(call, cv.size());
    quorvex::RPoll poll(false);
    quorvex::table_bound(cv.data(), cv.size(), table, one, out.data(), nthreads, poll);
    return out.sexp();
  });
}

namespace {

SEXP exit2_rule(SEXP c, SEXP r_ja, SEXP r_jb, SEXP r_ab, SEXP one_sided,
                double (*rule)(const quorvex::Exit2Row&, double)) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector cv(call, c);
    quorvex::NumericVector a(call, r_ja);
    quorvex::NumericVector b(call, r_jb);
    quorvex::NumericVector ab(call, r_ab);
    const bool one = quorvex::as_int(call, one_sided) != 0;
    const std::ptrdiff_t len[4] = {cv.size(), a.size(), b.size(), ab.size()};
    const std::ptrdiff_t n = recycled_length(len);
    quorvex::NumericVector out = quorvex::new_vector(call, n);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const quorvex::Exit2Row row = quorvex::exit2_row(a.data()[i % len[1]], b.data()[i % len[2]],
                                                       ab.data()[i % len[3]], one);
      out.data()[i] = rule(row, cv.data()[i % len[0]]);
    }
    return out.sexp();
  });
}

}  // namespace

extern "C" SEXP quorvex_exit2_fixed(SEXP c, SEXP r_ja, SEXP r_jb, SEXP r_ab, SEXP one_sided) {
  return exit2_rule(c, r_ja, r_jb, r_ab, one_sided, quorvex::exit2_fixed_scaled);
}

extern "C" SEXP quorvex_exit2_rough(SEXP c, SEXP r_ja, SEXP r_jb, SEXP r_ab, SEXP one_sided) {
  return exit2_rule(c, r_ja, r_jb, r_ab, one_sided, quorvex::exit2_rough_scaled);
}

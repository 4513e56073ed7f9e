// file640c223a(x, n, stat): each statistic times 1 / sqrt(its row's mean
// square).
//
// A double `stat` is scaled where it lies and returned: callers rely on the
// change reaching their object. The scaling is bounded by the rows of x, not
// by the length of stat, so a short stat fails with the error its first
// missing element's checked access gives; that access is made before the
// first write, so a call that fails leaves the caller's vector as it was.
// Positions are 64-bit, so a matrix of any size R can hold is served.
#include <cmath>

#include "fixed_cormat.h"
#include "exported.h"
#include "frame.h"

extern "C" QUORVEX_EXPORT SEXP file640c223a(SEXP x, SEXP n, SEXP stat) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericMatrix xm(call, x);
    const int divisor = quorvex::as_int(call, n);
    quorvex::NumericVector st(call, stat);
    const R_xlen_t p = xm.nrow();
    const R_xlen_t N = xm.ncol();
    quorvex::NumericVector ss = quorvex::new_vector(call, p);
    quorvex::row_mean_squares(xm.data(), p, N, static_cast<double>(divisor), ss.data());

    if (st.size() < p) st.at(st.size());  // the access the short vector cannot serve
    double* v = st.data();
    const double* s = ss.data();
    for (R_xlen_t i = 0; i < p; ++i) {
      double r = std::sqrt(s[i]);
      r = 1.0 / r;
      v[i] = v[i] * r;
    }
    return st.sexp();
  });
}

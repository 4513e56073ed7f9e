// .Call entries behind pnorm5(), bvnd() and band_exit(): vectorized loops
// over the exported routines.
//
// The R functions have already checked the argument types, so these only
// recycle. Recycling is by index, R's rule: the result is as long as the
// longest argument, or empty when any argument is empty, and element i reads
// element i modulo each argument's own length (kept as wrapping counters, so
// no division per element). The lengths are read once and the loops run over
// raw storage, which is safe because nothing in the loop can change a length.
// Values come from the routines themselves, so the R functions return bit for
// bit what native callers get.
#include <cstddef>

#include "frame.h"
#include "normal.h"

namespace {

R_xlen_t recycled_length(const R_xlen_t* n, int count) {
  R_xlen_t out = 0;
  for (int j = 0; j < count; ++j) {
    if (n[j] == 0) return 0;
    if (n[j] > out) out = n[j];
  }
  return out;
}

}  // namespace

extern "C" SEXP quorvex_pnorm5(SEXP q) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector qv(call, q);
    const R_xlen_t n = qv.size();
    quorvex::NumericVector out = quorvex::new_vector(call, n);
    const double* z = qv.data();
    double* o = out.data();
    for (R_xlen_t i = 0; i < n; ++i) o[i] = pnorm5(z[i]);
    return out.sexp();
  });
}

extern "C" SEXP quorvex_bvnd(SEXP h, SEXP k, SEXP rho) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector hv(call, h);
    quorvex::NumericVector kv(call, k);
    quorvex::NumericVector rv(call, rho);
    const R_xlen_t len[3] = {hv.size(), kv.size(), rv.size()};
    const R_xlen_t n = recycled_length(len, 3);
    quorvex::NumericVector out = quorvex::new_vector(call, n);
    const double* hp = hv.data();
    const double* kp = kv.data();
    const double* rp = rv.data();
    double* o = out.data();
    R_xlen_t ih = 0, ik = 0, ir = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      o[i] = bvndfun(hp[ih], kp[ik], rp[ir]);
      if (++ih == len[0]) ih = 0;
      if (++ik == len[1]) ik = 0;
      if (++ir == len[2]) ir = 0;
    }
    return out.sexp();
  });
}

extern "C" SEXP quorvex_band_exit(SEXP a, SEXP rho) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector av(call, a);
    quorvex::NumericVector rv(call, rho);
    const R_xlen_t len[2] = {av.size(), rv.size()};
    const R_xlen_t n = recycled_length(len, 2);
    quorvex::NumericVector out = quorvex::new_vector(call, n);
    const double* ap = av.data();
    const double* rp = rv.data();
    double* o = out.data();
    R_xlen_t ia = 0, ir = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      o[i] = probfun(ap[ia], rp[ir]);
      if (++ia == len[0]) ia = 0;
      if (++ir == len[1]) ir = 0;
    }
    return out.sexp();
  });
}

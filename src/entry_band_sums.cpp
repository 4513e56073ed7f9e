// quorvex_band_sums(cor, crit, threads): for each threshold crit[i], the sum
// over the chain's link correlations cor[j], in increasing j, of the
// band-exit probability probfun(crit[i], cor[j]); a double vector as long as
// crit. The user-level functions call it with the chain's links and their
// thresholds and check the arguments first; here cor and crit take the
// double conversion and threads the integer one (below 1 means one thread).
// The call can be interrupted from R; it returns the same bits for every
// thread count.
//
// quorvex_band_sums_plain(cor, crit): the same sums by the straightforward
// loop, unexported, for the tests and the benchmark.
#include "fixed_band_sums.h"
#include "frame.h"
#include "poll_r.h"

extern "C" SEXP quorvex_band_sums(SEXP cor, SEXP crit, SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector links(call, cor);
    quorvex::NumericVector thresholds(call, crit);
    const int nthreads = quorvex::as_int(call, threads);
    const R_xlen_t n = thresholds.size();
    quorvex::NumericVector out = quorvex::new_vector(call, n);
    quorvex::RPoll poll(false);
    quorvex::band_exit_sums(thresholds.data(), n, links.data(), links.size(), out.data(),
                            nthreads, poll);
    return out.sexp();
  });
}

extern "C" SEXP quorvex_band_sums_plain(SEXP cor, SEXP crit) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector links(call, cor);
    quorvex::NumericVector thresholds(call, crit);
    const R_xlen_t n = thresholds.size();
    quorvex::NumericVector out = quorvex::new_vector(call, n);
    quorvex::band_exit_sums_plain(thresholds.data(), n, links.data(), links.size(),
                                  out.data());
    return out.sexp();
  });
}

// file5d5320db(x, n, k, crit): for each of the first k thresholds, the sum
// over the chain's links of the band-exit probability.
//
// The arguments are converted in order and the failures of a count that
// cannot work are raised before anything large is allocated: an NA k (which
// would ask for 2^31 - 1 link correlations), a k above the row count (which
// could not mark the view's diagonal; a mistyped k = 2e9 must not first
// allocate and zero a p * p matrix), and a k <= 0, for which R refuses the
// link vector with its own negative-length error. The summation is bounded
// by k, never by the length of crit, so a short crit fails at its first
// missing threshold. The sums come from the fast kernel of fixed_band_sums.h,
// which gives the bits of adding probfun(crit(i), linkcor(j)) in increasing
// j. This entry runs on one thread; it still answers a user interrupt.
#include "fixed_band_sums.h"
#include "fixed_chain.h"
#include "fixed_chain_bound_args.h"
#include "fixed_cormat.h"
#include "exported.h"
#include "frame.h"
#include "poll_r.h"

extern "C" QUORVEX_EXPORT SEXP file5d5320db(SEXP x, SEXP n, SEXP k, SEXP crit) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::ChainBoundArgs args = quorvex::chain_bound_args(call, x, n, k, crit);
    auto& [xm, divisor, count, thresholds, p, N] = args;

    quorvex::NumericVector ss = quorvex::new_vector(call, p);
    quorvex::NumericVector linkcor = quorvex::new_vector(call, R_xlen_t(count) - 1);
    quorvex::NumericVector A = quorvex::new_vector(call, p * p);
    quorvex::row_mean_squares(xm.data(), p, N, static_cast<double>(divisor), ss.data());
    quorvex::RPoll poll(false);
    quorvex::abs_correlation(xm.data(), p, N, static_cast<double>(divisor), ss.data(),
                             A.data(), quorvex::Storage::full, 1, poll);

    const quorvex::ChainOut links{linkcor.data(), linkcor.size()};
    if (count == p) {
      quorvex::chain_fast(A.data(), p, quorvex::Storage::full, links, 1, poll);
    } else {
      quorvex::chain_reference(A.data(), A.size(), count, links);
    }

    quorvex::NumericVector out = quorvex::new_vector(call, count);
    // A crit shorter than k ends the call at its first missing threshold;
    // the sums before it would be thrown away, so none is formed.
    if (thresholds.size() < count) throw Rcpp::index_out_of_bounds();
    quorvex::band_exit_sums(thresholds.data(), count, linkcor.data(), count - 1,
                            out.data(), 1, poll);
    return out.sexp();
  });
}

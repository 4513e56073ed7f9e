// Probe entry of the exit terms, registered apart from the user entries.
// quorvex_tails_probe(c, r): the scaled kernels one pair at a time, with c
// and r recycled, as list(Q, B, E, Qs, Bs, Es), for the accuracy tests.
#include <vector>

#include "frame.h"
#include "result_list.h"
#include "terms_tails.h"

extern "C" SEXP quorvex_tails_probe(SEXP c, SEXP r) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector cv(call, c);
    quorvex::NumericVector rv(call, r);
    const R_xlen_t nc = cv.size(), nr = rv.size();
    const R_xlen_t n = nc == 0 || nr == 0 ? 0 : (nc > nr ? nc : nr);
    std::vector<double> out[6];
    for (auto& v : out) v.resize(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      const double ci = cv.data()[i % nc];
      const quorvex::tails::Threshold t = quorvex::tails::make_threshold(ci);
      const quorvex::tails::Link L = quorvex::tails::make_link(rv.data()[i % nr]);
      const double g = quorvex::tails::gauss_factor(ci);
      out[3][i] = t.tail;
      out[4][i] = quorvex::tails::band_exit_scaled(t, L);
      out[5][i] = quorvex::tails::one_sided_exit_scaled(t, L);
      out[0][i] = quorvex::tails::upper_tail(ci);
      out[1][i] = out[4][i] * g;
      out[2][i] = out[5][i] * g;
    }
    return quorvex::result_list(call, {{"Q", n, out[0].data(), nullptr, 0},
                                       {"B", n, out[1].data(), nullptr, 0},
                                       {"E", n, out[2].data(), nullptr, 0},
                                       {"Qs", n, out[3].data(), nullptr, 0},
                                       {"Bs", n, out[4].data(), nullptr, 0},
                                       {"Es", n, out[5].data(), nullptr, 0}});
  });
}

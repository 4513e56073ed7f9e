// Probe entries of the exit terms, registered apart from the user entries.
// quorvex_tails_probe(c, r): the scaled kernels one pair at a time, with c
// and r recycled, as list(Q, B, E, Qs, Bs, Es), for the accuracy tests.
// quorvex_special_probe(x, path): the vector special functions of the
// order-2 term at each x by one path (0 portable, 1 AVX2, 2 AVX-512, -1 the
// one the terms use), as list(exp, tail_scaled, tail, sin, cos, available):
// available 0 and empty vectors where this processor has not got the path.
#include <stdexcept>
#include <string>
#include <vector>

#include "frame.h"
#include "result_list.h"
#include "terms_special.h"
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

extern "C" SEXP quorvex_special_probe(SEXP x, SEXP path) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector xv(call, x);
    int p = quorvex::as_int(call, path);
    if (p < -1 || p > 2) throw std::invalid_argument("path must be -1, 0, 1 or 2");
    if (p == -1) {
      const std::string used = quorvex::special::lanes_used();
      p = used == "avx512" ? 2 : (used == "avx2" ? 1 : 0);
    }
    const R_xlen_t n = xv.size();
    if (n > 1 << 24) throw std::invalid_argument("x must have at most 2^24 elements");
    const int len = static_cast<int>(n);
    std::vector<double> out[5];
    for (auto& v : out) v.resize(static_cast<std::size_t>(n));
    int available = 1;
    for (int f = 0; f < 4 && available; ++f) {
      available = quorvex::special::run_on(p, f, xv.data(), out[f < 3 ? f : 3].data(),
                                           out[4].data(), len);
    }
    const R_xlen_t m = available ? n : 0;
    return quorvex::result_list(call, {{"exp", m, out[0].data(), nullptr, 0},
                                       {"tail_scaled", m, out[1].data(), nullptr, 0},
                                       {"tail", m, out[2].data(), nullptr, 0},
                                       {"sin", m, out[3].data(), nullptr, 0},
                                       {"cos", m, out[4].data(), nullptr, 0},
                                       {"available", 1, nullptr, &available, 0}});
  });
}

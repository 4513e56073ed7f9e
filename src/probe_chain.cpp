// Unexported entries that let the tests and the benchmark reach each path of
// the correlation kernel and of the chain directly, so that every fast path
// can be compared with the straightforward one bit for bit.
//
// quorvex_cormat_probe(x, n, variant, threads): the matrix A of the rows of
//   x. variant 0 is the straightforward order (full p * p); 1 and 2 the fast
//   kernel into full storage, with the best and with the portable
//   instruction set; 3 and 4 the same into packed storage (strict upper
//   triangle, row by row).
// quorvex_chain_probe(A, k, variant, threads): list(linkcor, from, to,
//   seconds) of the chain on a copy of A (from and to 0-based; seconds is
//   the time of the chain alone, without the copy). variant 0 is the
//   straightforward walk on A as a k x k view; 1 the fast chain on A as a
//   full k x k matrix; 2 the fast chain on A packed first from its upper
//   triangle.
// quorvex_kernel_has_avx2(): whether variant 1 and 2 differ on this machine.
#include <chrono>
#include <stdexcept>
#include <vector>

#include "fixed_chain.h"
#include "fixed_cormat.h"
#include "frame.h"
#include "poll_r.h"
#include "result_list.h"
#include "fixed_straightforward.h"

extern "C" SEXP quorvex_cormat_probe(SEXP x, SEXP n, SEXP variant, SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericMatrix xm(call, x);
    const int divisor = quorvex::as_int(call, n);
    const int which = quorvex::as_int(call, variant);
    const int nthreads = quorvex::as_int(call, threads);
    const R_xlen_t p = xm.nrow();
    const R_xlen_t N = xm.ncol();
    if (which < 0 || which > 4) throw std::invalid_argument("variant must be 0 to 4");
    quorvex::NumericVector ss = quorvex::new_vector(call, p);
    quorvex::row_mean_squares(xm.data(), p, N, static_cast<double>(divisor), ss.data());
    const bool packed = which >= 3;
    quorvex::NumericVector A =
        quorvex::new_vector(call, packed ? quorvex::packed_size(p) : p * p);
    quorvex::RPoll poll(false);
    if (which == 0) {
      quorvex::straightforward_abs_correlation(xm, divisor, ss, A);
    } else {
      const quorvex::Isa isa =
          which % 2 == 1 ? quorvex::Isa::best : quorvex::Isa::portable;
      quorvex::abs_correlation(xm.data(), p, N, static_cast<double>(divisor), ss.data(),
                               A.data(),
                               packed ? quorvex::Storage::packed : quorvex::Storage::full,
                               nthreads, poll, isa);
    }
    return A.sexp();
  });
}

extern "C" SEXP quorvex_chain_probe(SEXP A, SEXP k, SEXP variant, SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector given(call, A);
    const int count = quorvex::as_int(call, k);
    const int which = quorvex::as_int(call, variant);
    const int nthreads = quorvex::as_int(call, threads);
    if (count < 1) throw std::invalid_argument("k must be at least 1");
    if (which < 0 || which > 2) throw std::invalid_argument("variant must be 0 to 2");
    const R_xlen_t length = given.size();
    // A view whose diagonal runs past the matrix fails at its marking, before
    // any link: say so before making room for k - 1 links.
    if (static_cast<std::int64_t>(count) * count > length) throw Rcpp::index_out_of_bounds();
    std::vector<double> work(given.data(), given.data() + length);
    const std::int64_t links = count - 1;
    std::vector<double> cor(static_cast<std::size_t>(links));
    std::vector<std::int32_t> from(cor.size()), to(cor.size());
    const quorvex::ChainOut out{cor.data(), links, from.data(), to.data()};
    quorvex::RPoll poll(false);
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    if (which == 0) {
      quorvex::chain_reference(work.data(), length, count, out);
    } else {
      const std::int64_t p = count;
      if (p * p != length)
        throw std::invalid_argument("the fast chain needs a k x k matrix");
      if (which == 1) {
        quorvex::chain_fast(work.data(), p, quorvex::Storage::full, out, nthreads, poll);
      } else {
        std::vector<double> packed(static_cast<std::size_t>(quorvex::packed_size(p)));
        for (std::int64_t i = 0; i < p; ++i) {
          for (std::int64_t j = i + 1; j < p; ++j) {
            packed[quorvex::packed_offset(p, i) + (j - i - 1)] = work[i * p + j];
          }
        }
        start = Clock::now();
        quorvex::chain_fast(packed.data(), p, quorvex::Storage::packed, out, nthreads,
                            poll);
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const R_xlen_t n = static_cast<R_xlen_t>(cor.size());
    return quorvex::result_list(call, {{"linkcor", n, cor.data(), nullptr, 0},
                                       {"from", n, nullptr, from.data(), 0},
                                       {"to", n, nullptr, to.data(), 0},
                                       {"seconds", 1, &seconds, nullptr, 0}});
  });
}

extern "C" SEXP quorvex_kernel_has_avx2() {
  return Rf_ScalarLogical(quorvex::kernel_has_avx2() ? TRUE : FALSE);
}

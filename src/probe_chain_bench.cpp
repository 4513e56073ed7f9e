// Unexported entries for bench/chain.R.
//
// quorvex_chain_bound_reference(x, n, k, crit): file5d5320db computed the
//   straightforward way (both triangles with the roots per term and checked
//   accesses, the chain walking its markers, probfun per term with checked
//   accesses). The baseline that the fast entry is timed and compared
//   against; it fails like file5d5320db, without its early refusals.
// quorvex_division_probe(reps): seconds per double division when nothing
//   but divisions runs, the same way the kernel divides (four lanes with
//   AVX2 when the CPU has it), so that the kernel's two divisions per term
//   can be set against what the core can do at all.
#include <chrono>
#include <stdexcept>
#include <vector>

#include "fixed_chain.h"
#include "fixed_chain_bound_args.h"
#include "fixed_cormat.h"
#include "frame.h"
#include "normal.h"
#include "fixed_straightforward.h"

extern "C" SEXP quorvex_chain_bound_reference(SEXP x, SEXP n, SEXP k, SEXP crit) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::ChainBoundArgs args = quorvex::chain_bound_args(call, x, n, k, crit);
    auto& [xm, divisor, count, thresholds, p, N] = args;
    quorvex::NumericVector ss = quorvex::new_vector(call, p);
    quorvex::NumericVector A = quorvex::new_vector(call, p * p);
    quorvex::NumericVector linkcor = quorvex::new_vector(call, R_xlen_t(count) - 1);
    for (R_xlen_t i = 0; i < p; ++i) {
      for (R_xlen_t m = 0; m < N; ++m) {
        double t = xm(i, m) * xm(i, m);
        t = t / divisor;
        ss.at(i) = ss.at(i) + t;
      }
    }
    quorvex::straightforward_abs_correlation(xm, divisor, ss, A);
    quorvex::chain_reference(A.data(), A.size(), count,
                             quorvex::ChainOut{linkcor.data(), linkcor.size()});
    quorvex::NumericVector out = quorvex::new_vector(call, count);
    for (R_xlen_t i = 0; i < count; ++i) {
      out.at(i) = 0.0;
      for (R_xlen_t j = 0; j < count - 1; ++j) {
        const double s = out.at(i);
        const double rho = linkcor.at(j);
        const double c = thresholds.at(i);
        const double t = probfun(c, rho);
        out.at(i) = t + s;
      }
    }
    return out.sexp();
  });
}

namespace {

constexpr int kLanes = 512;

__attribute__((always_inline)) inline void divide_body(double* __restrict y,
                                                       const double* __restrict d1,
                                                       const double* __restrict d2,
                                                       long reps) {
  for (long r = 0; r < reps; ++r) {
    const double* d = (r & 1) ? d2 : d1;
    for (int j = 0; j < kLanes; ++j) y[j] = y[j] / d[j];
  }
}

void divide_portable(double* y, const double* d1, const double* d2, long reps) {
  divide_body(y, d1, d2, reps);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void divide_avx2(double* y, const double* d1,
                                                 const double* d2, long reps) {
  divide_body(y, d1, d2, reps);
}
#endif

}  // namespace

extern "C" SEXP quorvex_division_probe(SEXP reps) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int count = quorvex::as_int(call, reps);
    if (count < 1 || count > 10000000)
      throw std::invalid_argument("reps must be from 1 to 1e7");
    std::vector<double> y(kLanes), d1(kLanes), d2(kLanes);
    for (int j = 0; j < kLanes; ++j) {
      y[j] = 1.0 + j * 1e-3;
      d1[j] = 1.0 + j * 1e-6;
      d2[j] = 1.0 / d1[j];  // alternating keeps y near 1, far from subnormals
    }
    const auto start = std::chrono::steady_clock::now();
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (quorvex::kernel_has_avx2()) {
      divide_avx2(y.data(), d1.data(), d2.data(), count);
    } else {
      divide_portable(y.data(), d1.data(), d2.data(), count);
    }
#else
    divide_portable(y.data(), d1.data(), d2.data(), count);
#endif
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double check = 0.0;
    for (double v : y) check += v;
    quorvex::NumericVector out = quorvex::new_vector(call, 2);
    out.data()[0] = seconds / (static_cast<double>(count) * kLanes);
    out.data()[1] = check;  // keeps the divisions observable
    return out.sexp();
  });
}

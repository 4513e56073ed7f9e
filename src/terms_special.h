// The exponential and the normal upper tail over arrays, in vector lanes
// where the processor has them, for the order-2 exit term's integrands.
// Plain doubles only: no R in here.
//
// Each element is the same fixed sequence of IEEE operations (fused
// multiply-adds included) whichever lanes run it, AVX-512, AVX2 or the
// portable loop, so a value never depends on the processor's vector width,
// the thread or the array it sits in.
#pragma once

namespace quorvex {
namespace special {

// out[i] = exp(x[i]) for x[i] <= 0, to 2 ulp; 0 below -708 (where the
// result would leave the normal doubles), NaN for NaN.
void exp_neg(const double* x, double* out, int n);

// out[i] = Q(x[i]) exp(x[i]^2 / 2), Q the standard normal upper tail, for
// x[i] >= 0 (+Inf gives 0), to a relative 1e-15.
void tail_scaled(const double* x, double* out, int n);

// out[i] = Q(x[i]) for x[i] >= 0, to a relative 1e-15 down to 1e-300
// (0 beyond x = 37.6, where Q leaves the normal doubles).
void tail(const double* x, double* out, int n);

// sn[i] = sin(x[i]), cs[i] = cos(x[i]) for |x[i]| <= pi/2, to 2 ulp (cos
// relative to itself up to |x| = pi/2).
void sin_cos(const double* x, double* sn, double* cs, int n);

// Which lanes run the loops: "avx512", "avx2" or "portable".
const char* lanes_used();

// For the tests: function 0 (exp_neg), 1 (tail_scaled), 2 (tail) or 3
// (sin_cos, cosines into out2) by the loops of one path, 0 portable, 1 AVX2,
// 2 AVX-512; false, and nothing written, where the processor or the build
// has not got the path.
bool run_on(int path, int function, const double* x, double* out, double* out2, int n);

}  // namespace special
}  // namespace quorvex

// The element functions of terms_special.cpp written once over lane
// operations that the includer defines (a double, or an AVX2 or AVX-512
// vector of them): every path runs these operations in this order, so each
// element's bits are the same on every path. No include guard: included
// once per lane width, inside a namespace of its own.
//
// Expects, from the includer:
//   V, lanes, kPow2FromShifted   the vector type, its width, how 2^n is built
//   set1(x)                      every lane x
//   add, sub, mul, div           the IEEE operations lane by lane
//   fma(a, b, c) = a b + c, fnma(a, b, c) = c - a b, fms(a, b, c) = a b - c
//                                fused, one rounding each
//   vmax(a, b) = a > b ? a : b, vmin(a, b) = a < b ? a : b
//   pick_gt(a, b, x, y) = a > b ? x : y, pick_ge, pick_eq (false for NaN)
//   Index, to_index(u)           truncation of u >= 0 to a lane index
//   index_to_double(k)
//   coefficient(j, k)            tail_coef[j][k] in each lane
//   times_pow2(p, t)             p 2^n, exact for a normal product, from
//                                t = n + kShift (AVX-512: from n itself)

inline V exp1(V x) {
  const V t = fma(x, set1(kLog2e), set1(kShift));
  const V n = sub(t, set1(kShift));
  V r = fnma(n, set1(kLn2Hi), x);
  r = fnma(n, set1(kLn2Lo), r);
  V p = set1(kExpTaylor[0]);
  for (int j = 1; j < kExpTerms; ++j) p = fma(p, r, set1(kExpTaylor[j]));
  const V v = times_pow2(p, kPow2FromShifted ? t : n);
  return pick_ge(x, set1(kExpMin), v, pick_eq(x, x, set1(0.0), x));
}

inline V tail_scaled1(V x) {
  const V y = div(set1(4.0), add(set1(4.0), x));
  // u in [0, pieces] (x = 0 at the top end), the index one below where u is
  // whole; clamped so that the index is in range whatever x is
  const V u = vmax(mul(sub(y, set1(tail_y0)), set1(tail_inv_width)), set1(0.0));
  const Index k = to_index(vmin(u, set1(tail_pieces - 0.5)));
  const V s = sub(mul(set1(2.0), sub(u, index_to_double(k))), set1(1.0));
  V p = coefficient(tail_degree, k);
  for (int j = tail_degree - 1; j >= 0; --j) p = fma(p, s, coefficient(j, k));
  const V z = div(set1(1.0), x);
  const V z2 = mul(z, z);
  V a = set1(kSeries[0]);
  for (int j = 1; j < kSeriesTerms; ++j) a = fnma(a, z2, set1(kSeries[j]));
  a = mul(mul(a, z), set1(kInvSqrt2Pi));
  const V v = pick_gt(x, set1(tail_x_max), a, p);
  return pick_eq(x, x, v, x);
}

inline V tail1(V x) {
  const V sq = mul(x, x);
  const V err = fms(x, x, sq);
  const V e = exp1(mul(set1(-0.5), sq));
  const V q = mul(tail_scaled1(x), fma(e, mul(set1(-0.5), err), e));
  return pick_gt(x, set1(kTailMax), set1(0.0), q);
}

// sin(x) for |x| <= pi/2 by its Taylor polynomial to x^23 (truncation below
// 2e-18 there)
inline V sin_small(V x) {
  const V x2 = mul(x, x);
  V p = set1(kSinTaylor[0]);
  for (int j = 1; j < kSinTerms; ++j) p = fma(p, x2, set1(kSinTaylor[j]));
  return mul(p, x);
}

// cos(x) as sin(pi/2 - |x|), pi/2 in two parts: near |x| = pi/2, where cos
// is small, the difference is exact and keeps cos's relative accuracy
inline V cos_small(V x) {
  const V ax = vmax(x, sub(set1(0.0), x));
  return sin_small(add(sub(set1(kPio2Hi), ax), set1(kPio2Lo)));
}

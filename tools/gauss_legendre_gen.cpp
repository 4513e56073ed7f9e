// Derives the 6-, 12- and 20-point Gauss-Legendre rules on [-1, 1] and writes
// src/gauss_legendre.h: for each rule the m = n/2 negative nodes in
// increasing order (nearest -1 first) with their weights, each the correctly
// rounded double of the exact value.
//
// The roots are found by Newton's iteration on P_n in binary128 (113-bit
// significand) and each is rounded once to double. That rounding is the
// correct one unless the binary128 value lies within its own error of a
// midpoint between two doubles, so the generator measures that distance and
// refuses to write a value that is too close to call. It also checks the rule
// itself: the weights of each half add up to 1, and the rule integrates x^j
// exactly for every j < 2n.
//
// Build and run (from the package root):
//   g++ -O2 -o /tmp/glgen tools/gauss_legendre_gen.cpp -lquadmath
//   /tmp/glgen > src/gauss_legendre.h
#include <quadmath.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

typedef __float128 quad;

// P_n(x) and P_n'(x) by the three-term recurrence.
void legendre(int n, quad x, quad* p, quad* dp) {
  quad p0 = 1, p1 = x;
  for (int j = 2; j <= n; ++j) {
    quad p2 = ((2 * j - 1) * x * p1 - (j - 1) * p0) / j;
    p0 = p1;
    p1 = p2;
  }
  *p = p1;
  *dp = n * (x * p1 - p0) / (x * x - 1);
}

quad root(int n, int i) {
  // i-th root from -1 (i = 1, 2, ...), from the usual cosine estimate.
  quad x = -cosq(M_PIq * (i - 0.25Q) / (n + 0.5Q));
  for (int it = 0; it < 100; ++it) {
    quad p, dp;
    legendre(n, x, &p, &dp);
    quad step = p / dp;
    x -= step;
    if (fabsq(step) < 1e-33Q) break;
  }
  return x;
}

// Relative distance of v from the nearest midpoint between two doubles, in
// units of v's own last double place.
double midpoint_margin(quad v) {
  double d = static_cast<double>(v);
  double up = std::nextafter(d, 2.0 * d + 1.0);
  double down = std::nextafter(d, -2.0 * d - 1.0);
  quad mid_up = (static_cast<quad>(d) + up) / 2;
  quad mid_down = (static_cast<quad>(d) + down) / 2;
  quad dist = fminq(fabsq(v - mid_up), fabsq(v - mid_down));
  quad ulp = fabsq(static_cast<quad>(up) - d);
  return static_cast<double>(dist / ulp);
}

void fail(const char* what, int n) {
  std::fprintf(stderr, "gauss_legendre_gen: %s for n = %d\n", what, n);
  std::exit(1);
}

void emit(int n) {
  const int m = n / 2;
  quad x[10], w[10];
  for (int i = 0; i < m; ++i) {
    x[i] = root(n, i + 1);
    quad p, dp;
    legendre(n, x[i], &p, &dp);
    if (fabsq(p) > 1e-30Q) fail("Newton's iteration did not converge", n);
    w[i] = 2 / ((1 - x[i] * x[i]) * dp * dp);
    if (i > 0 && !(x[i] > x[i - 1])) fail("nodes out of order", n);
    if (!(x[i] < 0)) fail("a node is not negative", n);
    // A binary128 value carries about 1e-34 relative error; it must be far
    // more than that from a double midpoint for the rounding to be certain.
    if (midpoint_margin(x[i]) < 1e-12 || midpoint_margin(w[i]) < 1e-12)
      fail("a value lies too close to a rounding midpoint", n);
  }
  quad half = 0;
  for (int i = 0; i < m; ++i) half += w[i];
  if (fabsq(half - 1) > 1e-30Q) fail("weights of a half do not add up to 1", n);
  for (int j = 0; j < 2 * n; ++j) {
    quad s = 0;
    for (int i = 0; i < m; ++i) s += w[i] * (powq(x[i], j) + powq(-x[i], j));
    quad exact = (j % 2 == 0) ? 2 / static_cast<quad>(j + 1) : 0;
    if (fabsq(s - exact) > 1e-28Q) fail("the rule is not exact on a monomial", n);
  }
  // The doubles must be exact to within the 1e-15 the routine needs.
  for (int i = 0; i < m; ++i) {
    if (fabsq(static_cast<quad>(static_cast<double>(x[i])) - x[i]) > 1e-16Q ||
        fabsq(static_cast<quad>(static_cast<double>(w[i])) - w[i]) > 1e-16Q)
      fail("rounding to double lost more than 1e-16", n);
  }

  std::printf("// %d-point rule: the %d negative nodes, nearest -1 first, and their weights.\n",
              n, m);
  std::printf("constexpr int gl%d_pairs = %d;\n", n, m);
  std::printf("constexpr double gl%d_x[%d] = {\n", n, m);
  for (int i = 0; i < m; ++i) {
    double d = static_cast<double>(x[i]);
    std::printf("    %.17g,  // %a\n", d, d);
  }
  std::printf("};\n");
  std::printf("constexpr double gl%d_w[%d] = {\n", n, m);
  for (int i = 0; i < m; ++i) {
    double d = static_cast<double>(w[i]);
    std::printf("    %.17g,  // %a\n", d, d);
  }
  std::printf("};\n\n");
}

}  // namespace

int main() {
  std::printf(
      "// Gauss-Legendre rules on [-1, 1], written by tools/gauss_legendre_gen.cpp:\n"
      "// do not edit by hand. Each value is the correctly rounded double of the\n"
      "// exact node or weight (Newton's iteration in binary128, rounded once,\n"
      "// checked against rounding midpoints, checked for exactness on x^j,\n"
      "// j < 2n). Only the negative half is stored; the positive nodes enter\n"
      "// through the symmetry of the rule as 1 - x and x + 1.\n"
      "#pragma once\n\n"
      "namespace quorvex {\n\n");
  emit(6);
  emit(12);
  emit(20);
  std::printf("}  // namespace quorvex\n");
  return 0;
}

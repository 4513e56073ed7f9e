// The third-order term through the nested quadrature of terms_trivariate.cpp; see
// terms_quadrivariate.h for why it is built this way and what it costs.
#include "terms_quadrivariate.h"

#include <cmath>

#include "terms_trivariate.h"

namespace quorvex {

namespace {

void matrix4(const double* r, double* cor) {
  const double m[16] = {1.0,  r[0], r[1], r[2], r[0], 1.0,  r[3], r[4],
                        r[1], r[3], 1.0,  r[5], r[2], r[4], r[5], 1.0};
  for (int i = 0; i < 16; ++i) cor[i] = m[i];
}

}  // namespace

double exit3_scaled(double c, const double* r, bool one_sided) {
  double cor[16];
  matrix4(r, cor);
  return box_tail_scaled(4, cor, c, one_sided, nullptr);
}

void exit3_vector(const double* c, std::ptrdiff_t nc, const double* r, std::ptrdiff_t n,
                  bool one_sided, bool scaled, double* out, int threads, Poll& poll) {
  if (nc <= 0) return;
  // One term per chunk: a term takes long enough for the counter to cost
  // nothing, and uneven terms still balance.
  parallel_for(n, threads, 1, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      const double ci = c[i % nc];
      double ri[6];
      for (int k = 0; k < 6; ++k) ri[k] = r[i + n * k];
      double cor[16];
      matrix4(ri, cor);
      out[i] = scaled ? box_tail_scaled(4, cor, ci, one_sided, nullptr)
                      : box_tail(4, cor, ci, one_sided);
    }
  });
}

}  // namespace quorvex

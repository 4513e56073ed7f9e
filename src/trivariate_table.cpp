// Sums of exit terms over a neighbour table. The terms of one threshold are
// formed in parallel into a row-indexed buffer and then added in row order on
// the calling thread: the sum's order is the table's, whatever the threads.
#include "trivariate_table.h"

#include <cmath>
#include <limits>
#include <vector>

#include "trivariate.h"

namespace quorvex {

namespace {

// Column of r(s_a, s_b), a < b, in a table of the given order.
int pair_column(int order, int a, int b) {
  if (order == 2) return 2;
  return order + (a == 0 ? b - 1 : 2);
}

double row_term(double c, double q, const double* r, std::ptrdiff_t i, std::ptrdiff_t m,
                int order, bool one_sided) {
  if (std::isnan(c)) return c;
  if (!(q >= 0 && q <= order)) return std::numeric_limits<double>::quiet_NaN();
  const int n = static_cast<int>(q) + 1;
  double cor[16];
  for (int a = 0; a < n; ++a) cor[a * n + a] = 1.0;
  for (int a = 1; a < n; ++a) {
    const double v = r[i + m * (a - 1)];
    cor[a] = v;
    cor[a * n] = v;
  }
  for (int a = 1; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      const double v = r[i + m * pair_column(order, a - 1, b - 1)];
      cor[a * n + b] = v;
      cor[b * n + a] = v;
    }
  }
  return box_tail(n, cor, c, one_sided);
}

}  // namespace

void table_bound(const double* crit, std::ptrdiff_t ncrit, const double* q,
                 const double* r, std::ptrdiff_t m, int order, bool one_sided, double* out,
                 int threads, Poll& poll) {
  std::vector<double> terms(static_cast<std::size_t>(m));
  for (std::ptrdiff_t t = 0; t < ncrit; ++t) {
    const double c = crit[t];
    parallel_for(m, threads, 4, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      for (std::ptrdiff_t i = begin; i < end; ++i)
        terms[i] = row_term(c, q[i], r, i, m, order, one_sided);
    });
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) sum += terms[i];
    out[t] = sum;
  }
}

}  // namespace quorvex

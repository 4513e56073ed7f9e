// Sums of exit terms over a neighbour table. The terms of one threshold are
// formed in parallel into a row-indexed buffer and then added in row order on
// the calling thread: the sum's order is the table's, whatever the threads.
#include "terms_reference.h"

#include <cmath>
#include <limits>
#include <vector>

#include "terms_trivariate.h"

namespace quorvex {

namespace {

double row_term(double c, const NeighbourTable& table, std::ptrdiff_t i, bool one_sided) {
  if (std::isnan(c)) return c;
  const int n = table.present(i) + 1;
  double cor[(max_order + 1) * (max_order + 1)];
  for (int a = 0; a < n; ++a) cor[a * n + a] = 1.0;
  for (int a = 1; a < n; ++a) {
    const double v = table.cor(i, a - 1);
    cor[a] = v;
    cor[a * n] = v;
  }
  for (int a = 1; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      const double v = table.cor(i, pair_column(table.order, a - 1, b - 1));
      cor[a * n + b] = v;
      cor[b * n + a] = v;
    }
  }
  return box_tail(n, cor, c, one_sided);
}

}  // namespace

void table_bound(const double* crit, std::ptrdiff_t ncrit, const NeighbourTable& table,
                 bool one_sided, double* out, int threads, Poll& poll) {
  const std::ptrdiff_t m = table.rows();
  std::vector<double> terms(static_cast<std::size_t>(m));
  for (std::ptrdiff_t t = 0; t < ncrit; ++t) {
    const double c = crit[t];
    parallel_for(m, threads, 4, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      for (std::ptrdiff_t i = begin; i < end; ++i)
        terms[i] = row_term(c, table, i, one_sided);
    });
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) sum += terms[i];
    out[t] = sum;
  }
}

}  // namespace quorvex

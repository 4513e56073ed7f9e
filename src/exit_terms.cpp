// Sums of exit terms over a neighbour table, one sum per threshold.
//
// A bound is the sum of one term per statistic, each a function of the
// threshold and of the correlations to that statistic's earlier neighbours.
// Solving for a threshold asks for one threshold over every row, plotting or
// adjusting p-values for many thresholds over the same rows, so the work is
// cut both ways: the rows into fixed blocks of sum_block_rows, the
// thresholds into chunks, and one task is a block at a chunk. Each task
// prepares its block's rows (what the correlations fix) and adds the block's
// terms in row order; the block sums are then added in block order. The
// blocks never depend on the thread count, so neither does any bit of a sum.
// The thresholds go through in groups, which bounds the memory the block
// sums take (blocks x group doubles).
//
// The terms are scaled by exp(c^2 / 2) (see tails.h): a sum of them keeps its
// relative accuracy at any threshold, and the bound and its logarithm are
// formed from it at the end.
#include "exit_terms.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tails.h"
#include "trivariate.h"

namespace quorvex {

namespace {

// About 1 ms of work per task at the cheapest terms.
constexpr std::ptrdiff_t thresholds_per_task = 64;
constexpr std::ptrdiff_t thresholds_per_group = 256;

// One row's term with what its correlations fix: for one neighbour the
// link, for two or three the correlation matrix of j and its neighbours
// (j first), whose term is the nested quadrature of trivariate.h.
struct RowTerm {
  int q = 0;
  tails::Link link;
  double cor[16];
};

// Column of r(s_a, s_b), a < b (0-based), in a table of the given order.
int pair_column(int order, int a, int b) {
  if (order == 2) return 2;
  return order + (a == 0 ? b - 1 : 2);
}

RowTerm make_row(const NeighbourTable& table, std::ptrdiff_t i) {
  RowTerm row;
  row.q = table.q[i] < max_term_order ? table.q[i] : max_term_order;
  if (row.q >= 1) row.link = tails::make_link(table.r[i]);
  if (row.q >= 2) {
    const int n = row.q + 1;
    for (int a = 0; a < n; ++a) row.cor[a * n + a] = 1.0;
    for (int a = 1; a < n; ++a) {
      const double v = table.r[i + table.rows * (a - 1)];
      row.cor[a] = v;
      row.cor[a * n] = v;
    }
    for (int a = 1; a < n; ++a) {
      for (int b = a + 1; b < n; ++b) {
        const double v = table.r[i + table.rows * pair_column(table.order, a - 1, b - 1)];
        row.cor[a * n + b] = v;
        row.cor[b * n + a] = v;
      }
    }
  }
  return row;
}

constexpr double inv_sqrt_2pi = 0.398942280401432677939946059934;

template <Sides sides>
inline double term(const tails::Threshold& t, const RowTerm& row) {
  if (row.q == 0) return sides == Sides::two ? 2.0 * t.tail : t.tail;
  // A row whose correlations are no correlation matrix (rounding beyond what
  // the factorisation forgives) drops its last neighbours until they are:
  // that only enlarges the term, so the bound stays valid.
  for (int q = row.q; q >= 2; --q) {
    const int n = q + 1, m = row.q + 1;
    double cor[16];
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) cor[a * n + b] = row.cor[a * m + b];
    // term / phi(c) is term exp(c^2 / 2) sqrt(2 pi)
    const double v = box_tail_scaled(n, cor, t.c, sides == Sides::one, nullptr);
    if (!std::isnan(v)) return v * inv_sqrt_2pi;
  }
  return sides == Sides::two ? tails::band_exit_scaled(t, row.link)
                             : tails::one_sided_exit_scaled(t, row.link);
}

template <Sides sides>
void sum_group(const NeighbourTable& table, const std::vector<tails::Threshold>& ts,
               std::vector<double>& partial, int threads, Poll& poll) {
  const std::ptrdiff_t nt = static_cast<std::ptrdiff_t>(ts.size());
  const std::ptrdiff_t blocks = (table.rows + sum_block_rows - 1) / sum_block_rows;
  const std::ptrdiff_t chunks = (nt + thresholds_per_task - 1) / thresholds_per_task;
  parallel_for(blocks * chunks, threads, 1, poll,
               [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                 std::vector<RowTerm> rows;
                 for (std::ptrdiff_t task = begin; task < end; ++task) {
                   const std::ptrdiff_t b = task / chunks;
                   const std::ptrdiff_t k = task % chunks;
                   const std::ptrdiff_t r0 = b * sum_block_rows;
                   const std::ptrdiff_t r1 =
                       r0 + sum_block_rows < table.rows ? r0 + sum_block_rows : table.rows;
                   rows.clear();
                   for (std::ptrdiff_t i = r0; i < r1; ++i) rows.push_back(make_row(table, i));
                   const std::ptrdiff_t t0 = k * thresholds_per_task;
                   const std::ptrdiff_t t1 =
                       t0 + thresholds_per_task < nt ? t0 + thresholds_per_task : nt;
                   for (std::ptrdiff_t i = t0; i < t1; ++i) {
                     const tails::Threshold& t = ts[i];
                     double s = 0.0;
                     for (const RowTerm& row : rows) s = s + term<sides>(t, row);
                     partial[b * nt + i] = s;
                   }
                 }
               });
}

}  // namespace

void exit_term_sums(const NeighbourTable& table, Sides sides, const double* crit,
                    std::ptrdiff_t ncrit, double* scaled, int threads, Poll& poll) {
  for (std::ptrdiff_t i = 0; i < table.rows; ++i) {
    const int q = table.q[i];
    if (q < 0 || q > table.order) {
      throw std::invalid_argument("a row of the neighbour table has " + std::to_string(q) +
                                  " neighbours in a table of order " +
                                  std::to_string(table.order));
    }
  }
  const std::ptrdiff_t blocks = (table.rows + sum_block_rows - 1) / sum_block_rows;
  std::vector<tails::Threshold> ts;
  std::vector<double> partial;
  for (std::ptrdiff_t g0 = 0; g0 < ncrit; g0 += thresholds_per_group) {
    const std::ptrdiff_t g1 = g0 + thresholds_per_group < ncrit ? g0 + thresholds_per_group : ncrit;
    ts.clear();
    for (std::ptrdiff_t i = g0; i < g1; ++i) ts.push_back(tails::make_threshold(crit[i]));
    const std::ptrdiff_t nt = g1 - g0;
    partial.assign(static_cast<std::size_t>(blocks * nt), 0.0);
    if (sides == Sides::two) {
      sum_group<Sides::two>(table, ts, partial, threads, poll);
    } else {
      sum_group<Sides::one>(table, ts, partial, threads, poll);
    }
    for (std::ptrdiff_t i = 0; i < nt; ++i) {
      double s = 0.0;
      for (std::ptrdiff_t b = 0; b < blocks; ++b) s = s + partial[b * nt + i];
      scaled[g0 + i] = s;
    }
  }
}

void bounds_from_scaled(const double* crit, const double* scaled, std::ptrdiff_t ncrit,
                        double* bound, double* log_bound) {
  for (std::ptrdiff_t i = 0; i < ncrit; ++i) {
    const double c = std::fabs(crit[i]);
    bound[i] = scaled[i] * tails::gauss_factor(c);
    // c^2 / 2 split as in gauss_factor, so that the logarithm keeps its
    // absolute accuracy where c^2 is large
    const double ch = std::floor(c * 16.0) / 16.0;
    log_bound[i] = (std::log(scaled[i]) - (ch * ch) * 0.5) - ((c - ch) * (c + ch)) * 0.5;
    if (c == std::numeric_limits<double>::infinity()) log_bound[i] = -c;
  }
}

}  // namespace quorvex

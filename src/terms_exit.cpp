// Sums of exit terms over a neighbour table, one sum per threshold and per
// segment (a chromosome) of the table.
//
// A bound is the sum of one term per statistic, each a function of the
// threshold and of the correlations to that statistic's earlier neighbours.
// Solving for a threshold asks for one threshold over every row, plotting or
// adjusting p-values for many thresholds over the same rows. The terms of a
// window of rows at a group of thresholds are formed in parallel into a
// buffer, a few rows per task (fewer the dearer the terms, so that even a
// table of a few hundred order-3 rows keeps every thread busy), each row's
// correlations prepared once for all the group's thresholds; the buffer is
// then added in fixed blocks of sum_block_rows rows, counted from each
// segment's start, in row order, the block sums in block order to a
// segment's sum, and the segments in order to the total. No sum depends on
// which thread formed a term, so no bit depends on the thread count; a table
// of one segment gives the bits that a sum of its rows in blocks gives.
//
// The terms are scaled by exp(c^2 / 2) (see terms_tails.h): a sum of them keeps its
// relative accuracy at any threshold, and the bound and its logarithm are
// formed from it at the end.
#include "terms_exit.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "terms_tails.h"
#include "terms_exit2.h"
#include "terms_trivariate.h"

namespace quorvex {

namespace {

constexpr std::ptrdiff_t thresholds_per_group = 256;
// The buffer of terms holds at most this many doubles (16 MB).
constexpr std::ptrdiff_t buffer_terms = std::ptrdiff_t{1} << 21;

// Rows per task by the dearest term in the table: about 0.1 ms of work.
std::ptrdiff_t rows_per_task(int order, std::ptrdiff_t thresholds) {
  const std::ptrdiff_t rows = order >= 3 ? 1 : (order == 2 ? 16 : 256);
  const std::ptrdiff_t per = rows / (thresholds < 1 ? 1 : thresholds);
  return per < 1 ? 1 : per;
}

// One row's term with what its correlations fix: for one neighbour the
// link, for two or three the correlation matrix of j and its neighbours
// (j first), whose term is the nested quadrature of terms_trivariate.h.
struct RowTerm {
  int q = 0;
  tails::Link link;
  Exit2Row exit2;  // q = 2 and one-sided or not as summed: the fixed rule's row
  double cor[(max_order + 1) * (max_order + 1)];
};

// The row with q present neighbours whose correlations, in the table's
// layout for `order`, start at r.
RowTerm make_row(int q, int order, const double* r, Sides sides) {
  RowTerm row;
  row.q = q;
  if (row.q >= 1) row.link = tails::make_link(r[0]);
  if (row.q >= 2) {
    const int n = row.q + 1;
    for (int a = 0; a < n; ++a) row.cor[a * n + a] = 1.0;
    for (int a = 1; a < n; ++a) {
      const double v = r[a - 1];
      row.cor[a] = v;
      row.cor[a * n] = v;
    }
    for (int a = 1; a < n; ++a) {
      for (int b = a + 1; b < n; ++b) {
        const double v = r[pair_column(order, a - 1, b - 1)];
        row.cor[a * n + b] = v;
        row.cor[b * n + a] = v;
      }
    }
    if (row.q == 2) row.exit2 = exit2_row(row.cor[1], row.cor[2], row.cor[5], sides == Sides::one);
  }
  return row;
}

RowTerm make_row(const NeighbourTable& table, std::ptrdiff_t i, Sides sides) {
  return make_row(table.present(i), table.order,
                  table.r.data() + static_cast<std::size_t>(i * pair_columns(table.order)), sides);
}

constexpr double inv_sqrt_2pi = 0.398942280401432677939946059934;

// With rough, a row of two neighbours takes the rough rule's value where it
// has one (an estimate for the solver's first step, not a bound).
template <Sides sides, bool rough = false>
inline double term(const tails::Threshold& t, const RowTerm& row) {
  if (row.q == 0) return sides == Sides::two ? 2.0 * t.tail : t.tail;
  if (row.q == 2) {
    // duplicated neighbours (common in dense genotypes) add no constraint
    if (row.exit2.duplicate) {
      return sides == Sides::two ? tails::band_exit_scaled(t, row.link)
                                 : tails::one_sided_exit_scaled(t, row.link);
    }
    const double v = rough ? exit2_rough_scaled(row.exit2, t.c) : exit2_fixed_scaled(row.exit2, t.c);
    if (!std::isnan(v)) return v * inv_sqrt_2pi;
    if (rough) {
      const double w = exit2_fixed_scaled(row.exit2, t.c);
      if (!std::isnan(w)) return w * inv_sqrt_2pi;
    }
  }
  // A row whose correlations are no correlation matrix (rounding beyond what
  // the factorisation forgives) drops its last neighbours until they are:
  // that only enlarges the term, so the bound stays valid.
  for (int q = row.q; q >= 2; --q) {
    const int n = q + 1, m = row.q + 1;
    double cor[(max_order + 1) * (max_order + 1)];
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) cor[a * n + b] = row.cor[a * m + b];
    // term / phi(c) is term exp(c^2 / 2) sqrt(2 pi)
    const double v = box_tail_scaled_adaptive(n, cor, t.c, sides == Sides::one, nullptr);
    if (!std::isnan(v)) return v * inv_sqrt_2pi;
  }
  return sides == Sides::two ? tails::band_exit_scaled(t, row.link)
                             : tails::one_sided_exit_scaled(t, row.link);
}

// A block of rows [begin, end) within one segment.
struct Block {
  std::ptrdiff_t begin, end, segment;
};

template <Sides sides, bool rough>
void sum_group(const NeighbourTable& table, const std::vector<Block>& blocks,
               const std::vector<tails::Threshold>& ts, std::vector<double>& buffer,
               std::vector<double>& partial, int threads, Poll& poll) {
  const std::ptrdiff_t nt = static_cast<std::ptrdiff_t>(ts.size());
  const std::ptrdiff_t nb = static_cast<std::ptrdiff_t>(blocks.size());
  const std::ptrdiff_t window = buffer_terms / nt > sum_block_rows ? buffer_terms / nt
                                                                   : sum_block_rows;
  const std::ptrdiff_t grain = rows_per_task(table.order, nt);
  std::ptrdiff_t b0 = 0;
  while (b0 < nb) {
    // whole blocks, as many as the buffer holds
    std::ptrdiff_t b1 = b0 + 1;
    while (b1 < nb && blocks[b1].end - blocks[b0].begin <= window) ++b1;
    const std::ptrdiff_t r0 = blocks[b0].begin, r1 = blocks[b1 - 1].end;
    buffer.resize(static_cast<std::size_t>((r1 - r0) * nt));
    parallel_for(r1 - r0, threads, grain, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      for (std::ptrdiff_t i = begin; i < end; ++i) {
        const RowTerm row = make_row(table, r0 + i, sides);
        for (std::ptrdiff_t k = 0; k < nt; ++k) buffer[k * (r1 - r0) + i] = term<sides, rough>(ts[k], row);
      }
    });
    parallel_for((b1 - b0) * nt, threads, 64, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      for (std::ptrdiff_t task = begin; task < end; ++task) {
        const std::ptrdiff_t b = b0 + task / nt, k = task % nt;
        const double* v = buffer.data() + k * (r1 - r0) - r0;
        double s = 0.0;
        for (std::ptrdiff_t i = blocks[b].begin; i < blocks[b].end; ++i) s = s + v[i];
        partial[b * nt + k] = s;
      }
    });
    b0 = b1;
  }
}

}  // namespace

void exit_term_sums(const NeighbourTable& table, Sides sides, const double* crit,
                    std::ptrdiff_t ncrit, const std::ptrdiff_t* segment_rows,
                    std::ptrdiff_t segments, double* scaled, double* segment_scaled,
                    int threads, Poll& poll, bool rough) {
  std::ptrdiff_t covered = 0;
  for (std::ptrdiff_t g = 0; g < segments; ++g) {
    if (segment_rows[g] < 0) throw std::invalid_argument("a segment has a negative length");
    covered += segment_rows[g];
  }
  if (segments > 0 && covered != table.rows()) {
    throw std::invalid_argument("the segments' lengths add up to " + std::to_string(covered) +
                                " rows in a table of " + std::to_string(table.rows()));
  }
  // no segments given: the table is one
  const std::ptrdiff_t one = table.rows();
  if (segments == 0) {
    segment_rows = &one;
    segments = 1;
  }
  std::vector<Block> blocks;
  std::ptrdiff_t start = 0;
  for (std::ptrdiff_t g = 0; g < segments; ++g) {
    for (std::ptrdiff_t r = 0; r < segment_rows[g]; r += sum_block_rows) {
      const std::ptrdiff_t e = r + sum_block_rows < segment_rows[g] ? r + sum_block_rows
                                                                     : segment_rows[g];
      blocks.push_back(Block{start + r, start + e, g});
    }
    start += segment_rows[g];
  }
  const std::ptrdiff_t nb = static_cast<std::ptrdiff_t>(blocks.size());
  std::vector<tails::Threshold> ts;
  std::vector<double> partial, buffer;
  for (std::ptrdiff_t g0 = 0; g0 < ncrit; g0 += thresholds_per_group) {
    const std::ptrdiff_t g1 = g0 + thresholds_per_group < ncrit ? g0 + thresholds_per_group : ncrit;
    ts.clear();
    for (std::ptrdiff_t i = g0; i < g1; ++i) ts.push_back(tails::make_threshold(crit[i]));
    const std::ptrdiff_t nt = g1 - g0;
    partial.assign(static_cast<std::size_t>(nb * nt), 0.0);
    if (sides == Sides::two) {
      if (rough) {
        sum_group<Sides::two, true>(table, blocks, ts, buffer, partial, threads, poll);
      } else {
        sum_group<Sides::two, false>(table, blocks, ts, buffer, partial, threads, poll);
      }
    } else if (rough) {
      sum_group<Sides::one, true>(table, blocks, ts, buffer, partial, threads, poll);
    } else {
      sum_group<Sides::one, false>(table, blocks, ts, buffer, partial, threads, poll);
    }
    for (std::ptrdiff_t i = 0; i < nt; ++i) {
      double total = 0.0;
      std::ptrdiff_t b = 0;
      for (std::ptrdiff_t g = 0; g < segments; ++g) {
        double s = 0.0;
        for (; b < nb && blocks[b].segment == g; ++b) s = s + partial[b * nt + i];
        if (segment_scaled) segment_scaled[g * ncrit + g0 + i] = s;
        total = total + s;
      }
      scaled[g0 + i] = total;
    }
  }
}

namespace {

double exit2_term_scaled(double r_ja, double r_jb, double r_ab, const tails::Threshold& t,
                         Sides sides) {
  const double r[3] = {r_ja, r_jb, r_ab};
  const RowTerm row = make_row(2, 2, r, sides);
  return sides == Sides::two ? term<Sides::two>(t, row) : term<Sides::one>(t, row);
}

}  // namespace

double exit2_term_scaled(double r_ja, double r_jb, double r_ab, double c, Sides sides) {
  return exit2_term_scaled(r_ja, r_jb, r_ab, tails::make_threshold(c), sides);
}

std::function<double(double, double, double, bool)> second_neighbour_score(Sides sides) {
  // the threshold's constants once, not once for each of the candidates
  const tails::Threshold t = tails::make_threshold(second_choice_threshold);
  return [sides, t](double r_ja, double r_jb, double r_ab, bool rough) {
    if (!rough) return exit2_term_scaled(r_ja, r_jb, r_ab, t, sides);
    const Exit2Row row = exit2_row(r_ja, r_jb, r_ab, sides == Sides::one);
    if (row.duplicate) return std::numeric_limits<double>::quiet_NaN();
    // scaled as the term is
    return exit2_rough_scaled(row, t.c) * inv_sqrt_2pi;
  };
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

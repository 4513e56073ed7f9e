// The family-wise error itself by importance sampling: draws of Gaussian
// statistics conditioned on one of them exceeding the threshold. No R in here.
//
// The statistics are Z = W e, e standard normal in R^N and w_i the rows of
// the source scaled to unit norm (centred first on request), so Z_i is
// standard normal and cor(Z_i, Z_k) = w_i . w_k. With A_j the exceedance
// of statistic j and M_S the number of exceedances in a set S of them,
//   P(any A_i, i in S) = sum_{j in S} P(A_j) E[1 / M_S | A_j],
// every P(A_j) is the same tail q(c) (two tails for two-sided tests), so j
// is drawn uniformly; given j, e = e0 + (z - w_j . e0) w_j with e0 standard
// normal and z from the tail beyond c has exactly the law of e given A_j.
// Then Z_i = z r_ij + B_i with B independent of z and symmetric, so every
// draw of e0 also counts with -B, and with z in several strata of the tail
// (sim_importance.cpp). Several traits make p K statistics, (j, k) drawn
// uniformly among them, e0 one draw per trait.
//
// A draw counts exceedances only near j: each chromosome is cut into
// blocks of L rows (L the neighbourhood), and a draw in block b counts
// them in blocks b - 1, b and b + 1, which costs 3 L N per draw instead of
// p N. From the same draws come the union probabilities U_b of each block
// and U_{b,b+1} of each pair of neighbouring blocks, each without bias, and
// the probability of no exceedance on the chromosome as if the blocks were
// a Markov chain,
//   P(none) = prod_b (1 - U_{b,b+1}) / prod_{1 < b < m} (1 - U_b),
// exact for independent blocks (so for independent statistics) and for a
// chromosome of one or two blocks, and close whenever dependence does not
// reach past a neighbouring block. Beside it, Lambda = sum_j q E[1 / M_3]
// over the three blocks around j: the expected number of clusters of
// exceedances, never below P(any) in expectation, and not increasing in L
// draw by draw (the three blocks for L lie inside those for 2 L, and the
// draws do not depend on L).
//
// Draw s takes its position, the place of its tail values and its trait
// from the generator stream (s, tag 2) and e0 from (s K + b, tag 3) for
// trait b, so the draws are a function of the key and s alone. Its j lies in the s-th of nsim equal
// strata of the rows in order, so every stretch of rows gets its share of
// the draws and draws whose j is in one block of rows are consecutive: a
// block of rows is read once, with its neighbouring blocks as context, for
// all of them. The tail values are z = Q^-1(v Q(c)) with the same v for
// every threshold (common random numbers), so the estimate is a smooth
// function of the threshold.
//
// Bits: a draw's products are those of the simulations' tile (sim_block.h),
// the same whichever group, read or slice of observations computed them;
// draws are cut into groups by a rule that depends on the draws alone, a
// group's sums are accumulated in draw order by one thread, and the groups'
// sums are added in group order. So the result is the same for every thread
// count, read size and depth of slicing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel.h"
#include "row_source.h"

namespace quorvex {

struct ImportanceRequest {
  std::uint32_t key[2] = {0, 0};
  std::int64_t nsim = 0;
  bool two_sided = true;
  bool center = false;  // whether rows still need centring
  const double* crit = nullptr;  // finite, >= 0
  std::ptrdiff_t ncrit = 0;
  // L, rows per block of the map, >= 1: one for every chromosome or one each
  std::vector<std::int64_t> neighbourhood = {1};
  // Several traits: every row carries K statistics, trait a's mixing K
  // independent draws by row a of mix (K x K, row-major), so that with
  // mix mix' the traits' correlation rho the statistics of rows i, i' and
  // traits a, b correlate as r_ii' rho_ab. mix is unused for one trait.
  int traits = 1;
  const double* mix = nullptr;
  // Chromosome k holds rows [ends[k - 1], ends[k]) (from 0); the last end
  // is rows(). Empty: one chromosome.
  std::vector<std::int64_t> ends;
};

// How the work is cut; none of it changes a result. Zero: the default.
struct ImportancePlan {
  std::int64_t block_rows = 0;  // rows read at once (at least 3 L)
  std::int64_t depth = 0;       // observations per pass of the product
};

struct ImportanceResult {
  // At [k * ncrit + c] for chromosome k and threshold c: log P(no
  // exceedance) and its variance (delta method), Lambda and its variance.
  std::vector<double> log_none;
  std::vector<double> log_none_var;
  std::vector<double> lambda;
  std::vector<double> lambda_var;
  std::vector<std::int64_t> draws;  // per chromosome
  std::int64_t dropped = 0;         // rows read that had no variation
  std::int64_t reads = 0;           // stretches of rows read
};

// z with Q(z) = u Q(c), for c >= 0 and u in (0, 1), Q the upper normal tail;
// log_qc = log Q(c). Newton's method on log Q, which is concave, from c.
double tail_quantile(double c, double log_qc, double u);

// log Q(c) for c >= 0, accurate far into the tail.
double log_upper_tail(double c);

void importance_sums(const RowSource& rows, const ImportanceRequest& request,
                     const ImportancePlan& plan, int threads, Poll& poll,
                     ImportanceResult& result, bool portable = false);

}  // namespace quorvex

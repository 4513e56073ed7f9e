// Null maxima of standardized statistics by simulation: Gaussian draws
// (Monte Carlo) or permutations of an outcome. No R in here.
//
// Simulation j computes Z = D^-1 X y_j, with X the rows of a source (centred
// on request) and D their norms, and keeps only max_i |Z_i| (or max Z_i, or
// max -Z_i). Its y_j is a pure function of a 64-bit key and j, drawn from
// Philox4x32-10, a counter-based generator: any thread can make any
// simulation's draws, a block of rows can make them again instead of
// storing them, and so the maxima are the same bits for every thread count,
// chunking and row blocking. Each Z_i is accumulated in increasing
// observation order, one multiply-add per term (fused on CPUs with FMA,
// separate on the portable build), so the bits do not depend on the plan
// either; a maximum is exact, so folding rows block by block changes
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "layer_covariates.h"
#include "parallel.h"
#include "row_source.h"

namespace quorvex {

// Philox4x32 with 10 rounds (Salmon et al., SC 2011): out = the block for
// counter ctr under key.
void philox4x32(const std::uint32_t ctr[4], const std::uint32_t key[2],
                std::uint32_t out[4]);
// The blocks for counters ctr, ctr + 1, ... (the first word counting, mod
// 2^32), four at a time with AVX2 unless portable; the same words either way.
void philox4x32_blocks(const std::uint32_t ctr[4], const std::uint32_t key[2], int blocks,
                       std::uint32_t* out, bool portable = false);

// What y_j is made of. Simulation j reads the words of the counters (t, j
// mod 2^32, j / 2^32, tag) in increasing t. Normals (tag 0): one after
// another by the ziggurat method, each from two words (a 53-bit uniform and
// a 7-bit layer) and, for the one draw in about eighty that misses the
// layer's rectangle, a few more. Permutations (tag 1):
// a Fisher-Yates shuffle of 0..N-1, from the top index down, with bounded
// integers by Lemire's multiply-and-reject, one word each; y_j is the
// standardized outcome in that order.
enum class DrawKind { normal, permutation };

// The N normals of simulation j.
// Other uses of the generator take other tags, so that their draws never
// repeat these.
void normal_draws(const std::uint32_t key[2], std::int64_t j, std::ptrdiff_t N,
                  double* out, std::uint32_t tag = 0);
// The first `count` uniforms on (0, 1) of the stream (j, tag), two words each
// in order, with 53 random bits.
void uniform_draws(const std::uint32_t key[2], std::int64_t j, std::uint32_t tag, int count,
                   double* out);
// The permutation of simulation j, 0-based: out[m] is the outcome index that
// observation m receives.
void permutation_draw(const std::uint32_t key[2], std::int64_t j, std::ptrdiff_t N,
                      std::int32_t* out);

// The outcome as the permutation statistics use it: centred (when center),
// then scaled to a root mean square of one over N - 1 (centred) or N terms,
// so that a centred row's z_i is sqrt(N - 1) times its correlation with the
// permuted outcome. Returns false when nothing is left (a constant outcome).
bool standardize_outcome(const double* y, std::ptrdiff_t N, bool center, double* w);

enum class Side { two_sided, greater, less };

// How the work is cut. None of it changes a result; tests vary it. Zero
// picks the default.
struct SimPlan {
  std::int64_t round = 0;       // simulations whose maxima are held at once
  std::int64_t block_rows = 0;  // rows read and packed at once
  std::int64_t task_sims = 0;   // simulations per parallel task (rounded to 8)
  std::int64_t depth = 0;       // observations per pass of the product
};

struct SimRequest {
  DrawKind kind = DrawKind::normal;
  std::uint32_t key[2] = {0, 0};
  const double* outcome = nullptr;  // permutations: the standardized outcome
  // Permutations under covariates (Freedman-Lane): outcome is then the
  // residual vector e of the outcome on the covariates, and permutation j's
  // vector is Pe scaled by sqrt(N - k) / |(I - QQ')Pe|, so that z_i is the
  // score statistic of the regression of Ŷ + Pe on the covariates and row i,
  // with the residual variance of that regression's null fit.
  const CovariateModel* residuals_of = nullptr;
  std::int64_t nsim = 0;
  std::int64_t first = 0;  // simulations first, ..., first + nsim - 1
  bool center = false;
  Side side = Side::two_sided;
  const double* crit = nullptr;
  std::ptrdiff_t ncrit = 0;
  bool keep_maxima = false;
  // Several traits: simulation j takes the draws of the traits * j, ...,
  // traits * j + traits - 1 of one trait as independent statistics z_b and
  // combines them into trait a's statistic sum_b mix[a * traits + b] z_b, so
  // that with mix mix' the traits' correlation rho the statistics have
  // correlations r_jj' rho_aa'. Normals only.
  int traits = 1;
  const double* mix = nullptr;
};

struct SimResult {
  std::vector<double> hits;    // per threshold: simulations whose maximum >= it
  std::vector<double> maxima;  // per simulation, when asked for
  std::int64_t dropped = 0;    // rows with nothing left after scaling
  std::int64_t reads = 0;      // passes over the source
};

// True when the AVX2/FMA build of the product exists and this CPU runs it.
bool simulate_has_fma();

// Runs the simulations. Rows of the source with no variation (all zero, or
// constant when centred) carry no statistic and are left out and counted.
// The source is read once when its packed rows fit the block, else once per
// round of simulations.
void simulate_maxima(const RowSource& rows, const SimRequest& request,
                     const SimPlan& plan, int threads, Poll& poll, SimResult& result,
                     bool portable = false);

}  // namespace quorvex

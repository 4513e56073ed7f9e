// The simulation entry. quorvex_simulate(source, rows, center, model, y, crit,
// nsim, first, key, side, threads, progress, keep, plan, traits) runs
// simulations first, ..., first + nsim - 1 of fwer_mc() (y NULL: Gaussian
// draws) or fwer_perm() (y the outcome: permutations) over the rows `rows`
// (1-based) of a source (the description as_source() makes), read through
// the model layer (source_open.h), and returns list(hits, maxima, dropped,
// reads). traits is NULL (one trait) or a K x K matrix M with M M' the
// traits' correlation: each simulation then mixes K draws into the
// statistics of K traits (sim_maxima.h). key is two whole numbers below 2^32
// drawn from R's generator; plan is the cut of the work (round, block rows,
// task simulations, depth, portable), zeros for the defaults, which tests
// vary because no result may depend on it. model NULL takes the layer's rows
// (centred on request); otherwise the rows are read through the covariate
// model (layer_args.h) and y, for permutations, is the outcome's residual
// vector on the covariates, permuted by Freedman-Lane. The R side validates
// everything first.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "entry_sim_args.h"
#include "frame.h"
#include "layer_args.h"
#include "poll_r.h"
#include "result_list.h"
#include "row_source.h"
#include "sim_importance.h"
#include "sim_maxima.h"
#include "source_open.h"

using quorvex::read_key;
using quorvex::whole;


namespace {

// The traits' mixing matrix M (M M' their correlation) as K x K row-major;
// returns K.
int read_mix(quorvex::Call& call, SEXP traits, std::vector<double>& mix) {
  quorvex::NumericMatrix tm(call, traits);
  const int K = tm.nrow();
  if (K < 1 || tm.ncol() != K) throw std::invalid_argument("traits must be a square matrix");
  mix.resize(static_cast<std::size_t>(K) * K);
  for (int a = 0; a < K; ++a) {
    for (int b = 0; b < K; ++b) mix[static_cast<std::size_t>(a) * K + b] = tm(a, b);
  }
  return K;
}

// The arguments every simulation entry shares, converted, and the run over
// the rows. `center` is the model (a permuted outcome is centred too);
// `centre_rows` whether the rows still need it.
SEXP run_simulation(quorvex::Call& call, const quorvex::RowSource& rows, bool center,
                    bool centre_rows, SEXP y, SEXP crit, SEXP nsim, std::int64_t first,
                    SEXP key, SEXP side, int nthreads, quorvex::RPoll& poll, SEXP keep,
                    SEXP plan, SEXP traits, const quorvex::CovariateModel* model = nullptr) {
  quorvex::NumericVector cv(call, crit);
  const int count = quorvex::as_int(call, nsim);
  quorvex::NumericVector kv(call, key);
  quorvex::NumericVector pv(call, plan);
  const int sided = quorvex::as_int(call, side);
  const int kept = quorvex::as_int(call, keep);
  const std::ptrdiff_t N = rows.cols();
  if (sided < 0 || sided > 2) throw std::invalid_argument("side must be 0, 1 or 2");
  if (count < 0) throw std::invalid_argument("nsim must be >= 0");
  if (pv.size() != 5) throw std::invalid_argument("plan must hold five numbers");

  quorvex::SimRequest req;
  read_key(kv, req.key);
  req.nsim = count;
  req.first = first;
  req.center = centre_rows;
  req.side = static_cast<quorvex::Side>(sided);
  req.crit = cv.data();
  req.ncrit = cv.size();
  for (R_xlen_t c = 0; c < cv.size(); ++c) {
    if (std::isnan(cv.data()[c])) throw std::invalid_argument("crit must not be NaN");
  }
  req.keep_maxima = kept == 1;
  quorvex::SimPlan cut;
  cut.round = whole(pv.at(0), "plan[1]");
  cut.block_rows = whole(pv.at(1), "plan[2]");
  cut.task_sims = whole(pv.at(2), "plan[3]");
  if (cut.task_sims > 4096) throw std::invalid_argument("plan[3] must be at most 4096");
  cut.depth = whole(pv.at(3), "plan[4]");
  const bool portable = pv.at(4) != 0;

  std::vector<double> w;
  if (y != R_NilValue) {
    quorvex::NumericVector yv(call, y);
    if (yv.size() != N)
      throw std::invalid_argument("y must have one value per column of x");
    w.resize(static_cast<std::size_t>(N));
    if (model) {
      std::copy(yv.data(), yv.data() + N, w.begin());
      std::vector<double> work(static_cast<std::size_t>(N));
      if (!(quorvex::residual_norm(*model, w.data(), work.data()) > 0)) {
        throw std::invalid_argument("y must not be explained by the covariates");
      }
      req.residuals_of = model;
    } else if (!quorvex::standardize_outcome(yv.data(), N, center, w.data())) {
      throw std::invalid_argument("y must not be constant");
    }
    req.kind = quorvex::DrawKind::permutation;
    req.outcome = w.data();
  }

  std::vector<double> mix;
  if (traits != R_NilValue) {
    if (req.kind != quorvex::DrawKind::normal) {
      throw std::invalid_argument("traits apply to Gaussian draws, not to permutations");
    }
    req.traits = read_mix(call, traits, mix);
    req.mix = mix.data();
  }

  quorvex::SimResult res;
  quorvex::simulate_maxima(rows, req, cut, nthreads, poll, res, portable);
  poll.finish();
  const double dropped = static_cast<double>(res.dropped);
  const double reads = static_cast<double>(res.reads);
  return quorvex::result_list(call, {{"hits", static_cast<R_xlen_t>(res.hits.size()),
                                      res.hits.data(), nullptr, 0},
                                     {"maxima", static_cast<R_xlen_t>(res.maxima.size()),
                                      res.maxima.data(), nullptr, 0},
                                     {"dropped", 1, &dropped, nullptr, 0},
                                     {"reads", 1, &reads, nullptr, 0}});
}

}  // namespace

extern "C" SEXP quorvex_simulate(SEXP source, SEXP rows, SEXP center, SEXP model, SEXP y,
                                 SEXP crit, SEXP nsim, SEXP first, SEXP key, SEXP side,
                                 SEXP threads, SEXP progress, SEXP keep, SEXP plan,
                                 SEXP traits) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericVector fv(call, first);
    const int nthreads = quorvex::as_int(call, threads);
    const int show = quorvex::as_int(call, progress);
    if (nthreads < 1) throw std::invalid_argument("threads must be at least 1");
    if (fv.size() != 1) throw std::invalid_argument("first must be one number");
    const std::int64_t from = whole(fv.at(0), "first");
    quorvex::RPoll poll(show == 1);
    // the layer has imputed and centred the rows; the outcome follows the model
    const quorvex::OpenSource src =
        quorvex::open_source(call, source, rows, center, model, nthreads, poll);
    return run_simulation(call, src.rows(), src.model() ? false : src.centered(), false, y,
                          crit, nsim, from, key, side, nthreads, poll, keep, plan, traits,
                          src.model());
  });
}

// quorvex_importance(source, rows, center, model, crit, nsim, key, side,
// neighbourhood, ends, threads, progress, plan, traits): the sums of fwer_is() over
// the rows `rows` (1-based, grouped by chromosome) of a source description,
// read through the model layer as quorvex_simulate reads them; ends are the
// chromosomes' last rows (1-based, cumulative), neighbourhood the rows per
// block of the map (one number, or one per chromosome), plan (rows read at
// once, depth, portable), traits NULL or the K x K mixing matrix of
// quorvex_simulate. Returns list(log_none, log_none_var, lambda,
// lambda_var, draws, dropped, reads), the first four by chromosome within
// threshold.
extern "C" SEXP quorvex_importance(SEXP source, SEXP rows, SEXP center, SEXP model, SEXP crit,
                                   SEXP nsim, SEXP key, SEXP side, SEXP neighbourhood,
                                   SEXP ends, SEXP threads, SEXP progress, SEXP plan,
                                   SEXP traits) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int nthreads = quorvex::as_int(call, threads);
    const int show = quorvex::as_int(call, progress);
    const int sided = quorvex::as_int(call, side);
    if (nthreads < 1) throw std::invalid_argument("threads must be at least 1");
    if (sided < 0 || sided > 2) throw std::invalid_argument("side must be 0, 1 or 2");
    quorvex::NumericVector cv(call, crit);
    quorvex::NumericVector nv(call, nsim);
    quorvex::NumericVector kv(call, key);
    quorvex::NumericVector hv(call, neighbourhood);
    quorvex::NumericVector ev(call, ends);
    quorvex::NumericVector pv(call, plan);
    if (nv.size() != 1) throw std::invalid_argument("nsim must be one number");
    if (pv.size() != 3) throw std::invalid_argument("plan must hold three numbers");
    quorvex::ImportanceRequest req;
    read_key(kv, req.key);
    req.nsim = whole(nv.at(0), "nsim");
    req.neighbourhood.clear();
    for (R_xlen_t k = 0; k < hv.size(); ++k) {
      req.neighbourhood.push_back(whole(hv.at(k), "neighbourhood"));
    }
    req.two_sided = sided == 0;
    req.crit = cv.data();
    req.ncrit = cv.size();
    for (R_xlen_t c = 0; c < cv.size(); ++c) {
      const double v = cv.data()[c];
      if (!(v >= 0) || !std::isfinite(v)) {
        throw std::invalid_argument("crit must be finite and >= 0");
      }
    }
    for (R_xlen_t k = 0; k < ev.size(); ++k) req.ends.push_back(whole(ev.at(k), "ends"));
    quorvex::ImportancePlan cut;
    cut.block_rows = whole(pv.at(0), "plan[1]");
    cut.depth = whole(pv.at(1), "plan[2]");
    const bool portable = pv.at(2) != 0;
    std::vector<double> mix;
    if (traits != R_NilValue) {
      req.traits = read_mix(call, traits, mix);
      req.mix = mix.data();
    }
    quorvex::RPoll poll(show == 1);
    // the layer has imputed, centred and projected the rows
    const quorvex::OpenSource src =
        quorvex::open_source(call, source, rows, center, model, nthreads, poll);
    req.center = false;
    quorvex::ImportanceResult res;
    quorvex::importance_sums(src.rows(), req, cut, nthreads, poll, res, portable);
    poll.finish();
    std::vector<double> draws(res.draws.begin(), res.draws.end());
    const double gone = static_cast<double>(res.dropped);
    const double reads = static_cast<double>(res.reads);
    const R_xlen_t cells = static_cast<R_xlen_t>(res.lambda.size());
    return quorvex::result_list(
        call, {{"log_none", cells, res.log_none.data(), nullptr, 0},
               {"log_none_var", cells, res.log_none_var.data(), nullptr, 0},
               {"lambda", cells, res.lambda.data(), nullptr, 0},
               {"lambda_var", cells, res.lambda_var.data(), nullptr, 0},
               {"draws", static_cast<R_xlen_t>(draws.size()), draws.data(), nullptr, 0},
               {"dropped", 1, &gone, nullptr, 0},
               {"reads", 1, &reads, nullptr, 0}});
  });
}

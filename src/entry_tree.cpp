// quorvex_neighbour_table(source, rows, center, model, window, order, signed,
// threads, progress, block, isa, context, crit, links): the neighbour table of the rows
// `rows` (1-based) of a source (the description as_source() makes; see
// source_open.h), read through the model layer (centred on request, or
// through the covariate model of layer_args.h when model is not NULL) and
// taken as one chromosome, as list(stat, nb, r, dropped) with 1-based rows
// of the source, nb and r column-major matrices of `order` and order * (order
// + 1) / 2 columns, NA where absent. window < 1 means every pair. block is the
// rows read per step (below 1: sized in bytes); isa picks the kernel's build:
// 0 the best this CPU runs, 1 the portable one, 2 AVX2 without AVX-512, 3
// the best multiplying build even for hard calls the kernel would count.
// context below 0 (or NA) orders the statistics by the maximum spanning tree;
// context k >= 0 takes them in row order, each with its neighbours among the
// `window` rows before it, and leaves the first k rows out of the table (they
// are a segment's context). With crit (thresholds >= 0; NULL for none) the
// table's bound at them is summed in the same call (one-sided terms when
// signed) and the list also has scaled, bound and log_bound as terms_exit.h
// gives them: the same bits as summing the returned table. links is the
// search for links beyond the window (table_links.h): 0 none, 1 when the
// window's correlations say the rows are out of order, 2 always; the links
// the tree's graph had are link_from, link_to (1-based, from < to) and
// link_r. For the
// user-level functions, which validate every argument first.
#include <algorithm>
#include <climits>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "terms_exit.h"
#include "frame.h"
#include "poll_r.h"
#include "result_list.h"
#include "result_tables.h"
#include "source_open.h"
#include "table_tree.h"

namespace {

// The table's row-major columns as R's column-major matrices, rows 1-based.
SEXP table_list(quorvex::Call& call, const quorvex::NeighbourTable& t,
                const std::vector<std::int64_t>& rows, const std::vector<double>* sums,
                const std::vector<quorvex::FarEdge>& links) {
  const quorvex::TableColumns c = quorvex::table_columns({&t}, t.order, rows);
  const R_xlen_t m = static_cast<R_xlen_t>(c.stat.size());
  const std::vector<std::int32_t>& stat = c.stat;
  const std::vector<std::int32_t>& nb = c.nb;
  const std::vector<double>& r = c.r;
  const std::vector<std::int32_t>& dropped = c.dropped;
  const R_xlen_t nl = static_cast<R_xlen_t>(links.size());
  std::vector<std::int32_t> from(links.size()), to(links.size());
  std::vector<double> lr(links.size());
  for (std::size_t k = 0; k < links.size(); ++k) {
    from[k] = static_cast<std::int32_t>(rows[links[k].a]);
    to[k] = static_cast<std::int32_t>(rows[links[k].b]);
    lr[k] = links[k].r;
  }
  std::vector<quorvex::ListElement> out = {
      {"stat", static_cast<R_xlen_t>(m), nullptr, stat.data(), 0},
      {"nb", static_cast<R_xlen_t>(nb.size()), nullptr, nb.data(), 0},
      {"r", static_cast<R_xlen_t>(r.size()), r.data(), nullptr, 0},
      {"dropped", static_cast<R_xlen_t>(dropped.size()), nullptr, dropped.data(), 0},
      {"link_from", nl, nullptr, from.data(), 1},
      {"link_to", nl, nullptr, to.data(), 1},
      {"link_r", nl, lr.data(), nullptr, 0}};
  if (sums != nullptr) {
    const R_xlen_t n = static_cast<R_xlen_t>(sums[0].size());
    out.push_back({"scaled", n, sums[0].data(), nullptr, 0});
    out.push_back({"bound", n, sums[1].data(), nullptr, 0});
    out.push_back({"log_bound", n, sums[2].data(), nullptr, 0});
  }
  return quorvex::result_list(call, out.data(), out.size());
}

// The options every table entry shares, converted in the order of its
// arguments after the source's own.
quorvex::TreeOptions tree_options(quorvex::Call& call, SEXP window, SEXP order, SEXP is_signed,
                                  SEXP threads, SEXP block, SEXP isa_code, SEXP context,
                                  SEXP links, std::ptrdiff_t rows) {
  quorvex::TreeOptions options;
  const int skip = quorvex::as_int(call, context);
  options.genomic = skip >= 0;
  options.skip = skip >= 0 ? skip : 0;
  const int w = quorvex::as_int(call, window);
  options.order = quorvex::as_int(call, order);
  options.signed_weights = quorvex::as_int(call, is_signed) == 1;
  options.second_score = quorvex::second_neighbour_score(options.signed_weights ? quorvex::Sides::one
                                                                              : quorvex::Sides::two);
  options.kernel.threads = quorvex::as_int(call, threads);
  const int b = quorvex::as_int(call, block);
  const int isa = quorvex::as_int(call, isa_code);
  if (isa < 0 || isa > 3) throw std::invalid_argument("isa must be 0, 1, 2 or 3");
  options.kernel.counts = isa != 3;
  options.kernel.isa = isa == 1   ? quorvex::Isa::portable
                       : isa == 2 ? quorvex::Isa::avx2
                                  : quorvex::Isa::best;
  if (options.kernel.threads < 1) throw std::invalid_argument("threads must be at least 1");
  if (b > 0) options.kernel.block = b;
  const int search = quorvex::as_int(call, links);
  if (search < 0 || search > 2) throw std::invalid_argument("links must be 0, 1 or 2");
  options.far = search == 2   ? quorvex::FarSearch::always
                : search == 1 ? quorvex::FarSearch::automatic
                              : quorvex::FarSearch::none;
  // No pair is further apart than the chromosome's rows: a larger window
  // would only size the kernel's memory (window x rows doubles) for nothing.
  const std::ptrdiff_t widest = std::max<std::ptrdiff_t>(1, rows - 1);
  options.kernel.window = w >= 1 && w != NA_INTEGER ? std::min<std::ptrdiff_t>(w, widest) : widest;
  return options;
}

}  // namespace

extern "C" SEXP quorvex_neighbour_table(SEXP source, SEXP rows, SEXP center, SEXP model,
                                        SEXP window, SEXP order, SEXP is_signed, SEXP threads,
                                        SEXP progress, SEXP block, SEXP isa_code, SEXP context,
                                        SEXP crit, SEXP links) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int nthreads = std::max(1, quorvex::as_int(call, threads));
    const bool show = quorvex::as_int(call, progress) == 1;
    quorvex::RPoll poll(show);
    const quorvex::OpenSource src =
        quorvex::open_source(call, source, rows, center, model, nthreads, poll);
    const quorvex::TreeOptions options = tree_options(
        call, window, order, is_signed, threads, block, isa_code, context, links,
        src.rows().rows());
    std::vector<quorvex::FarEdge> found;
    const quorvex::NeighbourTable table =
        quorvex::neighbour_table(src.rows(), options, poll, &found);
    std::vector<double> sums[3];
    if (crit != R_NilValue) {
      quorvex::NumericVector cv(call, crit);
      const R_xlen_t n = cv.size();
      for (auto& v : sums) v.resize(static_cast<std::size_t>(n));
      quorvex::exit_term_sums(table,
                              options.signed_weights ? quorvex::Sides::one : quorvex::Sides::two,
                              cv.data(), n, nullptr, 0, sums[0].data(), nullptr, nthreads, poll);
      quorvex::bounds_from_scaled(cv.data(), sums[0].data(), n, sums[1].data(), sums[2].data());
    }
    poll.finish();
    return table_list(call, table, src.picked(), crit != R_NilValue ? sums : nullptr, found);
  });
}

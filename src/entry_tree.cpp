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
// link_r.
//
// quorvex_neighbour_tables(source, rows, center, model, windows, contexts,
// links, order, signed, threads, lanes, progress, block, isa): the same
// table, without sums, for each of several tasks (rows a list of row
// vectors; windows, contexts and links one value per task), as a list in
// the tasks' order. Up to `lanes` tasks are built at once, largest first,
// each on its share of the threads, fewer when their row buffers and
// correlations would hold more than kLaneBytes together; each table has the
// bits it has alone.
// For the user-level functions, which validate every argument first.
#include <algorithm>
#include <climits>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "terms_exit.h"
#include "frame.h"
#include "poll_r.h"
#include "result_list.h"
#include "result_tables.h"
#include "source_open.h"
#include "table_kernel.h"
#include "table_tree.h"
#include "parallel.h"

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
  SEXP list = quorvex::result_list(call, out.data(), out.size());
  // nb and r as the matrices they are, so that R need not copy a million
  // rows into matrices
  return quorvex::r_safe(call, [&]() {
    Rf_protect(list);
    const int dims[2][2] = {{static_cast<int>(m), t.order},
                            {static_cast<int>(m), quorvex::pair_columns(t.order)}};
    for (int k = 0; k < 2; ++k) {
      SEXP dim = Rf_protect(Rf_allocVector(INTSXP, 2));
      INTEGER(dim)[0] = dims[k][0];
      INTEGER(dim)[1] = dims[k][1];
      Rf_setAttrib(VECTOR_ELT(list, k + 1), R_DimSymbol, dim);
      Rf_unprotect(1);
    }
    Rf_unprotect(1);
    return list;
  });
}

// The options every table entry shares, from its arguments after the
// source's own.
quorvex::TreeOptions tree_options(int w, int order, int is_signed, int threads, int b, int isa,
                                  int skip, int search, std::ptrdiff_t rows) {
  quorvex::TreeOptions options;
  options.genomic = skip >= 0;
  options.skip = skip >= 0 ? skip : 0;
  options.order = order;
  options.signed_weights = is_signed == 1;
  options.second_score = quorvex::second_neighbour_score(options.signed_weights ? quorvex::Sides::one
                                                                              : quorvex::Sides::two);
  options.kernel.threads = threads;
  if (isa < 0 || isa > 3) throw std::invalid_argument("isa must be 0, 1, 2 or 3");
  options.kernel.counts = isa != 3;
  options.kernel.isa = isa == 1   ? quorvex::Isa::portable
                       : isa == 2 ? quorvex::Isa::avx2
                                  : quorvex::Isa::best;
  if (options.kernel.threads < 1) throw std::invalid_argument("threads must be at least 1");
  if (b > 0) options.kernel.block = b;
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

// What the row buffers and correlation tables of the tasks built at once may
// hold together: beyond it fewer tasks run at once (a chromosome of long rows
// read whole, with every pair, holds all its rows). A genome of 10^6 markers
// of 5,000 individuals holds about 80 MB a task.
constexpr double kLaneBytes = 768.0 * (1 << 20);

// One task's table, built on whichever thread ran it.
struct Built {
  std::unique_ptr<quorvex::OpenSource> src;
  quorvex::TreeOptions options;
  quorvex::NeighbourTable table;
  std::vector<std::int64_t> picked;
  std::vector<quorvex::FarEdge> found;
};

// An integer vector argument of at least n elements.
std::vector<int> int_values(quorvex::Call& call, SEXP v, R_xlen_t n, const char* what) {
  quorvex::NumericVector x(call, v);
  if (x.size() < n) throw std::invalid_argument(std::string(what) + " needs one value per task");
  std::vector<int> out(static_cast<std::size_t>(n));
  for (R_xlen_t k = 0; k < n; ++k) {
    const double d = x.data()[k];
    out[static_cast<std::size_t>(k)] = std::isnan(d) ? NA_INTEGER : static_cast<int>(d);
  }
  return out;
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
        quorvex::as_int(call, window), quorvex::as_int(call, order),
        quorvex::as_int(call, is_signed), quorvex::as_int(call, threads),
        quorvex::as_int(call, block), quorvex::as_int(call, isa_code),
        quorvex::as_int(call, context), quorvex::as_int(call, links), src.rows().rows());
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

extern "C" SEXP quorvex_neighbour_tables(SEXP source, SEXP rows, SEXP center, SEXP model,
                                         SEXP windows, SEXP contexts, SEXP links, SEXP order,
                                         SEXP is_signed, SEXP threads, SEXP lanes, SEXP progress,
                                         SEXP block, SEXP isa_code) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    if (TYPEOF(rows) != VECSXP) throw std::invalid_argument("rows must be a list");
    const R_xlen_t n = Rf_xlength(rows);
    const std::vector<int> w = int_values(call, windows, n, "windows");
    const std::vector<int> skip = int_values(call, contexts, n, "contexts");
    const std::vector<int> search = int_values(call, links, n, "links");
    const int K = quorvex::as_int(call, order);
    const int sw = quorvex::as_int(call, is_signed);
    const int total = quorvex::as_int(call, threads);
    const int isa = quorvex::as_int(call, isa_code);
    const int asked_block = quorvex::as_int(call, block);
    if (total < 1 || total == NA_INTEGER) throw std::invalid_argument("threads must be at least 1");
    const bool show = quorvex::as_int(call, progress) == 1;
    quorvex::RPoll poll(show);
    // The largest tasks first, so that the last to finish are short.
    std::vector<R_xlen_t> by_size(static_cast<std::size_t>(n));
    std::vector<R_xlen_t> length(static_cast<std::size_t>(n));
    for (R_xlen_t k = 0; k < n; ++k) {
      by_size[k] = k;
      length[k] = Rf_xlength(VECTOR_ELT(rows, k));
    }
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](R_xlen_t a, R_xlen_t b) { return length[a] > length[b]; });
    std::vector<Built> built(static_cast<std::size_t>(n));
    // Opening reads a .bed's markers once for their counts (tens of
    // milliseconds for 45,000 markers on one thread): on this thread alone,
    // the opening of the next tasks would fall behind the lanes, so it runs
    // on every thread, beside the lanes' work.
    auto open = [&](std::ptrdiff_t at, int threads) {
      Built& b = built[by_size[at]];
      b.src = std::make_unique<quorvex::OpenSource>(quorvex::open_source(
          call, source, VECTOR_ELT(rows, by_size[at]), center, model, threads, poll));
      b.picked = b.src->picked();
    };
    // The largest task is opened first, for the row length the lanes' blocks
    // are sized by; tasks at once each hold a block and their windows' rows.
    open(0, total);
    const std::ptrdiff_t cols = built[by_size[0]].src->rows().cols();
    int nl = std::max(1, std::min(quorvex::as_int(call, lanes), total));
    std::ptrdiff_t per_block = 0;
    for (;; --nl) {
      per_block = asked_block > 0 ? asked_block
                                  : std::max<std::ptrdiff_t>(16, quorvex::block_rows(0, cols) / nl);
      // A task holds its window's rows and a block of the source, and the
      // correlations of its rows with the window before each.
      double largest = 0;
      for (R_xlen_t k = 0; k < n; ++k) {
        const double rows_k = static_cast<double>(length[k]);
        const double window = w[k] >= 1 && w[k] != NA_INTEGER
                                  ? std::min(static_cast<double>(w[k]), rows_k - 1)
                                  : rows_k - 1;
        const double buffer = std::min(window + 16, rows_k) +
                              std::min(static_cast<double>(per_block), rows_k);
        largest = std::max(largest, 8.0 * (buffer * static_cast<double>(cols) + rows_k * window));
      }
      if (nl == 1 || nl * largest <= kLaneBytes) break;
    }
    // Each lane's share of the threads (the last lanes one fewer when they
    // do not divide: which lane runs a task does not change its table).
    const int per_lane = std::max(1, total / nl);
    quorvex::parallel_tasks(
        n, nl, total, poll,
        [&](std::ptrdiff_t at) {
          if (at > 0) open(at, total);
          Built& b = built[by_size[at]];
          b.options = tree_options(w[by_size[at]], K, sw, per_lane, static_cast<int>(per_block),
                                   isa, skip[by_size[at]], search[by_size[at]],
                                   b.src->rows().rows());
        },
        [&](std::ptrdiff_t at, quorvex::Poll& task_poll) {
          Built& b = built[by_size[at]];
          b.table = quorvex::neighbour_table(b.src->rows(), b.options, task_poll, &b.found);
          b.src.reset();
        });
    poll.finish();
    quorvex::Hold out;
    out.adopt(call, [&]() { return Rf_allocVector(VECSXP, n); });
    for (R_xlen_t k = 0; k < n; ++k) {
      SET_VECTOR_ELT(out.get(), k, table_list(call, built[k].table, built[k].picked, nullptr,
                                              built[k].found));
      built[k] = Built();
    }
    return out.get();
  });
}

// quorvex_tree_table(x, rows, window, order, signed, center, threads,
// progress, block, isa, context): the neighbour table of the rows `rows` (1-based
// rows of the double matrix x, variables in rows; NA allowed) taken as one
// chromosome, as list(stat, nb, r, dropped) with 1-based rows of x, nb and r
// column-major matrices of `order` and order * (order + 1) / 2 columns, NA
// where absent. window < 1 means every pair. block is the rows read per step
// (below 1: sized in bytes); isa picks the kernel's build: 0 the best this CPU
// runs, 1 the portable one, 2 AVX2 without AVX-512.
// context below 0 (or NA) orders the statistics by the maximum spanning tree;
// context k >= 0 takes them in row order, each with its neighbours among the
// `window` rows before it, and leaves the first k rows out of the table (they
// are a segment's context). model, last: NULL reads the rows as they are
// (centred on request); otherwise it is the covariate model of layer_args.h
// and the raw rows are imputed, weighted and projected through it.
// For the user-level functions, which validate every argument first.
//
// quorvex_tree_table_bed(path, individuals, markers, rows, window, order,
// signed, center, threads, progress, block, isa, context): the same table for the
// markers `rows` (1-based) of a .bed of individuals x markers genotypes, as
// plink_fileset() describes it, streamed from the file a block at a time.
//
// quorvex_tree_table_source(native, rows, window, order, signed, center,
// threads, progress, block, isa_code, context, model): the same for the rows
// of any genotype file the native description names (source_native.h), its
// raw values mean-imputed and centred as they are read, or read through the
// model.
#include <algorithm>
#include <climits>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "frame.h"
#include "layer_args.h"
#include "matrix_source.h"
#include "plink_args.h"
#include "poll_r.h"
#include "result_list.h"
#include "result_tables.h"
#include "source_imputed.h"
#include "source_native.h"
#include "tree.h"

namespace {

// The table's row-major columns as R's column-major matrices, rows 1-based.
SEXP table_list(quorvex::Call& call, const quorvex::NeighbourTable& t,
                const std::vector<std::int64_t>& rows) {
  const quorvex::TableColumns c = quorvex::table_columns({&t}, t.order, rows);
  return quorvex::result_list(
      call, {{"stat", static_cast<R_xlen_t>(c.stat.size()), nullptr, c.stat.data(), 0},
             {"nb", static_cast<R_xlen_t>(c.nb.size()), nullptr, c.nb.data(), 0},
             {"r", static_cast<R_xlen_t>(c.r.size()), c.r.data(), nullptr, 0},
             {"dropped", static_cast<R_xlen_t>(c.dropped.size()), nullptr, c.dropped.data(), 0}});
}

// The options every table entry shares, converted in the order of its
// arguments after the source's own.
quorvex::TreeOptions tree_options(quorvex::Call& call, SEXP window, SEXP order, SEXP is_signed,
                                  SEXP threads, SEXP block, SEXP isa_code, SEXP context,
                                  std::ptrdiff_t rows) {
  quorvex::TreeOptions options;
  const int skip = quorvex::as_int(call, context);
  options.genomic = skip >= 0;
  options.skip = skip >= 0 ? skip : 0;
  const int w = quorvex::as_int(call, window);
  options.order = quorvex::as_int(call, order);
  options.signed_weights = quorvex::as_int(call, is_signed) == 1;
  options.kernel.threads = quorvex::as_int(call, threads);
  const int b = quorvex::as_int(call, block);
  const int isa = quorvex::as_int(call, isa_code);
  if (isa < 0 || isa > 2) throw std::invalid_argument("isa must be 0, 1 or 2");
  options.kernel.isa = isa == 1   ? quorvex::Isa::portable
                       : isa == 2 ? quorvex::Isa::avx2
                                  : quorvex::Isa::best;
  if (options.kernel.threads < 1) throw std::invalid_argument("threads must be at least 1");
  if (b > 0) options.kernel.block = b;
  options.kernel.window =
      w >= 1 && w != NA_INTEGER ? w : std::max<std::ptrdiff_t>(1, rows - 1);
  return options;
}

}  // namespace

extern "C" SEXP quorvex_tree_table_bed(SEXP path, SEXP individuals, SEXP markers, SEXP rows,
                                       SEXP window, SEXP order, SEXP is_signed, SEXP center,
                                       SEXP threads, SEXP progress, SEXP block, SEXP isa_code,
                                       SEXP context) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int nthreads = std::max(1, quorvex::as_int(call, threads));
    const bool show = quorvex::as_int(call, progress) == 1;
    quorvex::RPoll poll(show);
    std::unique_ptr<quorvex::BedSource> source = quorvex::bed_source_from_r(
        call, path, individuals, markers, rows, center, nthreads, poll);
    const quorvex::TreeOptions options = tree_options(
        call, window, order, is_signed, threads, block, isa_code, context, source->rows());
    const quorvex::NeighbourTable table = quorvex::neighbour_table(*source, options, poll);
    poll.finish();
    std::vector<std::int64_t> picked(static_cast<std::size_t>(source->rows()));
    for (std::ptrdiff_t k = 0; k < source->rows(); ++k) picked[k] = source->marker(k);
    return table_list(call, table, picked);
  });
}

extern "C" SEXP quorvex_tree_table(SEXP x, SEXP rows, SEXP window, SEXP order, SEXP is_signed,
                                   SEXP center, SEXP threads, SEXP progress, SEXP block,
                                   SEXP isa_code, SEXP context, SEXP model) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericMatrix xm(call, x);
    std::shared_ptr<const quorvex::CovariateModel> adjust = quorvex::model_from_r(call, model);
    quorvex::NumericVector rv(call, rows);
    const bool centre = quorvex::as_int(call, center) == 1;
    const bool show = quorvex::as_int(call, progress) == 1;
    const quorvex::TreeOptions options =
        tree_options(call, window, order, is_signed, threads, block, isa_code, context, rv.size());

    const std::int64_t p = xm.nrow();
    std::vector<std::int64_t> picked(static_cast<std::size_t>(rv.size()));
    for (R_xlen_t i = 0; i < rv.size(); ++i) {
      const double v = rv.data()[i];
      if (!(v >= 1 && v <= static_cast<double>(p))) {
        throw std::invalid_argument("rows must be rows of x");
      }
      picked[i] = static_cast<std::int64_t>(v) - 1;
    }
    quorvex::MatrixSource matrix(xm.data(), p, xm.ncol(), centre, static_cast<bool>(adjust));
    std::unique_ptr<quorvex::CovariateLayer> layer;
    if (adjust) layer = std::make_unique<quorvex::CovariateLayer>(matrix, adjust);
    const quorvex::RowSource& model_rows =
        layer ? static_cast<const quorvex::RowSource&>(*layer) : matrix;
    quorvex::RowSubset source(model_rows, picked);
    quorvex::RPoll poll(show);
    const quorvex::NeighbourTable table = quorvex::neighbour_table(source, options, poll);
    poll.finish();
    return table_list(call, table, picked);
  });
}

extern "C" SEXP quorvex_tree_table_source(SEXP native, SEXP rows, SEXP window, SEXP order,
                                          SEXP is_signed, SEXP center, SEXP threads,
                                          SEXP progress, SEXP block, SEXP isa_code,
                                          SEXP context, SEXP model) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int nthreads = std::max(1, quorvex::as_int(call, threads));
    const bool show = quorvex::as_int(call, progress) == 1;
    const bool centre = quorvex::as_int(call, center) == 1;
    quorvex::RPoll poll(show);
    quorvex::NumericVector rv(call, rows);
    std::vector<std::int64_t> picked(static_cast<std::size_t>(rv.size()));
    for (R_xlen_t i = 0; i < rv.size(); ++i) picked[i] = static_cast<std::int64_t>(rv.data()[i]) - 1;
    std::shared_ptr<const quorvex::CovariateModel> adjust = quorvex::model_from_r(call, model);
    std::unique_ptr<quorvex::RowSource> raw = quorvex::open_raw_source(call, native, rows);
    std::unique_ptr<quorvex::RowSource> source;
    if (adjust) {
      source = std::make_unique<quorvex::CovariateLayer>(std::move(raw), adjust);
    } else {
      source = std::make_unique<quorvex::ImputedRows>(std::move(raw), centre);
    }
    const quorvex::TreeOptions options = tree_options(
        call, window, order, is_signed, threads, block, isa_code, context, source->rows());
    const quorvex::NeighbourTable table = quorvex::neighbour_table(*source, options, poll);
    poll.finish();
    return table_list(call, table, picked);
  });
}

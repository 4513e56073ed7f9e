// quorvex_region_tables(source, rows, members, start, count, window, order,
// signed, threads, progress): the neighbour tables of regions of one stretch
// of a chromosome. source is list(kind = "matrix", x, center) for the rows
// of a double matrix (NA allowed) or list(kind = "bed", bed, individuals,
// markers) for the markers of a .bed as plink_fileset() describes it
// (always centred), or list(kind = "source", native) for any genotype file
// the native description names (source_native.h), each with an optional
// element model: the covariate model of layer_args.h (the bed kind takes
// none: R hands a fileset with a model over as a source); rows are the stretch's 1-based source rows; region k is
// members[start[k] + 1], ..., members[start[k] + count[k]], 1-based
// positions in rows, increasing; window[k] its window in kept rows, 0 for
// every pair.
// Returns list(stat, nb, r, size, dropped, dropped_size): the regions'
// tables one after another (size rows each, nb and r column-major over all
// of them), rows as 1-based source rows; dropped likewise, dropped_size per
// region. For region_thresholds(), which validates everything first.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame.h"
#include "layer_args.h"
#include "layer_covariates.h"
#include "matrix_source.h"
#include "plink_args.h"
#include "poll_r.h"
#include "result_list.h"
#include "source_imputed.h"
#include "source_native.h"
#include "result_tables.h"
#include "table_regions.h"

namespace {

// The element of a named list, or R's NULL when optional and absent.
SEXP element(SEXP list, const char* name, bool optional = false) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) {
    throw std::invalid_argument("source must be a named list");
  }
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  if (optional) return R_NilValue;
  throw std::invalid_argument(std::string("source has no element ") + name);
}

std::vector<std::int64_t> whole_numbers(quorvex::Call& call, SEXP arg, std::int64_t lo,
                                        std::int64_t hi, const char* what) {
  quorvex::NumericVector v(call, arg);
  std::vector<std::int64_t> out(static_cast<std::size_t>(v.size()));
  for (R_xlen_t i = 0; i < v.size(); ++i) {
    const double d = v.data()[i];
    if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) || d != std::floor(d)) {
      throw std::invalid_argument(std::string(what) + " out of range");
    }
    out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(d);
  }
  return out;
}

}  // namespace

extern "C" SEXP quorvex_region_tables(SEXP source, SEXP rows, SEXP members, SEXP start,
                                      SEXP count, SEXP window, SEXP order, SEXP is_signed,
                                      SEXP threads, SEXP progress) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int nthreads = quorvex::as_int(call, threads);
    if (nthreads < 1) throw std::invalid_argument("threads must be at least 1");
    quorvex::RPoll poll(quorvex::as_int(call, progress) == 1);
    SEXP kind = element(source, "kind");
    if (TYPEOF(kind) != STRSXP || Rf_xlength(kind) != 1) {
      throw std::invalid_argument("source kind must be a string");
    }
    const std::string k = CHAR(STRING_ELT(kind, 0));
    std::shared_ptr<const quorvex::CovariateModel> adjust =
        quorvex::model_from_r(call, element(source, "model", true));
    std::unique_ptr<quorvex::RowSource> owned;
    std::unique_ptr<quorvex::MatrixSource> matrix;
    std::unique_ptr<quorvex::CovariateLayer> layer;
    std::unique_ptr<quorvex::NumericMatrix> xm;
    std::vector<std::int64_t> picked;
    if (k == "matrix") {
      xm = std::make_unique<quorvex::NumericMatrix>(call, element(source, "x"));
      const bool centre = quorvex::as_int(call, element(source, "center")) == 1;
      picked = whole_numbers(call, rows, 1, xm->nrow(), "rows");
      for (std::int64_t& r : picked) r -= 1;
      matrix = std::make_unique<quorvex::MatrixSource>(xm->data(), xm->nrow(), xm->ncol(), centre,
                                                       static_cast<bool>(adjust));
      if (adjust) layer = std::make_unique<quorvex::CovariateLayer>(*matrix, adjust);
      const quorvex::RowSource& model_rows =
          layer ? static_cast<const quorvex::RowSource&>(*layer) : *matrix;
      owned = std::make_unique<quorvex::RowSubset>(model_rows, picked);
    } else if (k == "bed") {
      SEXP yes = Rf_ScalarLogical(1);  // a constant: R never collects it
      std::unique_ptr<quorvex::BedSource> bed = quorvex::bed_source_from_r(
          call, element(source, "bed"), element(source, "individuals"),
          element(source, "markers"), rows, yes, nthreads, poll);
      picked.resize(static_cast<std::size_t>(bed->rows()));
      for (std::ptrdiff_t i = 0; i < bed->rows(); ++i) picked[i] = bed->marker(i);
      owned = std::move(bed);
    } else if (k == "source") {
      quorvex::NumericVector rv(call, rows);
      picked.resize(static_cast<std::size_t>(rv.size()));
      for (R_xlen_t i = 0; i < rv.size(); ++i) {
        picked[i] = static_cast<std::int64_t>(rv.data()[i]) - 1;
      }
      std::unique_ptr<quorvex::RowSource> raw =
          quorvex::open_raw_source(call, element(source, "native"), rows);
      if (adjust) {
        owned = std::make_unique<quorvex::CovariateLayer>(std::move(raw), adjust);
      } else {
        owned = std::make_unique<quorvex::ImputedRows>(std::move(raw), true);
      }
    } else {
      throw std::invalid_argument("source kind must be \"matrix\", \"bed\" or \"source\"");
    }
    const std::int64_t n = static_cast<std::int64_t>(picked.size());
    quorvex::RegionList list;
    list.members = whole_numbers(call, members, 1, n, "members");
    for (std::int64_t& m : list.members) m -= 1;
    const std::int64_t total = static_cast<std::int64_t>(list.members.size());
    list.start = whole_numbers(call, start, 0, total, "start");
    list.count = whole_numbers(call, count, 0, total, "count");

    list.window = whole_numbers(call, window, 0, INT_MAX, "window");
    quorvex::TreeOptions options;
    options.order = quorvex::as_int(call, order);
    options.signed_weights = quorvex::as_int(call, is_signed) == 1;
    options.kernel.threads = nthreads;
    const std::vector<quorvex::NeighbourTable> tables =
        quorvex::region_tables(*owned, list, options, poll);
    poll.finish();

    std::vector<const quorvex::NeighbourTable*> each;
    for (const auto& t : tables) each.push_back(&t);
    const quorvex::TableColumns c = quorvex::table_columns(each, options.order, picked);
    auto len = [](const auto& v) { return static_cast<R_xlen_t>(v.size()); };
    return quorvex::result_list(
        call, {{"stat", len(c.stat), nullptr, c.stat.data(), 0},
               {"nb", len(c.nb), nullptr, c.nb.data(), 0},
               {"r", len(c.r), c.r.data(), nullptr, 0},
               {"size", len(c.size), nullptr, c.size.data(), 0},
               {"dropped", len(c.dropped), nullptr, c.dropped.data(), 0},
               {"dropped_size", len(c.dropped_size), nullptr, c.dropped_size.data(), 0}});
  });
}

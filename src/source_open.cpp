// A .bed read without a covariate model and without a subset of individuals
// keeps its fused path: the decode table of each marker already holds the
// layer's imputed and centred values (the same mean and the same single
// subtraction, so the same bits), and the kernel's scaled reads decode
// straight into scaled rows. Every other source is a raw reader under the
// layer.
#include "source_open.h"

#include <stdexcept>
#include <string>

#include "layer_args.h"
#include "source_matrix.h"
#include "source_bed.h"
#include "source_args.h"
#include "source_imputed.h"
#include "source_native.h"

namespace quorvex {

OpenSource open_source(Call& call, SEXP native, SEXP rows, SEXP center, SEXP model,
                       int threads, Poll& poll) {
  OpenSource out;
  out.model_ = model_from_r(call, model);
  const bool centre = as_flag(call, center, "center");
  out.centered_ = centre || out.model_ != nullptr;
  const std::string kind = as_path(call, field_of(call, native, "kind"), "kind");
  if (kind == "matrix") {
    SEXP x = field_of(call, native, "x");
    bool ok = false;
    r_safe(call, [&]() {
      ok = TYPEOF(x) == REALSXP && Rf_isMatrix(x);
      return R_NilValue;
    });
    if (!ok) throw std::invalid_argument("the matrix of a source must be a double matrix");
    // The description holds x and R holds the description for the call.
    NumericMatrix xm(call, x);
    out.picked_ = as_marker_rows(call, rows, xm.nrow(), "x");
    const bool raw = out.model_ != nullptr;
    out.parts_.push_back(
        std::make_unique<MatrixSource>(xm.data(), xm.nrow(), xm.ncol(), centre, raw));
    if (raw) out.parts_.push_back(std::make_unique<CovariateLayer>(*out.parts_.back(), out.model_));
    out.parts_.push_back(std::make_unique<RowSubset>(*out.parts_.back(), out.picked_));
    out.rows_ = out.parts_.back().get();
    return out;
  }
  const std::string path = native_path(call, native);
  if (kind == "bed" && !out.model_ && field_of(call, native, "individuals") == R_NilValue) {
    const std::int64_t n = as_count(call, field_of(call, native, "samples"), "samples");
    const std::int64_t p = as_count(call, field_of(call, native, "markers"), "markers");
    auto bed = std::make_shared<const BedFile>(path, n, p);
    out.picked_ = as_marker_rows(call, rows, p, path);
    std::vector<MarkerSummary> summaries = summarize_markers(*bed, out.picked_, threads, poll);
    out.parts_.push_back(
        std::make_unique<BedSource>(std::move(bed), out.picked_, std::move(summaries), centre));
    out.rows_ = out.parts_.back().get();
    return out;
  }
  std::unique_ptr<RowSource> raw = open_raw_source(call, native, rows);
  out.picked_.resize(static_cast<std::size_t>(raw->rows()));
  {
    NumericVector rv(call, rows);
    for (R_xlen_t i = 0; i < rv.size(); ++i) out.picked_[i] = static_cast<std::int64_t>(rv.data()[i]) - 1;
  }
  if (out.model_) {
    out.parts_.push_back(std::make_unique<CovariateLayer>(std::move(raw), out.model_));
  } else {
    out.parts_.push_back(std::make_unique<ImputedRows>(std::move(raw), centre));
  }
  out.rows_ = out.parts_.back().get();
  return out;
}

}  // namespace quorvex

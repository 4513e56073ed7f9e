// The elements are copied out of R once, under r_safe, so that the layer
// holds no R object and can be read from any thread.
#include "layer_args.h"

#include <cmath>
#include <stdexcept>

namespace quorvex {

// Turns R's list into a CovariateModel in three steps: the types are checked, the elements are
// copied inside r_safe, and the values are checked on the copies, where throwing involves no R
// call. Lengths and the order of keep are not compared here; the CovariateLayer constructor does
// that once it knows the reader's width.
std::shared_ptr<const CovariateModel> model_from_r(Call& call, SEXP model) {
  if (model == R_NilValue) return nullptr;
  if (TYPEOF(model) != VECSXP || Rf_xlength(model) != 4) {
    throw std::invalid_argument("model must be a list of keep, sqrt_weights, basis, portable");
  }
  auto out = std::make_shared<CovariateModel>();
  SEXP keep = VECTOR_ELT(model, 0);
  SEXP weights = VECTOR_ELT(model, 1);
  SEXP basis = VECTOR_ELT(model, 2);
  if (keep != R_NilValue && TYPEOF(keep) != INTSXP && TYPEOF(keep) != REALSXP) {
    throw std::invalid_argument("model keep must be whole numbers");
  }
  if (weights != R_NilValue && TYPEOF(weights) != REALSXP) {
    throw std::invalid_argument("model sqrt_weights must be doubles");
  }
  if (TYPEOF(basis) != REALSXP) throw std::invalid_argument("model basis must be a double matrix");
  out->portable = as_int(call, VECTOR_ELT(model, 3)) == 1;
  r_safe(call, [&]() {
    SEXP dim = Rf_getAttrib(basis, R_DimSymbol);
    // Without a two-dimensional dim attribute k keeps its default.
    if (TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2) out->k = INTEGER(dim)[1];
    out->basis.assign(REAL(basis), REAL(basis) + Rf_xlength(basis));
    if (weights != R_NilValue) {
      out->sqrt_weights.assign(REAL(weights), REAL(weights) + Rf_xlength(weights));
    }
    if (keep != R_NilValue) {
      const R_xlen_t n = Rf_xlength(keep);
      out->keep.resize(static_cast<std::size_t>(n));
      for (R_xlen_t i = 0; i < n; ++i) {
        const double v = TYPEOF(keep) == INTSXP
                             ? (INTEGER(keep)[i] == NA_INTEGER ? -1.0 : INTEGER(keep)[i])
                             : REAL(keep)[i];
        // From 1-based to 0-based: 3 becomes 2. Zero, negatives, fractions such as 2.5 and missing
        // values become -1, which the CovariateLayer constructor refuses because its indices must
        // rise from above -1.
        out->keep[i] = v >= 1 && v == std::floor(v) ? static_cast<std::int64_t>(v) - 1 : -1;
      }
    }
    return R_NilValue;
  });
  for (double w : out->sqrt_weights) {
    // Written as a negation so that NaN is refused too.
    if (!(w > 0 && std::isfinite(w))) throw std::invalid_argument("model weights must be positive");
  }
  for (double q : out->basis) {
    if (!std::isfinite(q)) throw std::invalid_argument("model basis must be finite");
  }
  return out;
}

}  // namespace quorvex

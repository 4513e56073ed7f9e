// The one place where the description of a source that R passes (the list
// as_source() makes: `kind` and that kind's own fields) becomes the rows
// every consumer reads: the reader of its kind, then the model layer over it
// (missing values at the row mean, rows without variation to exact zeros,
// centring; with a covariate model, weights and projection). The window
// kernel and tree, the simulations and the permutations all open their
// source here, so none of them knows which kind it was. Adding a format is a
// reader class and a case in open_raw_source() (source_native.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "frame.h"
#include "layer_covariates.h"
#include "parallel.h"
#include "row_source.h"

namespace quorvex {

class OpenSource {
 public:
  // The rows of the model, in the order of `rows`.
  const RowSource& rows() const { return *rows_; }
  // The source rows (0-based) that rows() gives, in order.
  const std::vector<std::int64_t>& picked() const { return picked_; }
  // The covariate model, or nullptr.
  const CovariateModel* model() const { return model_.get(); }
  // Whether the layer centres (always, under a covariate model).
  bool centered() const { return centered_; }

 private:
  friend OpenSource open_source(Call&, SEXP, SEXP, SEXP, SEXP, int, Poll&);
  std::vector<std::unique_ptr<RowSource>> parts_;
  const RowSource* rows_ = nullptr;
  std::vector<std::int64_t> picked_;
  std::shared_ptr<const CovariateModel> model_;
  bool centered_ = false;
};

// native: the description; rows: 1-based rows of it (integer or double);
// center: TRUE or FALSE; model: NULL or the covariate model of layer_args.h.
OpenSource open_source(Call& call, SEXP native, SEXP rows, SEXP center, SEXP model,
                       int threads, Poll& poll);

}  // namespace quorvex

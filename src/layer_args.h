// The model as R describes it to the entries: NULL for none, or
// list(keep, sqrt_weights, basis, portable) with keep the 1-based kept
// observations (NULL for all), sqrt_weights NULL or one value per kept
// observation, basis the orthonormal N x k matrix Q of W^1/2 C and portable
// TRUE to force the portable build. Every entry that reads rows through the
// model converts it here, so all of them refuse the same things alike.
#pragma once

#include <memory>

#include "frame.h"
#include "layer_covariates.h"

namespace quorvex {

// NULL gives an empty pointer.
std::shared_ptr<const CovariateModel> model_from_r(Call& call, SEXP model);

}  // namespace quorvex

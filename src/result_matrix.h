// The rows of a source handed to R as one double matrix, markers x
// individuals, for the small uses that want the values themselves.
#pragma once

#include <string>

#include "frame.h"
#include "row_source.h"

namespace quorvex {

// R keeps the matrix by column while a source gives rows, so rows are decoded
// a block at a time and written column by column. `nan_as_na` turns the
// library's NaN (missing) into R's NA; `path` names the source in the error
// for a matrix too large for R.
SEXP rows_matrix(Call& call, const RowSource& source, const std::string& path, bool nan_as_na);

}  // namespace quorvex

// One copy of the row-to-column transposition every matrix-returning entry
// needs, so the size checks and the block size cannot drift between them.
#include "result_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quorvex {

// Turns a row source into one R double matrix. The shape is checked and the matrix allocated
// first; rows are then decoded 32 at a time into a row-major buffer and spread over R's
// column-major storage.
SEXP rows_matrix(Call& call, const RowSource& source, const std::string& path, bool nan_as_na) {
  const std::int64_t p = source.rows();
  const std::int64_t n = source.cols();
  // Dividing the limit by p avoids overflowing p * n, and p > 0 guards the division.
  if (p > INT32_MAX || n > INT32_MAX || (p > 0 && n > R_XLEN_T_MAX / p)) {
    throw std::invalid_argument("too many genotypes of '" + path + "' for one R matrix");
  }
  Hold out;
  out.adopt(call, [&]() { return Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(n)); });
  double* dst = nullptr;
  r_safe(call, [&]() {
    dst = REAL(out.get());
    return R_NilValue;
  });
  const std::int64_t block = 32;
  std::vector<double> rowbuf(static_cast<std::size_t>(block * n));
  for (std::int64_t begin = 0; begin < p; begin += block) {
    const std::int64_t end = std::min(p, begin + block);
    source.read(begin, end, rowbuf.data(), n);
    for (std::int64_t j = 0; j < n; ++j) {
      double* col = dst + p * j;
      for (std::int64_t r = begin; r < end; ++r) {
        // With p = 100, row 33 is row 1 of the block from 32, so its column 2 moves from rowbuf[n
        // + 2] to dst[233].
        const double v = rowbuf[(r - begin) * n + j];
        col[r] = nan_as_na && std::isnan(v) ? NA_REAL : v;
      }
    }
  }
  return out.get();
}

}  // namespace quorvex

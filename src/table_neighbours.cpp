// Tables that arrive from R (built there by a test, a benchmark or an older
// caller) are turned into the one row-major type here, so that the sums never
// see a second layout.
#include "table_neighbours.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quorvex {

void check_order(int order) {
  if (order >= 1 && order <= max_order) return;
  std::string orders = "1";
  for (int k = 2; k <= max_order; ++k) {
    orders += (k == max_order ? " or " : ", ") + std::to_string(k);
  }
  throw std::invalid_argument("order must be " + orders);
}

NeighbourTable table_from_columns(int order, const double* q, const double* r,
                                  std::ptrdiff_t rows) {
  check_order(order);
  const int cols = pair_columns(order);
  NeighbourTable t;
  t.order = order;
  t.nb.assign(static_cast<std::size_t>(rows * order), -1);
  t.r.resize(static_cast<std::size_t>(rows * cols));
  for (std::ptrdiff_t i = 0; i < rows; ++i) {
    if (!(q[i] >= 0 && q[i] <= order && q[i] == std::floor(q[i]))) {
      throw std::invalid_argument("q must hold whole numbers from 0 to order");
    }
    for (int k = 0; k < static_cast<int>(q[i]); ++k) t.nb[i * order + k] = 0;
    for (int c = 0; c < cols; ++c) t.r[i * cols + c] = r[i + rows * c];
  }
  return t;
}

}  // namespace quorvex

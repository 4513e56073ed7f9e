// The model of the score statistics: rows of a reader seen as the rows whose
// correlations the statistics of y ~ covariates + marker have. No R in here.
//
// For covariates C (intercept included) and weights W, the statistics'
// correlation is r_ij = g_i'Pg_j / sqrt(g_i'Pg_i g_j'Pg_j) with
// P = W - WC(C'WC)^-1 C'W = W^1/2 (I - QQ') W^1/2, Q an orthonormal basis of
// the columns of W^1/2 C. So a row g becomes (I - QQ') W^1/2 g, and every
// consumer (window kernel, simulations, permutations) reads those rows and
// needs nothing else. Q is N x k and computed once by the caller; a row costs
// its k projections, 2 N k multiply-adds, and nothing is held beyond Q and a
// few rows.
//
// The bits promised, per row, for every thread count and block of rows: the
// row's observed values (the kept observations only) are summed in 8 fixed
// lanes (element m in lane m mod 8, the lanes added in the order below) and
// divided once by their count (for hard calls an exact integer sum, so the
// mean has the bits the .bed path gives); a missing value takes the mean;
// the row is centred by one subtraction and multiplied by sqrt(w), giving v; every projection d_c = q_c . v is taken from that v
// (fused multiply-adds in 8 fixed lanes, element m in lane m mod 8, lanes
// added as ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7))), and then each
// element becomes v_m = fma(-d_{k-1}, q_{k-1,m}, ... fma(-d_0, q_{0,m}, v_m)).
// With Q orthonormal to rounding, taking every d_c from the same v (rather
// than from v with the earlier projections removed) loses nothing. The AVX2
// and the portable build perform exactly these operations.
//
// A row whose observed values are all equal (smallest equals largest), or
// whose residual keeps less
// than kResidualFloor of its norm (a marker the covariates explain), reads as
// exact zeros: the kernel and the simulations leave such a row out as one
// without variation, instead of correlating rounding errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "row_source.h"

namespace quorvex {

struct CovariateModel {
  // Observations of the reader that are kept, 0-based and increasing; empty
  // for all of them.
  std::vector<std::int64_t> keep;
  // sqrt(w) per kept observation; empty for equal weights.
  std::vector<double> sqrt_weights;
  // Q, column-major: cols() rows, k >= 1 columns (the intercept is always
  // among the covariates), orthonormal, spanning W^1/2 C.
  std::vector<double> basis;
  std::ptrdiff_t k = 0;
  // The portable build of the projections, for tests that compare builds.
  bool portable = false;

  std::ptrdiff_t cols() const {
    return k > 0 ? static_cast<std::ptrdiff_t>(basis.size()) / k : 0;
  }
};

// Residual norms below this fraction of the centred, weighted row's norm are
// taken for a row the covariates explain completely.
constexpr double kResidualFloor = 1e-9;

class CovariateLayer final : public RowSource {
 public:
  // reader gives raw rows (missing as NaN) over all its observations; the
  // model's keep, weights and basis must agree in size. Throws otherwise.
  CovariateLayer(const RowSource& reader, std::shared_ptr<const CovariateModel> model);
  // The same over a reader the layer owns.
  CovariateLayer(std::unique_ptr<RowSource> reader, std::shared_ptr<const CovariateModel> model);
  std::ptrdiff_t rows() const override { return reader_.rows(); }
  std::ptrdiff_t cols() const override { return n_; }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override;
  void read_scaled(std::ptrdiff_t begin, std::ptrdiff_t end, double* out, std::ptrdiff_t stride,
                   unsigned char* zero) const override;

 private:
  // big, when not null, receives each row's largest magnitude.
  void read_rows(std::ptrdiff_t begin, std::ptrdiff_t end, double* out, std::ptrdiff_t stride,
                 double* big) const;
  // The row in place; returns its largest magnitude (0 for a row read as zeros).
  double transform(double* v) const;
  std::unique_ptr<RowSource> owned_;
  const RowSource& reader_;
  std::shared_ptr<const CovariateModel> model_;
  std::ptrdiff_t n_;
  bool avx2_;
};

// |(I - QQ') v| for a vector v of the model's observations, in the layer's
// arithmetic: the norm of the residual of v on the covariates. The
// permutations use it to scale each permuted residual vector.
double residual_norm(const CovariateModel& model, const double* v, double* work);

}  // namespace quorvex

// Row mean squares and the absolute uncentred correlation matrix.
//
// Each term of A(i, j) costs two divisions that must stay divisions (by n,
// then by r_j * r_i), so the fast kernel cannot do less arithmetic than the
// straightforward loops; it wins by doing nothing else. The product r_j * r_i
// is formed once per (i, j) instead of once per term; only one triangle is
// summed, since A(j, i) is built from the same products in the same order as
// A(i, j); and the loops run i outside, then a block of columns j, then m,
// then j inside: for a fixed row i and observation m the innermost loop walks
// down column m of x, which is contiguous in R's layout, and adds one term to
// each of the block's accumulators. Every A(i, j) therefore still receives
// its terms one by one in increasing m, and lanes of a vector never mix two
// terms of one sum, which is what keeps the bits identical to the
// straightforward order. The block keeps accumulators, divisors and the
// column slice in the first-level cache.
//
// The inner loop uses the compiler's generic vectors, built twice: once for
// AVX2 (four doubles per operation) and once for the baseline instruction
// set, chosen at run time. Both round every lane exactly as a scalar
// operation would; no fused multiply-add exists in either (contraction is
// off and the operations are written one by one).
#include "fixed_cormat.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEX_VECTORS 1
#endif
#if defined(QUORVEX_VECTORS) && defined(__x86_64__)
#define QUORVEX_AVX2_BUILD 1
#endif

namespace quorvex {

void row_mean_squares(const double* x, std::ptrdiff_t p, std::ptrdiff_t N, double n,
                      double* ss) {
  // R stores x column by column, so the loop runs over the columns outside
  // and the rows inside: each ss[i] still receives its terms in increasing m.
  for (std::ptrdiff_t m = 0; m < N; ++m) {
    const double* col = x + p * m;
    for (std::ptrdiff_t i = 0; i < p; ++i) {
      double t = col[i] * col[i];
      t = t / n;
      ss[i] = ss[i] + t;
    }
  }
}

namespace {

constexpr std::int64_t kBlock = 512;

struct Job {
  const double* x;
  std::int64_t p;
  std::int64_t N;
  double n;
  const double* roots;
};

#ifdef QUORVEX_VECTORS
// Four doubles; the aligned(8) variant reads and writes unaligned memory.
typedef double v4d __attribute__((vector_size(32)));
typedef double v4d_u __attribute__((vector_size(32), aligned(8), may_alias));
#endif

// A(i, j) for j in [j0, p), written to out[j - j0]. Inlined into each
// instruction-set build below, which compiles it for its own target.
__attribute__((always_inline)) inline void row_body(const Job& job, std::int64_t i,
                                                    std::int64_t j0, double* out) {
  const double* x = job.x;
  const std::int64_t p = job.p;
  const double n = job.n;
  const double ri = job.roots[i];
  double acc[kBlock];
  double div[kBlock];
  for (std::int64_t jb = j0; jb < p; jb += kBlock) {
    const std::int64_t len = std::min<std::int64_t>(kBlock, p - jb);
    for (std::int64_t j = 0; j < len; ++j) {
      acc[j] = 0.0;
      div[j] = job.roots[jb + j] * ri;
    }
    for (std::int64_t m = 0; m < job.N; ++m) {
      const double* col = x + p * m + jb;
      const double u = x[i + p * m];
      std::int64_t j = 0;
#ifdef QUORVEX_VECTORS
      const v4d uv = {u, u, u, u};
      const v4d nv = {n, n, n, n};
      for (; j + 4 <= len; j += 4) {
        v4d t = uv * *reinterpret_cast<const v4d_u*>(col + j);
        t = t / nv;
        t = t / *reinterpret_cast<const v4d_u*>(div + j);
        *reinterpret_cast<v4d_u*>(acc + j) = t + *reinterpret_cast<const v4d_u*>(acc + j);
      }
#endif
      for (; j < len; ++j) {
        double t = u * col[j];
        t = t / n;
        t = t / div[j];
        acc[j] = t + acc[j];
      }
    }
    double* dst = out + (jb - j0);
    for (std::int64_t j = 0; j < len; ++j) dst[j] = std::fabs(acc[j]);
  }
}

void row_portable(const Job& job, std::int64_t i, std::int64_t j0, double* out) {
  row_body(job, i, j0, out);
}

#ifdef QUORVEX_AVX2_BUILD
__attribute__((target("avx2"))) void row_avx2(const Job& job, std::int64_t i,
                                              std::int64_t j0, double* out) {
  row_body(job, i, j0, out);
}
#endif

using RowFn = void (*)(const Job&, std::int64_t, std::int64_t, double*);

RowFn pick(Isa isa) {
#ifdef QUORVEX_AVX2_BUILD
  if (isa != Isa::portable && kernel_has_avx2()) return row_avx2;
#endif
  (void)isa;
  return row_portable;
}

// Copies the upper triangle into the lower one in tiles, so that the strided
// side of the copy stays within a few cache lines per tile row.
void mirror_rows(double* A, std::int64_t p, std::int64_t begin, std::int64_t end) {
  constexpr std::int64_t kTile = 64;
  for (std::int64_t i0 = 0; i0 < end; i0 += kTile) {
    const std::int64_t i1 = std::min(i0 + kTile, end);
    for (std::int64_t j = begin; j < end; ++j) {
      const std::int64_t stop = std::min(i1, j);
      for (std::int64_t i = i0; i < stop; ++i) A[j * p + i] = A[i * p + j];
    }
  }
}

}  // namespace

bool kernel_has_avx2() {
#ifdef QUORVEX_AVX2_BUILD
  return cpu_has_avx2();
#else
  return false;
#endif
}

void abs_correlation(const double* x, std::int64_t p, std::int64_t N, double n,
                     const double* ss, double* A, Storage storage, int threads,
                     Poll& poll, Isa isa) {
  if (p <= 0) return;
  std::vector<double> roots(static_cast<std::size_t>(p));
  for (std::int64_t i = 0; i < p; ++i) roots[i] = std::sqrt(ss[i]);
  const Job job{x, p, N, n, roots.data()};
  const RowFn row = pick(isa);
  // About a few million terms per chunk: small enough to poll often and to
  // balance the triangle's uneven rows, large enough to keep the counter cold.
  const std::int64_t per_row =
      std::max<std::int64_t>(p * std::max<std::int64_t>(N, 1), 1);
  const std::int64_t grain = std::max<std::int64_t>(1, 4000000 / per_row);
  const bool full = storage == Storage::full;
  parallel_for(p, threads, grain, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      if (full) {
        row(job, i, i, A + i * p + i);
      } else if (i + 1 < p) {
        row(job, i, i + 1, A + packed_offset(p, i));
      }
    }
  });
  if (full) {
    const std::int64_t rows = std::max<std::int64_t>(1, 1000000 / p);
    parallel_for(p, threads, rows, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      mirror_rows(A, p, begin, end);
    });
  }
}

}  // namespace quorvex

// Row mean squares and the absolute uncentred correlation matrix of the rows
// of a column-major matrix. Plain doubles only: no R in here.
//
// Every element is fixed to the last bit: A(i, j) = |sum over m, in
// increasing m, of ((x(i,m) * x(j,m)) / n) / (r_j * r_i)| with r_i the root
// of the row mean square of row i. The kernel gives the bits of the
// straightforward loops (fixed_straightforward.h); it differs only in loop order
// and in what is computed once instead of per term.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parallel.h"

namespace quorvex {

// ss[i] = sum over m, in increasing m, of (x(i,m) * x(i,m)) / n, each term
// divided by n on its own. x is p x N, column-major; ss has p elements and
// must arrive zero-filled.
void row_mean_squares(const double* x, std::ptrdiff_t p, std::ptrdiff_t N, double n,
                      double* ss);

// Where the fast kernel puts the matrix. full: p * p doubles, A[i * p + j].
// packed: the strict upper triangle row by row, p * (p - 1) / 2 doubles,
// element (i, j), i < j, at packed_offset(p, i) + (j - i - 1).
enum class Storage { full, packed };

// Which instruction set a fast kernel uses. best picks the widest the CPU
// has; avx2 stops short of AVX-512; portable forces the baseline build, so
// that tests can compare them all.
enum class Isa { best, portable, avx2 };

inline std::int64_t packed_offset(std::int64_t p, std::int64_t i) {
  return i * (p - 1) - i * (i - 1) / 2;
}

inline std::int64_t packed_size(std::int64_t p) { return p < 2 ? 0 : p * (p - 1) / 2; }

// True when the AVX2 build of the kernel exists and this CPU can run it.
bool kernel_has_avx2();

// The fast kernel: one triangle, mirrored for full storage. A need not be
// zero-filled. Runs on up to `threads` threads, polling `poll` from the
// calling thread; the result does not depend on the thread count.
void abs_correlation(const double* x, std::int64_t p, std::int64_t N, double n,
                     const double* ss, double* A, Storage storage, int threads,
                     Poll& poll, Isa isa = Isa::best);

}  // namespace quorvex

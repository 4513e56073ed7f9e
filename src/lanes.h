// The eight partial sums a dot product keeps, and the one order in which they
// are added: the covariate layer and the window kernel must reduce their
// lanes alike, or the same row would give different bits through each.
#ifndef QUORVEX_LANES_H
#define QUORVEX_LANES_H

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVEX_FMA_BUILD 1
#endif

namespace quorvex {

constexpr std::ptrdiff_t kLanes = 8;

inline double reduce_lanes(const double* l) {
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

}  // namespace quorvex

#endif

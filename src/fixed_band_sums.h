// Sums of band-exit probabilities over the links of a chain, one sum per
// threshold. Plain doubles only: no R in here.
#pragma once

#include <cstddef>

#include "parallel.h"

namespace quorvex {

// out[i] = (((+0.0 + probfun(crit[i], cor[0])) + probfun(crit[i], cor[1]))
// + ...) + probfun(crit[i], cor[ncor - 1]), bit for bit, for every input
// (NaN, infinities and the removed marker -10.0 included) and every thread
// count. The thresholds are split over up to `threads` threads; poll is
// asked on the calling thread whether to go on.
void band_exit_sums(const double* crit, std::ptrdiff_t ncrit, const double* cor,
                    std::ptrdiff_t ncor, double* out, int threads, Poll& poll);

// The same sums by the straightforward loop over probfun, single-threaded:
// the reference the fast path is measured and tested against.
void band_exit_sums_plain(const double* crit, std::ptrdiff_t ncrit, const double* cor,
                          std::ptrdiff_t ncor, double* out);

}  // namespace quorvex

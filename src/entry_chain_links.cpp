// quorvex_chain_links(x, n, threads, progress): the chain over all p rows of
// x, as list(from, to, cor) with 1-based rows, link by link in the order the
// links were chosen. For the user-level functions, which validate x first
// (at least two rows, finite, no row of zeros).
//
// The chain over all rows reads only one triangle of the matrix, so the
// matrix is kept packed (p (p - 1) / 2 doubles: 1.6 GB at p = 20,000) and
// never zero-filled, since the kernel writes every element. The link
// correlations are the bits that file5d5320db(x, n, p, crit) sums: the same
// kernel and the same chain, only over the other storage. Sizes and positions
// are 64-bit, so p above 46,340 works as far as memory allows.
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// madvise and MADV_HUGEPAGE: without this header the huge-page advice in
// big_buffer() is compiled out without a word.
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "fixed_chain.h"
#include "fixed_cormat.h"
#include "frame.h"
#include "poll_r.h"
#include "result_list.h"

namespace {

// Frees what big_buffer gave, with the alignment it asked for.
struct Free {
  std::align_val_t align;
  void operator()(double* d) const { ::operator delete(d, align); }
};
using Buffer = std::unique_ptr<double, Free>;

// Room for `count` doubles, not initialised, or null. Large buffers are
// aligned to and asked for in huge pages where the system offers them: the
// kernel's threads touch every page once, and with small pages the faults
// alone cost a good part of the time at p = 20,000. Aligned operator new
// rather than std::aligned_alloc, which MinGW's C library lacks.
Buffer big_buffer(std::int64_t count) {
  constexpr std::size_t kHuge = std::size_t(1) << 21;
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
  if (bytes < kHuge) {
    const std::align_val_t align{alignof(double)};
    void* p = ::operator new(bytes > 0 ? bytes : 1, align, std::nothrow);
    return Buffer(static_cast<double*>(p), Free{align});
  }
  const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  const std::align_val_t align{kHuge};
  void* p = ::operator new(rounded, align, std::nothrow);
#ifdef MADV_HUGEPAGE
  if (p) madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return Buffer(static_cast<double*>(p), Free{align});
}

}  // namespace

extern "C" SEXP quorvex_chain_links(SEXP x, SEXP n, SEXP threads, SEXP progress) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericMatrix xm(call, x);
    const int divisor = quorvex::as_int(call, n);
    const int nthreads = quorvex::as_int(call, threads);
    const int show = quorvex::as_int(call, progress);
    const std::int64_t p = xm.nrow();
    const std::int64_t N = xm.ncol();
    if (p < 2) throw std::invalid_argument("x must have at least two rows");
    if (nthreads < 1) throw std::invalid_argument("threads must be at least 1");

    std::vector<double> ss(static_cast<std::size_t>(p), 0.0);
    quorvex::row_mean_squares(xm.data(), p, N, static_cast<double>(divisor), ss.data());
    const std::int64_t size = quorvex::packed_size(p);
    Buffer A = big_buffer(size);
    if (!A) {
      throw std::runtime_error(
          "cannot allocate " + std::to_string(static_cast<double>(size) * 8 / 1e9) +
          " GB for the correlations of " + std::to_string(p) + " rows");
    }

    quorvex::RPoll poll(show == 1);
    // The chain costs a few passes over the triangle, the kernel N of them.
    const double share = static_cast<double>(N) / static_cast<double>(N + 4);
    quorvex::SpanPoll kernel_poll(poll, 0.0, share);
    quorvex::SpanPoll chain_poll(poll, share, 1.0);
    quorvex::abs_correlation(xm.data(), p, N, static_cast<double>(divisor), ss.data(),
                             A.get(), quorvex::Storage::packed, nthreads, kernel_poll);
    std::vector<double> cor(static_cast<std::size_t>(p - 1));
    std::vector<std::int32_t> from(cor.size()), to(cor.size());
    quorvex::chain_fast(A.get(), p, quorvex::Storage::packed,
                        quorvex::ChainOut{cor.data(), p - 1, from.data(), to.data()},
                        nthreads, chain_poll);
    A.reset();
    poll.finish();

    const R_xlen_t links = static_cast<R_xlen_t>(p - 1);
    return quorvex::result_list(call, {{"from", links, nullptr, from.data(), 1},
                                       {"to", links, nullptr, to.data(), 1},
                                       {"cor", links, cor.data(), nullptr, 0}});
  });
}

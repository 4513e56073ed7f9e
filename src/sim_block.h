// What the Gaussian simulations and the importance draws share: rows scaled
// to unit norm and packed six at a time, observation by observation, and the
// 6 x 8 tile of their products with eight columns of draws. No R in here.
//
// A tile accumulates each of its 48 products over the observations in
// increasing order, one multiply-add per term (fused with FMA, separate on
// the portable build), so a product has the same bits whichever panel, tile
// or slice of observations it was computed in: callers may cut the work any
// way they like.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "parallel.h"
#include "row_source.h"

namespace quorvex {

constexpr int kPanelRows = 6;
constexpr int kPanelSims = 8;
constexpr int kTile = kPanelRows * kPanelSims;

template <class T>
struct AlignedFree {
  void operator()(T* p) const { ::operator delete[](p, std::align_val_t(64)); }
};

template <class T>
std::unique_ptr<T[], AlignedFree<T>> aligned_array(std::size_t n) {
  return std::unique_ptr<T[], AlignedFree<T>>(static_cast<T*>(
      ::operator new[](std::max<std::size_t>(n, 1) * sizeof(T), std::align_val_t(64))));
}

// One 6 x 8 tile over `len` observations: z = (init ? 0 : z) + sum x y, x a
// panel of rows (6 values per observation), y a panel of draws (8 values per
// observation).
using MicroFn = void (*)(const double* x, const double* y, std::ptrdiff_t len, double* z,
                         bool init);

// The AVX2/FMA tile where it runs (and not portable), else the portable one.
MicroFn sim_micro(bool portable);

// Rows [begin, end) of a source, each scaled to unit norm (centred first
// when asked) and packed into panels of 6; a row with nothing left after
// that is all zeros and marked unused. A block loaded again keeps its
// memory when the new rows fit: hundreds of stretches of 10^8 bytes each,
// allocated afresh, cost more in page faults than the products over them.
struct SimBlock {
  std::int64_t begin = 0;
  std::int64_t panels = 0;
  std::unique_ptr<double[], AlignedFree<double>> x;  // panels * N * 6
  std::size_t capacity = 0;                          // doubles x holds
  std::vector<unsigned char> used;                   // panels * 6
  std::int64_t dropped = 0;

  // Value m of block row r (0-based from begin).
  double at(std::int64_t r, std::ptrdiff_t N, std::ptrdiff_t m) const {
    return x[static_cast<std::size_t>((r / kPanelRows) * N * kPanelRows + m * kPanelRows +
                                      r % kPanelRows)];
  }
};

// lanes: rows not centred here are scaled by unit_scale_lanes(), which the
// simulations of fwer_mc() do not use, so that their bits stay.
void load_sim_block(const RowSource& rows, std::int64_t begin, std::int64_t end, bool center,
                    int threads, Poll& poll, SimBlock& block, bool lanes = false);

}  // namespace quorvex

// Rows of a variables-by-observations source, handed to the window kernel and
// the simulations a block at a time, so that no source has to be held whole
// as doubles. A matrix, a PLINK .bed file or anything else that can produce
// rows implements this. No R in here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex {

// Hard calls as bit planes, for the window kernel that counts their
// correlations instead of multiplying them. A row's planes are four runs of
// plane_words(cols) 64-bit words, one after the other: het (g == 1), hom
// (g == 2), carrier (g >= 1) and missing, column m at bit m % 64 of word
// m / 64, every bit past the last column zero.
enum PlaneIndex : int { kHetPlane = 0, kHomPlane = 1, kCarrierPlane = 2, kMissingPlane = 3 };

// Words of one plane for `cols` columns: whole AVX-512 registers of them.
inline std::ptrdiff_t plane_words(std::ptrdiff_t cols) { return (cols + 511) / 512 * 8; }

// Sets the planes of one row of raw values, each 0, 1, 2 or NaN (missing);
// throws, naming row (0-based) and column, on any other value.
void planes_from_values(const double* v, std::ptrdiff_t cols, std::uint64_t* planes,
                        std::ptrdiff_t row);

// The power-of-two exponent e that brings the largest magnitude `big` (> 0)
// into [0.5, 1) when a row is multiplied by 2^-e.
int scale_exponent(double big);

// Multiplies v[0..n) by 2^-e in at most two exact steps, since 2^-e itself
// may not be a double when e is beyond the exponent range.
void scale_by_exponent(double* v, std::ptrdiff_t n, int e);

class RowSource {
 public:
  virtual ~RowSource() = default;
  // Number of variables (rows) and of observations (columns).
  virtual std::ptrdiff_t rows() const = 0;
  virtual std::ptrdiff_t cols() const = 0;
  // Writes rows [begin, end) into out, row r starting at out + (r - begin) *
  // stride with its cols() values contiguous. A genotype source gives each
  // missing value as the row's mean of the observed ones, and centred rows
  // when it was opened for centring. Safe to call from several threads at
  // once for disjoint or overlapping ranges; throws on a read failure.
  virtual void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                    std::ptrdiff_t stride) const = 0;
  // The rows read() gives, each multiplied by 2^-scale_exponent(largest
  // magnitude), and zero[r - begin] = 1 for a row with no value other than
  // zero (left as read). Throws, naming the row, on a value that is not
  // finite. A source that knows its rows' magnitudes before decoding them
  // scales while it decodes; the values are the same bits either way.
  virtual void read_scaled(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                           std::ptrdiff_t stride, unsigned char* zero) const;
  // Whether read_planes() serves these rows: each row is no more than its
  // hard calls (0, 1, 2 or missing) with a missing call at the row's mean
  // of the observed calls and, the rows being centred, that mean subtracted.
  virtual bool offers_planes() const { return false; }
  // The planes of rows [begin, end), row r at out + (r - begin) * 4 *
  // plane_words(cols()). Only where offers_planes(); throws on a read
  // failure, like read().
  virtual void read_planes(std::ptrdiff_t begin, std::ptrdiff_t end, std::uint64_t* out) const;
  // For a raw reader (values as the file holds them, NaN for missing):
  // whether every value it gives is 0, 1, 2 or NaN because the format can
  // hold nothing else in these rows.
  virtual bool hard_calls() const { return false; }
  // For a raw reader of hard calls: writes the planes of rows [begin, end)
  // (laid out as read_planes() lays them) straight from what the file
  // holds and returns true, or returns false, writing nothing, when it
  // cannot (then the caller packs the values read()).
  virtual bool read_call_planes(std::ptrdiff_t begin, std::ptrdiff_t end,
                                std::uint64_t* out) const {
    (void)begin, (void)end, (void)out;
    return false;
  }
};

}  // namespace quorvex

// PLINK 2 .pgen genotypes, as pgenlibr (the format's own reader) decodes
// them, kept in a file of raw rows that the native code streams. pgenlibr
// runs only in R, on R's thread, while the window kernel and the
// simulations read rows from several threads at once; so the .pgen is
// decoded once, a block of variants at a time, into this file, and every
// later read is native. A variant whose values are all hard calls (0, 1, 2
// or missing) is stored as the 2-bit codes of a .bed marker; a variant with
// dosages as 16-bit integers in PLINK 2's own unit of 1/16384 (65535 for
// missing), which holds every dosage a .pgen can store exactly. No R in here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "row_source.h"
#include "source_file.h"
#include "source_subset.h"

namespace quorvex {

// Appends the k variants of x (samples x variants, column-major, as
// pgenlibr returns them; NaN for missing) to the file at path, and records
// each one's kind (0 hard calls, 1 dosages) and length in bytes. A value
// that is not a multiple of 1/16384 in [0, 2] is refused.
void append_pgen_rows(const std::string& path, const double* x, std::int64_t samples,
                      std::int64_t variants, std::vector<int>& kinds,
                      std::vector<std::int64_t>& bytes);

class PgenRows final : public RowSource {
 public:
  // Row k is stored at offsets[k] with kind kinds[k]; columns are the
  // samples `individuals` (0-based), all of them when empty; calls when
  // the whole fileset holds hard calls only, so that every choice of its
  // rows is read alike.
  PgenRows(std::shared_ptr<const InputFile> file, std::int64_t samples,
           std::vector<std::int64_t> offsets, std::vector<int> kinds,
           std::vector<std::int64_t> individuals, bool calls);
  std::ptrdiff_t rows() const override { return static_cast<std::ptrdiff_t>(offsets_.size()); }
  std::ptrdiff_t cols() const override { return subset_.size(); }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override;
  bool hard_calls() const override { return calls_; }
  // Rows of 2-bit codes, every sample: decoded as a .bed's.
  bool read_call_planes(std::ptrdiff_t begin, std::ptrdiff_t end,
                        std::uint64_t* out) const override;

 private:
  std::shared_ptr<const InputFile> file_;
  std::int64_t samples_;
  std::vector<std::int64_t> offsets_;
  std::vector<int> kinds_;
  SampleSubset subset_;
  bool calls_;
};

// Decompresses a zstd file (a .pvar.zst) into another, whole.
void unzstd_file(const std::string& from, const std::string& to);

}  // namespace quorvex

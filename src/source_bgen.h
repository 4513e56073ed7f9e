// BGEN files (layout 1 of v1.1, layout 2 of v1.2 and v1.3), read without an
// index: the variants are found by one walk over their headers, which records
// where each one's genotype block starts, and a block of rows is then read
// and decompressed variant by variant on the reading thread. No R in here.
//
// The value of a genotype is its expected count of the variant's first
// allele, from the stored probabilities: unphased, 2 P(11) + P(12); phased,
// P(first haplotype carries allele 1) + P(second does). A probability stored
// in B bits as the integer v means v / (2^B - 1) (layout 1: v / 32768), so
// the count is one division of an exact integer sum, and a hard call stored
// at any depth reads as exactly 0, 1 or 2. A sample flagged missing (layout
// 2) or with all probabilities zero (layout 1) reads as NaN.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "row_source.h"
#include "source_file.h"
#include "source_subset.h"

namespace quorvex {

enum class BgenCompression { none = 0, zlib = 1, zstd = 2 };

struct BgenHeader {
  std::int64_t first_variant = 0;  // byte offset of the first variant block
  std::uint32_t variants = 0;
  std::uint32_t samples = 0;
  int layout = 0;                  // 1 or 2
  BgenCompression compression = BgenCompression::none;
  bool sample_ids = false;
};

// What the walk over the variants records for each one.
struct BgenVariant {
  std::string id;
  std::string rsid;
  std::string chromosome;
  std::uint32_t position = 0;
  std::vector<std::string> alleles;
  std::int64_t offset = 0;  // genotype block: its first byte
  std::int64_t bytes = 0;   // and its length
};

// Opens and checks the header; fails naming the file.
BgenHeader read_bgen_header(const InputFile& file);

// The sample identifiers stored in the file; empty when it has none.
std::vector<std::string> read_bgen_samples(const InputFile& file, const BgenHeader& header);

// Every variant in file order. A file that ends inside a variant, or whose
// variants do not fill it exactly, fails naming the file and the variant.
std::vector<BgenVariant> scan_bgen_variants(const InputFile& file, const BgenHeader& header);

// Whether this build can decompress the file's blocks.
bool bgen_compression_available(BgenCompression compression);

// Rows are the variants whose genotype blocks start at offsets[k] and span
// bytes[k]; columns are the samples `individuals` (0-based in the file, in
// that order), or all of them when it is empty. Only biallelic variants can
// be read; another count of alleles, or a ploidy other than 2, fails naming
// the file and the row.
class BgenSource final : public RowSource {
 public:
  BgenSource(std::shared_ptr<const InputFile> file, BgenHeader header,
             std::vector<std::int64_t> offsets, std::vector<std::int64_t> bytes,
             std::vector<std::int64_t> individuals);

  std::ptrdiff_t rows() const override { return static_cast<std::ptrdiff_t>(offsets_.size()); }
  std::ptrdiff_t cols() const override { return subset_.size(); }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override;

 private:
  void decode(std::ptrdiff_t row, const std::uint8_t* block, double* values) const;
  std::shared_ptr<const InputFile> file_;
  BgenHeader header_;
  std::vector<std::int64_t> offsets_;
  std::vector<std::int64_t> bytes_;
  SampleSubset subset_;
};

}  // namespace quorvex

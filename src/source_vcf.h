// VCF and BCF files through htslib, read without an index: one pass over the
// records finds each one's position in the file (a BGZF virtual offset, or a
// plain one for an uncompressed file), and a block of rows is then read by
// seeking to its records on a handle of the reading thread's own. No R in
// here.
//
// A row is one ALT allele of one record: a biallelic record is one row, a
// multi-allelic one either one row per ALT allele (split) or none (skipped).
// The value is the count of that ALT allele: from GT, the number of its
// copies among the sample's called alleles (a genotype with any allele
// missing is missing); from DS, the stored dosage of that allele; from GP,
// the sum over genotypes of the copies times the probability; from HDS, the
// sum of the haplotypes' dosages. A missing or absent value reads as NaN.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "row_source.h"
#include "source_subset.h"

namespace quorvex {

enum class VcfField { GT = 0, DS = 1, GP = 2, HDS = 3 };

// Whether this build was made with htslib.
bool vcf_available();
// What to install when it was not.
extern const char* const kNoHtslib;

struct VcfIndex {
  std::vector<std::string> samples;
  std::vector<std::string> chromosome, id, alt, ref;
  std::vector<double> position;
  std::vector<std::int64_t> offset;   // the record's position in the file
  std::vector<std::int32_t> allele;   // which ALT allele (1-based) the row counts
  std::int64_t records = 0;
  std::int64_t multiallelic = 0;      // records with more than one ALT allele
};

// One pass over the file; fails naming the file when it cannot be read, is
// gzip- rather than BGZF-compressed, or has no FORMAT field `field`.
VcfIndex index_vcf(const std::string& path, VcfField field, bool split);

class VcfSource final : public RowSource {
 public:
  // Rows k read the record at offsets[k], counting ALT allele alleles[k];
  // columns are the samples `individuals` (0-based, in that order), all of
  // them when empty.
  VcfSource(std::string path, VcfField field, std::vector<std::int64_t> offsets,
            std::vector<std::int32_t> alleles, std::vector<std::int64_t> individuals);
  ~VcfSource() override;

  std::ptrdiff_t rows() const override { return static_cast<std::ptrdiff_t>(offsets_.size()); }
  std::ptrdiff_t cols() const override { return subset_.size(); }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override;

  struct Handle;

 private:
  std::unique_ptr<Handle> take() const;
  void give(std::unique_ptr<Handle> h) const;
  // Opens the first handle, keeps it idle, and returns the file's samples.
  std::int64_t open_first();
  std::string path_;
  VcfField field_;
  std::vector<std::int64_t> offsets_;
  std::vector<std::int32_t> alleles_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;
  SampleSubset subset_;
};

}  // namespace quorvex

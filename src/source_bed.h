// Genotypes of a PLINK 1 binary fileset (.bed), read a block of markers at a
// time, and the writer that makes such a file. No R in here.
//
// A SNP-major .bed is 3 header bytes (0x6c 0x1b 0x01) and then, per marker,
// ceil(N / 4) bytes holding the N individuals' 2-bit codes, the first
// individual in the lowest two bits of the first byte. The two bits, read as
// a number 0..3, mean:
//   0 (binary 00): homozygous for the first allele (A1, column 5 of .bim)
//   1 (binary 01): missing
//   2 (binary 10): heterozygous
//   3 (binary 11): homozygous for the second allele (A2)
// The value of a genotype here is its count of A1 alleles: 0 -> 2, 2 -> 1,
// 3 -> 0, the convention of PLINK's own --recode A. Padding bits after the
// last individual are written as zeros and never read.
//
// Everything a later step needs to reproduce a value is fixed here, to the
// bit: a marker's mean is (2 * n2 + n1) / (n0 + n1 + n2) in one division of
// exact integers (the nk are the counts of individuals with k copies of A1),
// a missing genotype takes that mean, and a centred value is the count minus
// the mean in one subtraction. A matrix of the same genotypes with its sums
// taken in increasing order gives the same bits.
//
// Positions in the file are 64-bit and reads use pread on one descriptor, so
// a file of any size is served and several threads may read at once; no read
// ever holds more than about a megabyte of packed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel.h"
#include "row_source.h"
#include "source_file.h"
#include "source_subset.h"

namespace quorvex {

// A .bed that cannot be opened, read or written, or whose contents do not
// match what the fileset says. The message always names the file.
class bed_error : public file_error {
 public:
  using file_error::file_error;
};

// Bytes of one marker for n individuals.
inline std::int64_t bed_bytes_per_marker(std::int64_t individuals) {
  return (individuals + 3) / 4;
}

// The size a SNP-major .bed must have.
inline std::int64_t bed_file_size(std::int64_t individuals, std::int64_t markers) {
  return 3 + markers * bed_bytes_per_marker(individuals);
}

// An open, checked .bed: the magic bytes, SNP-major mode and the exact size
// for `individuals` x `markers` are verified when it is opened.
class BedFile {
 public:
  BedFile(std::string path, std::int64_t individuals, std::int64_t markers);
  BedFile(const BedFile&) = delete;
  BedFile& operator=(const BedFile&) = delete;
  ~BedFile();

  const std::string& path() const { return path_; }
  std::int64_t individuals() const { return individuals_; }
  std::int64_t markers() const { return markers_; }
  std::int64_t bytes_per_marker() const { return bed_bytes_per_marker(individuals_); }

  // Copies the packed bytes of markers [first, first + count) to out, which
  // has room for count * bytes_per_marker() bytes. Thread-safe.
  void read_packed(std::int64_t first, std::int64_t count, std::uint8_t* out) const;

 private:
  std::string path_;
  std::int64_t individuals_;
  std::int64_t markers_;
  std::unique_ptr<InputFile> file_;
};

// What one pass over a marker's codes tells: how many individuals carry 0,
// 1 or 2 copies of A1, and how many are missing.
struct MarkerSummary {
  std::int64_t n0 = 0;
  std::int64_t n1 = 0;
  std::int64_t n2 = 0;
  std::int64_t missing = 0;

  std::int64_t observed() const { return n0 + n1 + n2; }
  // The mean count of A1 among the observed individuals; NaN when none is.
  double mean() const;
  // True when the marker has no variation once its missing genotypes take
  // the mean: at most one of n0, n1, n2 is positive.
  bool monomorphic() const;
};

// The counts of one marker's packed bytes, through a 256-entry table of the
// four code counts of every byte.
MarkerSummary summarize_packed(const std::uint8_t* packed, std::int64_t individuals);

// The summaries of the given markers (0-based, any order, repeats allowed),
// on up to `threads` threads; the result does not depend on the thread count.
std::vector<MarkerSummary> summarize_markers(const BedFile& bed,
                                             const std::vector<std::int64_t>& markers,
                                             int threads, Poll& poll);

// The values that the four codes of one marker decode to, indexed by code.
struct DecodeTable {
  double value[4];
};

// The table for a marker: A1 counts, missing as the mean (0 when nothing is
// observed), minus the mean when centred.
DecodeTable decode_table(const MarkerSummary& summary, bool center);

// Writes the `individuals` values of one marker's packed bytes to out.
void decode_packed(const std::uint8_t* packed, std::int64_t individuals,
                   const DecodeTable& table, double* out);

// The planes (row_source.h) of one marker's packed bytes, straight from the
// 2-bit codes, 64 individuals at a time.
void planes_from_codes(const std::uint8_t* packed, std::int64_t individuals,
                       std::uint64_t* planes);

// Rows of genotypes from a .bed: row k is marker markers[k] (0-based in the
// file), columns are individuals. Implements the row source the window
// kernel and the simulations read. A caller that works on the 2-bit codes
// directly reads them from file() at marker(row).
class BedSource final : public RowSource {
 public:
  // summaries[k] belongs to markers[k] (from summarize_markers).
  BedSource(std::shared_ptr<const BedFile> bed, std::vector<std::int64_t> markers,
            std::vector<MarkerSummary> summaries, bool center);

  std::ptrdiff_t rows() const override;
  std::ptrdiff_t cols() const override;
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override;
  // A marker's values are its four table entries, so the largest magnitude
  // is known from its counts: the table is scaled instead of the row.
  void read_scaled(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                   std::ptrdiff_t stride, unsigned char* zero) const override;
  // Centred rows are their calls with a missing call at the mean.
  bool offers_planes() const override { return center_; }
  void read_planes(std::ptrdiff_t begin, std::ptrdiff_t end, std::uint64_t* out) const override;

  bool centered() const { return center_; }
  std::int64_t marker(std::ptrdiff_t row) const { return markers_[row]; }
  const MarkerSummary& summary(std::ptrdiff_t row) const { return summaries_[row]; }
  const BedFile& file() const { return *bed_; }

 private:
  void check_range(std::ptrdiff_t begin, std::ptrdiff_t end) const;
  std::shared_ptr<const BedFile> bed_;
  std::vector<std::int64_t> markers_;
  std::vector<MarkerSummary> summaries_;
  std::vector<DecodeTable> tables_;
  std::vector<DecodeTable> scaled_;
  std::vector<unsigned char> zero_;
  bool center_;
};

// The code of one genotype given as its count of A1 (0, 1, 2) or -1 for
// missing; anything else is not a genotype and throws std::invalid_argument.
std::uint8_t genotype_code(int count);

// Packs one marker: counts[i] for individual i as for genotype_code.
void encode_marker(const std::int8_t* counts, std::int64_t individuals, std::uint8_t* out);

// A file that appears under its name only once it is complete: it is
// written beside it under a temporary name, renamed by commit(), and removed
// if the object is destroyed uncommitted, so a failed write never leaves a
// file that looks finished.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  const std::string& path() const { return path_; }
  void write(const void* data, std::size_t bytes);
  void commit();

 private:
  std::string path_;
  std::string partial_;
  std::FILE* file_ = nullptr;
};

// Writes a .bed marker by marker; commit() checks that exactly the promised
// number of markers arrived.
class BedWriter {
 public:
  BedWriter(std::string path, std::int64_t individuals, std::int64_t markers);

  std::int64_t bytes_per_marker() const { return bed_bytes_per_marker(individuals_); }
  // Appends `count` markers of packed bytes.
  void write_packed(const std::uint8_t* packed, std::int64_t count);
  void commit();

 private:
  OutputFile out_;
  std::int64_t individuals_;
  std::int64_t markers_;
  std::int64_t written_ = 0;
};

}  // namespace quorvex

namespace quorvex {

// Raw genotypes of a .bed, counts of A1 with NaN for missing, of the chosen
// markers (rows) and individuals (columns, 0-based in the file, in that
// order; all of them when empty). What the imputing layer reads when only
// part of a fileset's individuals is wanted.
class BedRawRows final : public RowSource {
 public:
  BedRawRows(std::shared_ptr<const BedFile> bed, std::vector<std::int64_t> markers,
             std::vector<std::int64_t> individuals);
  std::ptrdiff_t rows() const override { return static_cast<std::ptrdiff_t>(markers_.size()); }
  std::ptrdiff_t cols() const override { return subset_.size(); }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override;
  bool hard_calls() const override { return true; }

 private:
  std::shared_ptr<const BedFile> bed_;
  std::vector<std::int64_t> markers_;
  SampleSubset subset_;
};

}  // namespace quorvex

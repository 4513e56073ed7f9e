// The .bed reader and writer. Reads coalesce runs of consecutive markers into
// one positioned read (source_file.h) of at most kReadBytes, so that a block
// of rows costs one system call per megabyte whatever the marker list, and
// the buffer lives on the reading thread's own stack frame: nothing is shared
// between reads but the descriptor.
//
// On Windows a finished output replaces an existing file with MoveFileEx, as
// rename() will not there.
#include "source_bed.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace quorvex {

namespace {

constexpr std::int64_t kReadBytes = std::int64_t(1) << 20;
constexpr std::uint8_t kMagic[3] = {0x6c, 0x1b, 0x01};

std::string system_reason() { return std::strerror(errno); }

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw bed_error("the .bed file '" + path + "' " + what);
}

#ifdef _WIN32
bool replace_file(const std::string& from, const std::string& to) {
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
#else
bool replace_file(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}
#endif

[[noreturn]] void raise_bed_error(const std::string& message) { throw bed_error(message); }

// The caller has already made sure that the file holds three bytes. The individual-major byte is
// tested before the general mismatch so that this known layout gets the message saying how to
// convert it.
void check_header(const InputFile& file, const std::string& path) {
  std::uint8_t head[3] = {0, 0, 0};
  file.read_at(0, 3, head);
  if (head[0] != kMagic[0] || head[1] != kMagic[1]) {
    fail(path, "is not a PLINK 1 binary genotype file: it does not start with the bytes "
               "0x6c 0x1b");
  }
  if (head[2] == 0x00) {
    fail(path, "is in individual-major mode, which is not supported; convert it to "
               "SNP-major with plink --make-bed");
  }
  if (head[2] != kMagic[2]) {
    fail(path, "has an unknown mode byte (neither SNP-major 0x01 nor individual-major 0x00)");
  }
}

// Count of each code in each byte, packed in 16-bit fields (code k at bit
// 16 k), so that a marker's counts are one table look-up and one addition per
// byte. A field gains at most 4 per byte, so 16,383 bytes can be added before
// any field could carry into the next.
struct CountTable {
  std::array<std::uint64_t, 256> fields;
  CountTable() {
    for (int b = 0; b < 256; ++b) {
      std::uint64_t f = 0;
      // Byte 0x00 holds code 0 four times and gives 4; byte 0x1b holds each code once and gives
      // 0x0001000100010001.
      for (int j = 0; j < 4; ++j) f += std::uint64_t(1) << (16 * ((b >> (2 * j)) & 3));
      fields[b] = f;
    }
  }
};

// Built on first use; the language runs this initialisation once even when several threads arrive
// together.
const CountTable& count_table() {
  static const CountTable table;
  return table;
}

// 16383 * 4 = 65532 still fits in 16 bits, while one more byte could bring a field to 65536.
constexpr std::int64_t kFlushBytes = 16383;

void add_fields(std::uint64_t fields, std::int64_t counts[4]) {
  for (int k = 0; k < 4; ++k) counts[k] += static_cast<std::int64_t>((fields >> (16 * k)) & 0xffff);
}

// Calls each(k, bytes) for markers[k], k in [begin, end), in increasing k,
// reading runs of consecutive markers together.
template <class Each>
void for_each_marker(const BedFile& bed, const std::vector<std::int64_t>& markers,
                     std::ptrdiff_t begin, std::ptrdiff_t end, Each each) {
  const std::int64_t width = bed.bytes_per_marker();
  // At least one marker per read, so a marker wider than kReadBytes is still read whole. With 1000
  // individuals a marker takes 250 bytes and a read holds up to 4194 of them.
  const std::int64_t per_read = std::max<std::int64_t>(1, kReadBytes / width);
  // Sized for the longest run this range can need. Each read overwrites it, so the bytes passed to
  // the callback are valid only during that call.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::int64_t>(per_read, end - begin) * width));
  std::ptrdiff_t k = begin;
  while (k < end) {
    // A run grows while the indices rise by exactly one: 5, 6, 7, 9 makes a read of three markers
    // and a read of one. A repeated or falling index starts a new run, so any order works.
    std::ptrdiff_t run = 1;
    while (k + run < end && run < per_read && markers[k + run] == markers[k] + run) ++run;
    bed.read_packed(markers[k], run, buffer.data());
    for (std::ptrdiff_t r = 0; r < run; ++r) each(k + r, buffer.data() + r * width);
    k += run;
  }
}

}  // namespace

BedFile::BedFile(std::string path, std::int64_t individuals, std::int64_t markers)
    : path_(std::move(path)), individuals_(individuals), markers_(markers) {
  if (individuals < 1 || markers < 1) fail(path_, "must hold at least one individual and one marker");
  // Dividing instead of multiplying keeps the test itself from overflowing, and the 3 leaves room
  // for the header bytes. It has to come before the expected size is computed.
  if (markers > (std::numeric_limits<std::int64_t>::max() - 3) / bed_bytes_per_marker(individuals)) {
    fail(path_, "cannot hold that many genotypes");
  }
  file_ = std::make_unique<InputFile>(path_, ".bed file", raise_bed_error);
  const std::int64_t size = file_->size();
  if (size < 3) fail(path_, "is too short to be a .bed file (" + std::to_string(size) + " bytes)");
  check_header(*file_, path_);
  // The match must be exact, so a truncated file or one with trailing bytes is refused here and
  // not by some later read. Ten markers of 5 individuals need 3 + 10 * 2 = 23 bytes.
  const std::int64_t expected = bed_file_size(individuals, markers);
  if (size != expected) {
    fail(path_, "has " + std::to_string(size) + " bytes, but " + std::to_string(markers) +
                    " markers of " + std::to_string(individuals) + " individuals need " +
                    std::to_string(expected));
  }
}

BedFile::~BedFile() = default;

void BedFile::read_packed(std::int64_t first, std::int64_t count, std::uint8_t* out) const {
  // Subtracting count from markers_ avoids the overflow that first + count could have. A count
  // above markers_ makes the right side negative and is refused too; a count of zero passes even
  // at first == markers_.
  if (first < 0 || count < 0 || first > markers_ - count) {
    throw std::out_of_range("markers outside the .bed file '" + path_ + "' were asked for");
  }
  // Skips the three header bytes: with 5 individuals, marker 2 starts at byte 3 + 2 * 2 = 7.
  file_->read_at(3 + first * bytes_per_marker(), count * bytes_per_marker(), out);
}

// The mean number of first-allele copies among observed genotypes, summed in integers and rounded
// only in the division. One genotype with two copies, two with one and one with none give 4 / 4 =
// 1. A wholly missing marker gives NaN, which decode_table avoids by testing observed() first.
double MarkerSummary::mean() const {
  const std::int64_t n = observed();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(2 * n2 + n1) / static_cast<double>(n);
}

bool MarkerSummary::monomorphic() const {
  // At most one of the three counts occurs, so a wholly missing marker qualifies, and so does one
  // where every observed genotype is heterozygous.
  return (n0 > 0) + (n1 > 0) + (n2 > 0) <= 1;
}

MarkerSummary summarize_packed(const std::uint8_t* packed, std::int64_t individuals) {
  const CountTable& table = count_table();
  const std::int64_t full = individuals / 4;
  std::int64_t counts[4] = {0, 0, 0, 0};
  // Each chunk restarts fields at zero and empties it into the 64-bit counts before a 16-bit field
  // can carry into its neighbour.
  for (std::int64_t start = 0; start < full; start += kFlushBytes) {
    const std::int64_t stop = std::min(full, start + kFlushBytes);
    std::uint64_t fields = 0;
    for (std::int64_t i = start; i < stop; ++i) fields += table.fields[packed[i]];
    add_fields(fields, counts);
  }
  // The last, partly filled byte is read code by code so that its padding is never counted. Ten
  // individuals have two full bytes and two codes in the third. When the number divides by four
  // the loop does not run and packed[full] is not touched.
  for (std::int64_t i = full * 4; i < individuals; ++i) {
    ++counts[(packed[full] >> (2 * (i - full * 4))) & 3];
  }
  MarkerSummary s;
  // The codes are not allele counts: 0 means two copies, 1 missing, 2 one copy and 3 none, as
  // genotype_code writes them.
  s.n2 = counts[0];
  s.missing = counts[1];
  s.n1 = counts[2];
  s.n0 = counts[3];
  return s;
}

std::vector<MarkerSummary> summarize_markers(const BedFile& bed,
                                             const std::vector<std::int64_t>& markers,
                                             int threads, Poll& poll) {
  // Checked before any thread starts, so a bad index throws without reading from the file. The
  // message counts markers from 1.
  for (std::int64_t m : markers) {
    if (m < 0 || m >= bed.markers()) {
      throw std::out_of_range("marker " + std::to_string(m + 1) + " is not in the .bed file '" +
                              bed.path() + "' of " + std::to_string(bed.markers()) + " markers");
    }
  }
  std::vector<MarkerSummary> out(markers.size());
  // One grain is about what a single read holds, so splitting the work does not cut reads much
  // smaller.
  const std::int64_t grain = std::max<std::int64_t>(1, kReadBytes / bed.bytes_per_marker());
  parallel_for(static_cast<std::ptrdiff_t>(markers.size()), threads, grain, poll,
               [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                 for_each_marker(bed, markers, begin, end,
                                 [&](std::ptrdiff_t k, const std::uint8_t* bytes) {
                                   // Each k writes only its own element of out, which was sized
                                   // beforehand, so the threads need no lock.
                                   out[k] = summarize_packed(bytes, bed.individuals());
                                 });
               });
  return out;
}

DecodeTable decode_table(const MarkerSummary& summary, bool center) {
  const double mean = summary.observed() > 0 ? summary.mean() : 0.0;
  const double shift = center ? mean : 0.0;
  DecodeTable t;
  t.value[0] = 2.0 - shift;
  t.value[1] = mean - shift;
  t.value[2] = 1.0 - shift;
  t.value[3] = 0.0 - shift;
  return t;
}

namespace {

// The first individual sits in the lowest two bits: byte 0xe4 decodes to v[0], v[1], v[2], v[3].
// Writes four doubles per byte.
void decode_bytes(const std::uint8_t* packed, std::int64_t bytes, const double* v, double* out) {
  for (std::int64_t i = 0; i < bytes; ++i) {
    const unsigned b = packed[i];
    out[0] = v[b & 3];
    out[1] = v[(b >> 2) & 3];
    out[2] = v[(b >> 4) & 3];
    out[3] = v[b >> 6];
    out += 4;
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEX_DECODE_AVX512 1
// Eight genotypes (two bytes) per step: each 64-bit lane gets the codes
// shifted so that its own code is in the lowest two bits, and a permutation
// over the table, repeated in both halves so that the third bit (the next
// code's) picks the same value, looks the eight values up at once. The
// values are the table's entries, so the bits are those of the scalar loop.
__attribute__((target("avx512f"))) std::int64_t decode_avx512(const std::uint8_t* packed,
                                                              std::int64_t bytes,
                                                              const double* v, double* out) {
  const __m512d table = _mm512_setr_pd(v[0], v[1], v[2], v[3], v[0], v[1], v[2], v[3]);
  const __m512i shifts = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  std::int64_t i = 0;
  // An odd last byte is left over; the return value is the number of bytes consumed, from which
  // the caller lets decode_bytes go on.
  for (; i + 2 <= bytes; i += 2) {
    std::uint16_t two;
    std::memcpy(&two, packed + i, 2);
    const __m512i codes = _mm512_srlv_epi64(_mm512_set1_epi64(two), shifts);
    _mm512_storeu_pd(out + 4 * i, _mm512_permutexvar_pd(codes, table));
  }
  return i;
}

bool decode_has_avx512() { return cpu_has_avx512f(); }
#endif

}  // namespace

// Decodes in three stages and writes exactly `individuals` doubles. With 23 individuals there are
// five full bytes: the vector loop takes four (16 values), decode_bytes the fifth (4 values) and
// the last loop the remaining 3.
void decode_packed(const std::uint8_t* packed, std::int64_t individuals,
                   const DecodeTable& table, double* out) {
  const double* v = table.value;
  const std::int64_t full = individuals / 4;
  std::int64_t done = 0;
#ifdef QUORVEX_DECODE_AVX512
  // The processor must be asked first, since the vector instructions would trap where they are not
  // supported. Otherwise done stays 0 and the scalar loop handles every full byte.
  if (decode_has_avx512()) done = decode_avx512(packed, full, v, out);
#endif
  decode_bytes(packed + done, full - done, v, out + 4 * done);
  out += 4 * full;
  for (std::int64_t i = full * 4; i < individuals; ++i) {
    *out++ = v[(packed[full] >> (2 * (i - full * 4))) & 3];
  }
}

namespace {

// The even bits of x (of each 2-bit code, its low bit) packed into the low
// 32 bits.
inline std::uint64_t even_bits(std::uint64_t x) {
  // Each step closes the gaps between kept bits by moving ever larger groups together. 0x11 has
  // bits 0 and 4 set; it is unchanged by the first step and becomes 0x05 in the second, bits 0 and
  // 2.
  x &= 0x5555555555555555ULL;
  x = (x | x >> 1) & 0x3333333333333333ULL;
  x = (x | x >> 2) & 0x0f0f0f0f0f0f0f0fULL;
  x = (x | x >> 4) & 0x00ff00ff00ff00ffULL;
  x = (x | x >> 8) & 0x0000ffff0000ffffULL;
  return (x | x >> 16) & 0x00000000ffffffffULL;
}

}  // namespace

// Writes four planes of `words` words each, one after another, with one bit per individual, 64
// individuals (16 packed bytes) at a time. The caller's array must hold 4 * words words.
void planes_from_codes(const std::uint8_t* packed, std::int64_t individuals,
                       std::uint64_t* planes) {
  const std::ptrdiff_t words = plane_words(static_cast<std::ptrdiff_t>(individuals));
  std::uint64_t* het = planes + kHetPlane * words;
  std::uint64_t* hom = planes + kHomPlane * words;
  std::uint64_t* carrier = planes + kCarrierPlane * words;
  std::uint64_t* missing = planes + kMissingPlane * words;
  const std::int64_t bytes = bed_bytes_per_marker(individuals);
  const std::int64_t used = (individuals + 63) / 64;
  for (std::int64_t k = 0; k < used; ++k) {
    std::uint64_t w[2] = {0, 0};
    const std::int64_t at = 16 * k;
    // The last group may have fewer than 16 bytes, so the copy stops at the end of the marker and
    // the rest of w stays zero.
    std::memcpy(w, packed + at, static_cast<std::size_t>(std::min<std::int64_t>(16, bytes - at)));
    // code bits (low, high): 00 two copies of A1, 01 missing, 10 one, 11 none
    const std::uint64_t low = even_bits(w[0]) | even_bits(w[1]) << 32;
    const std::uint64_t high = even_bits(w[0] >> 1) | even_bits(w[1] >> 1) << 32;
    const std::int64_t left = individuals - 64 * k;
    // Zero bits read as code 0, two copies of A1, so without this mask the positions past the last
    // individual would show up as homozygotes. Five left give 0x1f. The full word is a separate
    // case because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t valid = left >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << left) - 1;
    het[k] = ~low & high & valid;
    hom[k] = ~low & ~high & valid;
    // A clear low bit covers both one and two copies, so this plane is the union of het and hom.
    carrier[k] = ~low & valid;
    missing[k] = low & ~high & valid;
  }
  // plane_words may exceed the words in use; the surplus is cleared so that the output is fully
  // defined.
  for (std::int64_t k = used; k < words; ++k) het[k] = hom[k] = carrier[k] = missing[k] = 0;
}

BedSource::BedSource(std::shared_ptr<const BedFile> bed, std::vector<std::int64_t> markers,
                     std::vector<MarkerSummary> summaries, bool center)
    : bed_(std::move(bed)),
      markers_(std::move(markers)),
      summaries_(std::move(summaries)),
      center_(center) {
  if (!bed_) throw std::invalid_argument("a .bed source needs a file");
  // Summaries pair with markers by position and only the number is checked, so the caller must
  // pass both in the same order.
  if (summaries_.size() != markers_.size()) {
    throw std::invalid_argument("a .bed source needs one summary per marker of '" +
                                bed_->path() + "'");
  }
  for (std::int64_t m : markers_) {
    if (m < 0 || m >= bed_->markers()) {
      throw std::out_of_range("marker " + std::to_string(m + 1) + " is not in the .bed file '" +
                              bed_->path() + "'");
    }
  }
  tables_.reserve(summaries_.size());
  scaled_.reserve(summaries_.size());
  zero_.reserve(summaries_.size());
  for (const MarkerSummary& s : summaries_) {
    const DecodeTable t = decode_table(s, center_);
    tables_.push_back(t);
    // codes 0, 1, 2, 3 occur when n2, missing, n1, n0 are positive
    const bool present[4] = {s.n2 > 0, s.missing > 0, s.n1 > 0, s.n0 > 0};
    double big = 0.0;
    for (int c = 0; c < 4; ++c) {
      if (present[c]) big = std::max(big, std::fabs(t.value[c]));
    }
    DecodeTable scaled = t;
    // A largest value of 0 means the whole row decodes to zeros, as for a centred monomorphic
    // marker. There is no exponent to take then, and the row is flagged in zero_ instead.
    if (big != 0.0) scale_by_exponent(scaled.value, 4, scale_exponent(big));
    scaled_.push_back(scaled);
    zero_.push_back(big == 0.0);
  }
}

std::ptrdiff_t BedSource::rows() const { return static_cast<std::ptrdiff_t>(markers_.size()); }

std::ptrdiff_t BedSource::cols() const { return static_cast<std::ptrdiff_t>(bed_->individuals()); }

// An empty range, begin equal to end, is accepted and reads nothing.
void BedSource::check_range(std::ptrdiff_t begin, std::ptrdiff_t end) const {
  if (begin < 0 || end < begin || end > rows()) {
    throw std::out_of_range("rows outside the markers read from '" + bed_->path() +
                            "' were asked for");
  }
}

void BedSource::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                     std::ptrdiff_t stride) const {
  check_range(begin, end);
  const std::int64_t n = bed_->individuals();
  for_each_marker(*bed_, markers_, begin, end, [&](std::ptrdiff_t k, const std::uint8_t* bytes) {
    // Rows start stride doubles apart, counted from begin, and each fills n of them, so a stride
    // below n would make rows overlap.
    decode_packed(bytes, n, tables_[k], out + (k - begin) * stride);
  });
}

void BedSource::read_scaled(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                            std::ptrdiff_t stride, unsigned char* zero) const {
  check_range(begin, end);
  const std::int64_t n = bed_->individuals();
  for_each_marker(*bed_, markers_, begin, end, [&](std::ptrdiff_t k, const std::uint8_t* bytes) {
    // Both tables come from the constructor, so scaling costs nothing extra per genotype. The zero
    // flags are indexed from begin, like the rows.
    decode_packed(bytes, n, zero_[k] ? tables_[k] : scaled_[k], out + (k - begin) * stride);
    zero[k - begin] = zero_[k];
  });
}

void BedSource::read_planes(std::ptrdiff_t begin, std::ptrdiff_t end, std::uint64_t* out) const {
  check_range(begin, end);
  const std::int64_t n = bed_->individuals();
  // Counted in 64-bit words, four planes per marker. Planes come straight from the codes, so
  // centring has no effect on them.
  const std::ptrdiff_t stride = 4 * plane_words(static_cast<std::ptrdiff_t>(n));
  for_each_marker(*bed_, markers_, begin, end, [&](std::ptrdiff_t k, const std::uint8_t* bytes) {
    planes_from_codes(bytes, n, out + (k - begin) * stride);
  });
}

std::uint8_t genotype_code(int count) {
  switch (count) {
    case 2:
      return 0;
    case -1:
      return 1;
    case 1:
      return 2;
    case 0:
      return 3;
    default:
      throw std::invalid_argument("a genotype must be 0, 1, 2 or missing; " +
                                  std::to_string(count) + " is not");
  }
}

void encode_marker(const std::int8_t* counts, std::int64_t individuals, std::uint8_t* out) {
  const std::int64_t width = bed_bytes_per_marker(individuals);
  // The codes are ORed in, so the bytes must start at zero; this also leaves the padding bits
  // clear. Counts 2, 1, 0, -1, 1 have codes 0, 2, 3, 1, 2 and give the bytes 0x78 and 0x02.
  std::memset(out, 0, static_cast<std::size_t>(width));
  for (std::int64_t i = 0; i < individuals; ++i) {
    out[i / 4] = static_cast<std::uint8_t>(out[i / 4] | genotype_code(counts[i]) << (2 * (i % 4)));
  }
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)), partial_(path_ + ".partial") {
  // The final path is not touched until commit. Mode wb empties a leftover partial file and keeps
  // the bytes free of newline translation.
  file_ = std::fopen(partial_.c_str(), "wb");
  if (!file_) {
    throw bed_error("the file '" + path_ + "' could not be written: " + system_reason());
  }
}

OutputFile::~OutputFile() {
  // file_ is still set only if commit was never reached. The file is closed before removal because
  // Windows does not delete a file that is open this way.
  if (file_) {
    std::fclose(file_);
    std::remove(partial_.c_str());
  }
}

void OutputFile::write(const void* data, std::size_t bytes) {
  if (!file_) throw bed_error("the file '" + path_ + "' was already closed");
  if (bytes > 0 && std::fwrite(data, 1, bytes, file_) != bytes) {
    throw bed_error("the file '" + path_ + "' could not be written: " + system_reason());
  }
}

void OutputFile::commit() {
  if (!file_) throw bed_error("the file '" + path_ + "' was already closed");
  std::FILE* f = file_;
  // Cleared before closing, so that the destructor cannot close the same handle again if one of
  // the throws below is taken.
  file_ = nullptr;
  // fclose writes out what is still buffered, so a full disk may show up only here. It has to
  // succeed before the partial file takes the final name.
  if (std::fclose(f) != 0) {
    std::remove(partial_.c_str());
    throw bed_error("the file '" + path_ + "' could not be written: " + system_reason());
  }
  if (!replace_file(partial_, path_)) {
    std::remove(partial_.c_str());
    throw bed_error("the file '" + path_ + "' could not be put in place: " + system_reason());
  }
}

BedWriter::BedWriter(std::string path, std::int64_t individuals, std::int64_t markers)
    : out_(std::move(path)), individuals_(individuals), markers_(markers) {
  // out_ is already open at this point; a throw from the constructor body still destroys it, which
  // removes the partial file.
  if (individuals < 1 || markers < 1) {
    throw bed_error("the .bed file '" + out_.path() +
                    "' must hold at least one individual and one marker");
  }
  out_.write(kMagic, sizeof kMagic);
}

void BedWriter::write_packed(const std::uint8_t* packed, std::int64_t count) {
  // Compared with the markers still to come, so no sum can overflow. written_ advances only after
  // the write has succeeded.
  if (count < 0 || count > markers_ - written_) {
    throw bed_error("more markers than promised were written to '" + out_.path() + "'");
  }
  out_.write(packed, static_cast<std::size_t>(count * bytes_per_marker()));
  written_ += count;
}

void BedWriter::commit() {
  // A short file never gets its final name: the throw leaves out_ uncommitted, and its destructor
  // deletes the partial file.
  if (written_ != markers_) {
    throw bed_error("only " + std::to_string(written_) + " of " + std::to_string(markers_) +
                    " markers were written to '" + out_.path() + "'");
  }
  out_.commit();
}

}  // namespace quorvex

namespace quorvex {

// Rows of plain allele counts for chosen individuals, needing no summaries. subset_ is initialised
// from bed_, so bed_ must be declared before it in the class.
BedRawRows::BedRawRows(std::shared_ptr<const BedFile> bed, std::vector<std::int64_t> markers,
                       std::vector<std::int64_t> individuals)
    : bed_(std::move(bed)),
      markers_(std::move(markers)),
      subset_(std::move(individuals), bed_->individuals(), bed_->path()) {
  for (std::int64_t m : markers_) {
    if (m < 0 || m >= bed_->markers()) {
      throw std::out_of_range("marker " + std::to_string(m + 1) + " is not in the .bed file '" +
                              bed_->path() + "'");
    }
  }
}

void BedRawRows::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                      std::ptrdiff_t stride) const {
  if (begin < 0 || end < begin || end > rows()) {
    throw std::out_of_range("rows outside the markers read from '" + bed_->path() +
                            "' were asked for");
  }
  // Same code order as decode_table, but missing stays NaN instead of taking the mean, and nothing
  // is centred.
  const DecodeTable raw = {{2.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 0.0}};
  const std::int64_t n = bed_->individuals();
  for_each_marker(*bed_, markers_, begin, end, [&](std::ptrdiff_t k, const std::uint8_t* bytes) {
    // The callback decodes the marker for all n individuals of the file, so the array that fill
    // passes to it must have room for n doubles, however few are chosen.
    subset_.fill(out + (k - begin) * stride,
                 [&](double* values) { decode_packed(bytes, n, raw, values); });
  });
}

}  // namespace quorvex

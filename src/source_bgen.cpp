// The walk over the variant headers goes through a cursor that refills a
// megabyte window at a time, so finding a million variants costs a few
// thousand reads rather than several per variant. Decoding reads a run of
// consecutive variants in one positioned read and decompresses each block
// into a buffer owned by the reading thread; nothing is shared between
// readers but the descriptor. The probability bits are read as unsigned
// integers and summed exactly before the one division that makes a count,
// so a value never depends on the block, the thread or the order of reads.
#include "source_bgen.h"

#include <zlib.h>
#ifdef QUORVEX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef QUORVEX_HAVE_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace quorvex {

namespace {

// The least that Cursor loads when the file has that much left, and the span up to which
// BgenSource::read joins blocks into one read.
constexpr std::int64_t kWindow = std::int64_t(1) << 20;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the number from single bytes, so it is little-endian on any machine and p needs no
// alignment: bytes 2, 1, 0, 0 give 258.
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Sequential reads through a window of the file.
class Cursor {
 public:
  Cursor(const InputFile& file, std::int64_t at) : file_(file), at_(at) {}
  std::int64_t at() const { return at_; }
  bool at_end() const { return at_ >= file_.size(); }
  void skip(std::int64_t bytes) { at_ += bytes; }
  // Returns a pointer into window_, good until a later take() refills it, so callers convert or
  // copy the bytes before reading on. The length test comes first and is written as a subtraction,
  // so a huge length from the file cannot overflow the sum; a position already past the end fails
  // it too.
  const std::uint8_t* take(std::int64_t bytes, const char* what) {
    if (bytes > file_.size() - at_) {
      file_.fail(std::string("is truncated: it ends inside ") + what + " at byte " +
                 std::to_string(file_.size()));
    }
    // Refills from the current position when the request is not wholly inside the window. A jump
    // over genotypes costs nothing here: skip() only moves at_, and the next take() loads wherever
    // that landed. An item larger than kWindow gets a window of its own size.
    if (at_ < start_ || at_ + bytes > start_ + static_cast<std::int64_t>(window_.size())) {
      const std::int64_t size = std::min(std::max(bytes, kWindow), file_.size() - at_);
      window_.resize(static_cast<std::size_t>(size));
      file_.read_at(at_, size, window_.data());
      start_ = at_;
    }
    const std::uint8_t* p = window_.data() + (at_ - start_);
    at_ += bytes;
    return p;
  }
  std::uint32_t u32(const char* what) { return quorvex::u32(take(4, what)); }
  std::uint16_t u16(const char* what) { return quorvex::u16(take(2, what)); }
  std::string text(std::int64_t bytes, const char* what) {
    const std::uint8_t* p = take(bytes, what);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(bytes));
  }

 private:
  const InputFile& file_;
  std::int64_t at_;
  std::int64_t start_ = 0;
  std::vector<std::uint8_t> window_;
};

// Variants are counted from 0 in the code and from 1 in messages.
std::string variant_label(std::int64_t k) { return "variant " + std::to_string(k + 1); }

const char* compression_name(BgenCompression c) {
  return c == BgenCompression::zlib ? "zlib" : c == BgenCompression::zstd ? "zstd" : "no";
}

}  // namespace

// zlib is a fixed requirement and zstd an optional one. The header reader and the scan do not ask
// this, since neither decompresses anything; the BgenSource constructor does, before a block is
// decoded.
bool bgen_compression_available(BgenCompression compression) {
#ifdef QUORVEX_HAVE_ZSTD
  (void)compression;
  return true;
#else
  return compression != BgenCompression::zstd;
#endif
}

// Reads the fixed fields at the front, then the flags, which are the last four bytes of a header
// block whose length varies. Both lengths are taken from the file, so they are checked against
// each other before they are used as positions.
BgenHeader read_bgen_header(const InputFile& file) {
  std::uint8_t head[24];
  if (file.size() < 24) file.fail("is too short to be a BGEN file");
  file.read_at(0, 24, head);
  const std::uint32_t offset = u32(head);
  const std::uint32_t length = u32(head + 4);
  // Four zero bytes are accepted in place of the letters. The header needs at least 20 bytes, its
  // five fixed 4-byte fields, and must end no later than the variants begin.
  const bool magic = std::memcmp(head + 16, "bgen", 4) == 0 || u32(head + 16) == 0;
  if (!magic || length < 20 || length > offset) {
    file.fail("is not a BGEN file: its header does not carry the bytes 'bgen'");
  }
  std::uint8_t flag_bytes[4];
  file.read_at(4 + static_cast<std::int64_t>(length) - 4, 4, flag_bytes);
  const std::uint32_t flags = u32(flag_bytes);
  BgenHeader h;
  h.first_variant = 4 + static_cast<std::int64_t>(offset);
  h.variants = u32(head + 8);
  h.samples = u32(head + 12);
  // The flags hold the compression in bits 0-1, the layout in bits 2-5 and the presence of sample
  // identifiers in bit 31. For example 0x80000009 gives compression 1, layout 2 and identifiers
  // present.
  h.layout = static_cast<int>((flags >> 2) & 0xf);
  h.sample_ids = (flags >> 31) & 1;
  const std::uint32_t c = flags & 3;
  if (c == 3) file.fail("names an unknown compression (3) in its flags");
  // The file's number becomes the enumerator directly, so the order of BgenCompression must follow
  // the format's codes; 3 has been turned away above.
  h.compression = static_cast<BgenCompression>(c);
  if (h.layout != 1 && h.layout != 2) {
    file.fail("has layout " + std::to_string(h.layout) + "; only layouts 1 and 2 are read");
  }
  if (h.layout == 1 && h.compression == BgenCompression::zstd) {
    file.fail("claims zstd compression in layout 1, which has none");
  }
  if (h.samples == 0) file.fail("has no samples");
  if (h.first_variant > file.size()) file.fail("is truncated: it ends inside its header");
  return h;
}

// Gives an empty vector when the flags announce no identifiers, which callers must tell apart from
// a list. Otherwise the block is parsed in file order and its stated length checked afterwards.
std::vector<std::string> read_bgen_samples(const InputFile& file, const BgenHeader& header) {
  std::vector<std::string> ids;
  if (!header.sample_ids) return ids;
  std::uint8_t head[12];
  // BgenHeader does not keep the header's length, so it is read again to find the identifier
  // block, which starts right behind the header.
  file.read_at(4, 4, head);
  Cursor cur(file, 4 + static_cast<std::int64_t>(u32(head)));
  const std::int64_t block_start = cur.at();
  const std::uint32_t length = cur.u32("the sample identifiers");
  const std::uint32_t n = cur.u32("the sample identifiers");
  if (n != header.samples) {
    file.fail("lists " + std::to_string(n) + " sample identifiers for " +
              std::to_string(header.samples) + " samples");
  }
  ids.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint16_t len = cur.u16("the sample identifiers");
    ids.push_back(cur.text(len, "the sample identifiers"));
  }
  // The stated length includes its own field and the count, hence the start taken before both were
  // read. Two identifiers of 2 and 3 characters make 8 + (2 + 2) + (2 + 3) = 17 bytes. A gap
  // before the first variant is allowed, an overlap is not.
  if (cur.at() - block_start != static_cast<std::int64_t>(length) ||
      cur.at() > header.first_variant) {
    file.fail("has a sample identifier block whose length does not match its contents");
  }
  return ids;
}

// Walks the variants in file order, since a variant's start is known only from the end of the one
// before. It keeps the descriptive fields and the place of the genotype block, and leaves the
// genotypes themselves unread for BgenSource.
std::vector<BgenVariant> scan_bgen_variants(const InputFile& file, const BgenHeader& header) {
  std::vector<BgenVariant> out;
  out.reserve(header.variants);
  Cursor cur(file, header.first_variant);
  for (std::int64_t k = 0; k < header.variants; ++k) {
    const std::string where = variant_label(k);
    const char* w = where.c_str();
    BgenVariant v;
    // Layout 1 repeats the sample count before each variant; layout 2 has it inside the genotype
    // block, where decode() checks it.
    if (header.layout == 1) {
      const std::uint32_t n = cur.u32(w);
      if (n != header.samples) {
        file.fail("has " + std::to_string(n) + " samples at " + where + " but " +
                  std::to_string(header.samples) + " in its header");
      }
    }
    v.id = cur.text(cur.u16(w), w);
    v.rsid = cur.text(cur.u16(w), w);
    v.chromosome = cur.text(cur.u16(w), w);
    v.position = cur.u32(w);
    // Layout 1 has no allele count field and means two. Other counts are recorded here without
    // complaint and refused only when decode() meets them.
    const std::uint16_t alleles = header.layout == 1 ? 2 : cur.u16(w);
    for (std::uint16_t a = 0; a < alleles; ++a) v.alleles.push_back(cur.text(cur.u32(w), w));
    v.offset = cur.at();
    // Uncompressed layout 1 stores no length, just three 16-bit numbers per sample. Elsewhere a
    // 4-byte length comes first and is counted as part of the block, so decode() can compare it
    // again: a stored 100 gives bytes = 104, and the cursor steps back 4 so that the skip below
    // starts at v.offset.
    if (header.layout == 1 && header.compression == BgenCompression::none) {
      v.bytes = 6 * static_cast<std::int64_t>(header.samples);
    } else {
      v.bytes = 4 + static_cast<std::int64_t>(cur.u32(w));
      cur.skip(-4);
    }
    if (v.bytes > file.size() - v.offset) {
      file.fail("is truncated: it ends inside the genotypes of " + where + " at byte " +
                std::to_string(file.size()));
    }
    cur.skip(v.bytes);
    out.push_back(std::move(v));
  }
  // The variants must use up the file exactly; leftover bytes mean that the header's count or some
  // length is wrong.
  if (cur.at() != file.size()) {
    file.fail("has " + std::to_string(file.size() - cur.at()) + " bytes after its " +
              std::to_string(header.variants) + " variants");
  }
  return out;
}

// file_ must be initialised before subset_, which takes the path through the member because the
// parameter has been moved from by then.
BgenSource::BgenSource(std::shared_ptr<const InputFile> file, BgenHeader header,
                       std::vector<std::int64_t> offsets, std::vector<std::int64_t> bytes,
                       std::vector<std::int64_t> individuals)
    : file_(std::move(file)),
      header_(header),
      offsets_(std::move(offsets)),
      bytes_(std::move(bytes)),
      subset_(std::move(individuals), header.samples, file_->path()) {
  if (offsets_.size() != bytes_.size()) {
    throw std::invalid_argument("a BGEN source needs one length per variant of '" +
                                file_->path() + "'");
  }
  if (!bgen_compression_available(header_.compression)) {
    file_->fail(std::string("is compressed with ") + compression_name(header_.compression) +
                ", which this build of quorvex cannot read: install libzstd (Debian: " +
                "libzstd-dev) and reinstall quorvex");
  }
  // The offsets and lengths come from an earlier scan, so they are held against the file as it is
  // now. Four bytes is the least that decode() needs to read a block's length, and the subtraction
  // also catches an offset beyond the end.
  for (std::size_t k = 0; k < offsets_.size(); ++k) {
    if (offsets_[k] < header_.first_variant || bytes_[k] < 4 ||
        bytes_[k] > file_->size() - offsets_[k]) {
      file_->fail("does not hold the genotypes of row " + std::to_string(k + 1) +
                  " where its index says: it was changed since it was described");
    }
  }
}

namespace {

// One buffer set per reading thread, reused across calls, and (where
// libdeflate is at hand, about twice zlib's speed at inflating) the
// thread's decompressor.
struct Scratch {
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> plain;
#ifdef QUORVEX_HAVE_LIBDEFLATE
  libdeflate_decompressor* inflater = nullptr;
#endif
#ifdef QUORVEX_HAVE_ZSTD
  ZSTD_DCtx* unzstd = nullptr;  // a context per call would cost more than a block
#endif
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
#ifdef QUORVEX_HAVE_LIBDEFLATE
    if (inflater) libdeflate_free_decompressor(inflater);
#endif
#ifdef QUORVEX_HAVE_ZSTD
    if (unzstd) ZSTD_freeDCtx(unzstd);
#endif
  }
};

// Whether the zlib stream of `size` bytes inflates to exactly `expected`.
bool inflate_exactly(Scratch& s, const std::uint8_t* data, std::int64_t size,
                     std::int64_t expected) {
#ifdef QUORVEX_HAVE_LIBDEFLATE
  if (!s.inflater) s.inflater = libdeflate_alloc_decompressor();
  if (s.inflater) {
    std::size_t got = 0;
    const libdeflate_result rc = libdeflate_zlib_decompress(
        s.inflater, data, static_cast<std::size_t>(size), s.plain.data(),
        static_cast<std::size_t>(expected), &got);
    // Because the output length is asked for, a stream that ends early still counts as a success,
    // so the length has to be compared as well.
    return rc == LIBDEFLATE_SUCCESS && static_cast<std::int64_t>(got) == expected;
  }
#endif
  uLongf got = static_cast<uLongf>(expected);
  const int rc = uncompress(s.plain.data(), &got, data, static_cast<uLong>(size));
  return rc == Z_OK && static_cast<std::int64_t>(got) == expected;
}

// The counts an 8-bit unphased or phased sample can sum to, each divided by
// 255 once, so that the common depth costs a look-up and not a division.
struct EightBit {
  // The largest index is 2 * 255 + 255 = 765, reached when both stored bytes of an unphased sample
  // are 255.
  double value[3 * 255 + 1];
  EightBit() {
    for (int k = 0; k <= 3 * 255; ++k) value[k] = static_cast<double>(k) / 255.0;
  }
};

const EightBit& eight_bit() {
  static const EightBit table;
  return table;
}

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The B-bit unsigned integer at bit `bit` of data, which has 8 readable
// bytes past any value.
inline std::uint64_t bits_at(const std::uint8_t* data, std::uint64_t bit, std::uint64_t mask) {
  std::uint64_t word;
  std::memcpy(&word, data + (bit >> 3), 8);
  return (word >> (bit & 7)) & mask;
}

}  // namespace

// Turns one block into header_.samples counts of the first allele, NaN for missing. It strips the
// length fields, unpacks into the thread's plain buffer, checks the layout and then converts. The
// code after each bad() relies on it not returning, and values may be partly filled when it is
// called.
void BgenSource::decode(std::ptrdiff_t row, const std::uint8_t* block, double* values) const {
  Scratch& s = scratch();
  const std::int64_t n = header_.samples;
  const std::int64_t length = bytes_[row];
  auto bad = [&](const std::string& what) {
    file_->fail("has " + what + " in the genotypes of row " + std::to_string(row + 1) +
                " (byte " + std::to_string(offsets_[row]) + ")");
  };
  const std::uint8_t* data = block;
  std::int64_t size = length;
  std::int64_t expected = -1;
  // Layout 1 does not store its unpacked size, which follows from the sample count.
  if (header_.layout == 1) expected = 6 * n;
  if (!(header_.layout == 1 && header_.compression == BgenCompression::none)) {
    const std::int64_t stored = u32(block);
    if (stored + 4 != length) bad("a block length that does not match the file");
    data = block + 4;
    size = stored;
    // Compressed layout 2 puts the unpacked size in front of the stream and counts it in the
    // stored length: 104 stored bytes are 4 of size and 100 of stream.
    if (header_.layout == 2 && header_.compression != BgenCompression::none) {
      if (size < 4) bad("a truncated block");
      expected = u32(data);
      data += 4;
      size -= 4;
    }
  }
  if (header_.compression != BgenCompression::none) {
    // A layout 2 size comes from 32 bits and stays below this bound of 2^34; layout 1's 6 * n
    // passes it from about 2.86 billion samples.
    if (expected < 0 || expected > (std::int64_t(1) << 34)) bad("an impossible block size");
    // The 8 extra bytes let bits_at() load a whole word at the last value. What they contain does
    // not matter, as the mask drops it.
    s.plain.resize(static_cast<std::size_t>(expected) + 8);
    if (header_.compression == BgenCompression::zlib) {
      if (!inflate_exactly(s, data, size, expected)) bad("corrupt zlib data");
    } else {
#ifdef QUORVEX_HAVE_ZSTD
      if (!s.unzstd) s.unzstd = ZSTD_createDCtx();
      if (!s.unzstd) throw std::bad_alloc();
      const std::size_t got =
          ZSTD_decompressDCtx(s.unzstd, s.plain.data(), static_cast<std::size_t>(expected), data,
                              static_cast<std::size_t>(size));
      if (ZSTD_isError(got) || static_cast<std::int64_t>(got) != expected) {
        bad("corrupt zstd data");
      }
#endif
    }
    data = s.plain.data();
    size = expected;
  } else {
    // Uncompressed data is copied too, because the last block in the packed buffer has no spare
    // bytes behind it for bits_at().
    s.plain.assign(data, data + size);
    s.plain.resize(static_cast<std::size_t>(size) + 8);
    data = s.plain.data();
  }

  if (header_.layout == 1) {
    if (size != 6 * n) bad("a block of the wrong size");
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint8_t* p = data + 6 * i;
      const std::uint32_t a = u16(p), b = u16(p + 2), c = u16(p + 4);
      // The three numbers are the probabilities of the genotypes 11, 12 and 22 in units of
      // 1/32768, and all three zero means missing. For example 16384, 16384, 0 gives 49152 / 32768
      // = 1.5 copies.
      values[i] = (a | b | c) == 0 ? kNaN : static_cast<double>(2 * a + b) / 32768.0;
    }
    return;
  }

  // The fixed part is 4 bytes of sample count, 2 of allele count, 2 of ploidy limits, one per
  // sample, then the phasing flag and the depth: 10 + n. This test has to come before the reads at
  // 8 + n and 9 + n.
  if (size < 10 + n) bad("a truncated block");
  if (u32(data) != n) bad("a sample count that differs from the header's");
  const std::uint16_t alleles = u16(data + 4);
  if (alleles != 2) bad(std::to_string(alleles) + " alleles, where 2 are read");
  const std::uint8_t pmin = data[6], pmax = data[7];
  const std::uint8_t* ploidy = data + 8;
  const bool phased = data[8 + n] != 0;
  if (data[8 + n] > 1) bad("a phasing flag that is neither 0 nor 1");
  const int depth = data[9 + n];
  if (depth < 1 || depth > 32) bad("a probability depth of " + std::to_string(depth) + " bits");
  if (pmin != 2 || pmax != 2) bad("ploidy other than 2");
  const std::uint8_t* probs = data + 10 + n;
  // Two alleles and ploidy 2 mean two stored values per sample, phased or not, and missing samples
  // keep their place. Three samples at 10 bits take 60 bits, rounded up to 8 bytes.
  const std::int64_t needed = (2 * n * depth + 7) / 8;
  if (size - 10 - n != needed) bad("a probability block of the wrong size");
  const double scale = static_cast<double>((std::uint64_t(1) << depth) - 1);
  const std::uint64_t mask = (std::uint64_t(1) << depth) - 1;
  // unphased: 2 P(11) + P(12); phased: P(hap 1 = allele 1) + P(hap 2 = allele 1)
  const std::uint64_t first = phased ? 1 : 2;
  if (depth == 8) {
    const double* table = eight_bit().value;
    for (std::int64_t i = 0; i < n; ++i) values[i] = table[first * probs[2 * i] + probs[2 * i + 1]];
  } else if (depth == 16) {
    for (std::int64_t i = 0; i < n; ++i) {
      values[i] = static_cast<double>(first * u16(probs + 4 * i) + u16(probs + 4 * i + 2)) / scale;
    }
  } else {
    // Other depths need not start on a byte boundary, so the values are picked out by bit
    // position.
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint64_t bit = static_cast<std::uint64_t>(2 * i) * depth;
      const std::uint64_t a = bits_at(probs, bit, mask);
      const std::uint64_t b = bits_at(probs, bit + depth, mask);
      values[i] = static_cast<double>(first * a + b) / scale;
    }
  }
  // Most blocks are diploid throughout with nothing missing: eight ploidy
  // bytes of 2 at a time, and only a block with something else is walked.
  std::int64_t i = 0;
  const std::uint64_t all_two = 0x0202020202020202ull;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, ploidy + i, 8);
    if (word != all_two) break;
  }
  for (; i < n; ++i) {
    // The top bit marks a missing sample, whose ploidy is then not looked at; the low six bits are
    // the ploidy.
    if (ploidy[i] & 0x80) {
      values[i] = kNaN;
    } else if ((ploidy[i] & 0x3f) != 2) {
      bad("ploidy other than 2");
    }
  }
}

// Row r goes to out + (r - begin) * stride. Rows are grouped into runs that one read can cover,
// and an empty range reads nothing.
void BgenSource::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                      std::ptrdiff_t stride) const {
  if (begin < 0 || end < begin || end > rows()) {
    throw std::out_of_range("rows outside the variants read from '" + file_->path() +
                            "' were asked for");
  }
  Scratch& s = scratch();
  std::ptrdiff_t k = begin;
  while (k < end) {
    // a run of adjacent blocks is one read, up to a window's worth
    std::ptrdiff_t run = 1;
    std::int64_t total = bytes_[k];
    // A run goes on while the next block lies behind the last one, the whole span fits and the
    // gap, usually the next variant's header, is under 4096 bytes. Blocks at 1000 (500 bytes) and
    // 1540 (400 bytes) make one read of 940. Repeated or backward rows start a new run, and a
    // first block larger than the window is read alone.
    while (k + run < end && offsets_[k + run] >= offsets_[k + run - 1] + bytes_[k + run - 1] &&
           offsets_[k + run] - offsets_[k] + bytes_[k + run] <= std::max(kWindow, total) &&
           offsets_[k + run] - (offsets_[k + run - 1] + bytes_[k + run - 1]) < 4096) {
      total = offsets_[k + run] - offsets_[k] + bytes_[k + run];
      ++run;
    }
    s.packed.resize(static_cast<std::size_t>(total));
    file_->read_at(offsets_[k], total, s.packed.data());
    for (std::ptrdiff_t r = k; r < k + run; ++r) {
      const std::uint8_t* block = s.packed.data() + (offsets_[r] - offsets_[k]);
      // decode() produces a value for each sample in the file, so it is handed to subset_ as a
      // callback instead of being pointed at out. It leaves s.packed alone, which keeps block
      // valid.
      subset_.fill(out + (r - begin) * stride, [&](double* values) { decode(r, block, values); });
    }
    k += run;
  }
}

}  // namespace quorvex

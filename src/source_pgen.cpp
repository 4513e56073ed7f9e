// Reads take one positioned read per run of adjacent rows, as the .bed
// reader does; 2-bit rows decode through the .bed's own table, so a .pgen of
// hard calls gives the .bed's values bit for bit.
#include "source_pgen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#ifdef QUORVEX_HAVE_ZSTD
#include <zstd.h>
#endif

#include "source_bed.h"

namespace quorvex {

namespace {

// Writes variants to one flat file, each as packed 2-bit codes (kind 0) or 16-bit dosages (kind
// 1), and reads them back as doubles or bit planes. append_pgen_rows() lays rows end to end and
// reports each one's kind and length; the file itself stores neither, so PgenRows must be given
// kinds and offsets that match it. Its constructor checks these against the file size once, and
// the read methods then rely on them. Those methods change no member and use buffers of the
// calling thread. unzstd_file() stands apart from this path.
constexpr double kUnit = 16384.0;
// Lies outside the dosage range, whose top is 2 * 16384 = 32768, so a missing value cannot be
// mistaken for a dosage.
constexpr std::uint16_t kMissing = 65535;

// With 5 samples a row takes 2 bytes as kind 0 and 10 as kind 1. Any nonzero kind counts as wide
// here, so the constructor tests the kind before it asks for a length.
std::int64_t row_bytes(int kind, std::int64_t samples) {
  return kind == 0 ? bed_bytes_per_marker(samples) : 2 * samples;
}

[[noreturn]] void write_failed(const std::string& path) {
  throw file_error("the temporary file '" + path + "' could not be written: " +
                   std::strerror(errno));
}

}  // namespace

// Opens for appending, so each call adds to what earlier calls wrote. When a value is refused, the
// block's earlier variants are already in the file, in kinds and in bytes, and repeating the call
// would add them twice.
void append_pgen_rows(const std::string& path, const double* x, std::int64_t samples,
                      std::int64_t variants, std::vector<int>& kinds,
                      std::vector<std::int64_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) write_failed(path);
  std::vector<std::int8_t> counts(static_cast<std::size_t>(samples));
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(bed_bytes_per_marker(samples)));
  std::vector<std::uint16_t> wide(static_cast<std::size_t>(samples));
  for (std::int64_t k = 0; k < variants; ++k) {
    const double* v = x + k * samples;
    bool hard = true;
    // A single value such as 0.5 ends the scan and makes the whole variant wide; kinds are never
    // mixed within a row.
    for (std::int64_t i = 0; i < samples && hard; ++i) {
      hard = std::isnan(v[i]) || v[i] == 0 || v[i] == 1 || v[i] == 2;
    }
    std::size_t wrote = 0, want = 0;
    if (hard) {
      for (std::int64_t i = 0; i < samples; ++i) {
        counts[i] = std::isnan(v[i]) ? -1 : static_cast<std::int8_t>(v[i]);
      }
      encode_marker(counts.data(), samples, packed.data());
      want = packed.size();
      wrote = std::fwrite(packed.data(), 1, want, f);
    } else {
      for (std::int64_t i = 0; i < samples; ++i) {
        // 0.5 gives 8192 and is stored; 0.1 gives 1638.4 and is refused. Scaling by a power of two
        // does not round, so the floor() test below is exact.
        const double units = v[i] * kUnit;
        if (std::isnan(v[i])) {
          wide[i] = kMissing;
        } else if (units >= 0 && units <= 2 * kUnit && units == std::floor(units)) {
          wide[i] = static_cast<std::uint16_t>(units);
        } else {
          std::fclose(f);
          throw std::invalid_argument("a dosage of " + std::to_string(v[i]) +
                                      " is not one a .pgen can hold");
        }
      }
      want = 2 * wide.size();
      wrote = std::fwrite(wide.data(), 1, want, f);
    }
    if (wrote != want) {
      std::fclose(f);
      write_failed(path);
    }
    kinds.push_back(hard ? 0 : 1);
    bytes.push_back(static_cast<std::int64_t>(want));
  }
  // Buffered bytes may reach the disk only at the close, so a full disk can first show here.
  if (std::fclose(f) != 0) write_failed(path);
}

PgenRows::PgenRows(std::shared_ptr<const InputFile> file, std::int64_t samples,
                   std::vector<std::int64_t> offsets, std::vector<int> kinds,
                   std::vector<std::int64_t> individuals, bool calls)
    : file_(std::move(file)),
      samples_(samples),
      offsets_(std::move(offsets)),
      kinds_(std::move(kinds)),
      subset_(std::move(individuals), samples, file_->path()),
      calls_(calls) {
  if (offsets_.size() != kinds_.size()) {
    throw std::invalid_argument("a .pgen source needs one kind per row");
  }
  for (std::size_t k = 0; k < offsets_.size(); ++k) {
    // The kind is tested first because row_bytes() needs a valid one. Subtracting from the file
    // size avoids overflow for a huge offset, and a file shorter than one row gives a negative
    // bound that every offset exceeds.
    if ((kinds_[k] != 0 && kinds_[k] != 1) || offsets_[k] < 0 ||
        offsets_[k] > file_->size() - row_bytes(kinds_[k], samples_)) {
      file_->fail("does not hold row " + std::to_string(k + 1) +
                  ": it was changed since the fileset was described");
    }
  }
}

void PgenRows::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                    std::ptrdiff_t stride) const {
  if (begin < 0 || end < begin || end > rows()) {
    throw std::out_of_range("rows outside the variants of the fileset were asked for");
  }
  // Entries follow the .bed codes 00, 01, 10, 11: two copies, missing, one copy, none.
  const DecodeTable raw = {{2.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 0.0}};
  thread_local std::vector<std::uint8_t> buffer;
  const std::int64_t limit = std::int64_t(1) << 20;
  std::ptrdiff_t k = begin;
  while (k < end) {
    std::ptrdiff_t run = 1;
    std::int64_t total = row_bytes(kinds_[k], samples_);
    // The limit is tested before a row is added, so a read may pass 1 MiB by up to one row, and a
    // longer row is still read whole. A repeated or out-of-order row does not start where the run
    // ends, so it begins a new run.
    while (k + run < end && offsets_[k + run] == offsets_[k] + total && total < limit) {
      total += row_bytes(kinds_[k + run], samples_);
      ++run;
    }
    buffer.resize(static_cast<std::size_t>(total));
    file_->read_at(offsets_[k], total, buffer.data());
    for (std::ptrdiff_t r = k; r < k + run; ++r) {
      const std::uint8_t* bytes = buffer.data() + (offsets_[r] - offsets_[k]);
      subset_.fill(out + (r - begin) * stride, [&](double* dst) {
        if (kinds_[r] == 0) {
          decode_packed(bytes, samples_, raw, dst);
          return;
        }
        for (std::int64_t i = 0; i < samples_; ++i) {
          // Joined byte by byte, low byte first, because a wide row may start at an odd address
          // after a packed one. Bytes 0x00 0x20 give 8192, hence 0.5.
          const std::uint16_t u = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
          dst[i] = u == kMissing ? std::numeric_limits<double>::quiet_NaN() : u / kUnit;
        }
      });
    }
    k += run;
  }
}

bool PgenRows::read_call_planes(std::ptrdiff_t begin, std::ptrdiff_t end,
                                std::uint64_t* out) const {
  // False leaves out untouched and tells the caller to use read(). The steps below take every row
  // as 2-bit codes of one width, which holds only if calls was passed truthfully.
  if (!calls_ || !subset_.whole()) return false;
  if (begin < 0 || end < begin || end > rows()) {
    throw std::out_of_range("rows outside the variants of the fileset were asked for");
  }
  const std::int64_t width = bed_bytes_per_marker(samples_);
  const std::ptrdiff_t stride = 4 * plane_words(static_cast<std::ptrdiff_t>(samples_));
  thread_local std::vector<std::uint8_t> buffer;
  // For 1000 samples a row is 250 bytes, so up to 4194 rows share a read; the minimum of 1 keeps
  // rows longer than 1 MiB readable.
  const std::ptrdiff_t per_read = std::max<std::ptrdiff_t>(1, (std::int64_t(1) << 20) / width);
  std::ptrdiff_t k = begin;
  while (k < end) {
    std::ptrdiff_t run = 1;
    while (k + run < end && run < per_read && offsets_[k + run] == offsets_[k] + run * width) ++run;
    buffer.resize(static_cast<std::size_t>(run * width));
    file_->read_at(offsets_[k], run * width, buffer.data());
    for (std::ptrdiff_t r = 0; r < run; ++r) {
      planes_from_codes(buffer.data() + r * width, samples_, out + (k + r - begin) * stride);
    }
    k += run;
  }
  return true;
}

void unzstd_file(const std::string& from, const std::string& to) {
#ifdef QUORVEX_HAVE_ZSTD
  InputFile in(from, ".pvar.zst file");
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (!out) write_failed(to);
  ZSTD_DStream* z = ZSTD_createDStream();
  ZSTD_initDStream(z);
  std::vector<std::uint8_t> src(ZSTD_DStreamInSize()), dst(ZSTD_DStreamOutSize());
  std::int64_t at = 0;
  std::size_t last = 0;
  while (at < in.size()) {
    const std::int64_t take = std::min<std::int64_t>(static_cast<std::int64_t>(src.size()), in.size() - at);
    in.read_at(at, take, src.data());
    at += take;
    ZSTD_inBuffer input = {src.data(), static_cast<std::size_t>(take), 0};
    // One input chunk can expand to more than dst holds, so decompression repeats, writing each
    // filled part, until the chunk is used up.
    while (input.pos < input.size) {
      ZSTD_outBuffer output = {dst.data(), dst.size(), 0};
      last = ZSTD_decompressStream(z, &output, &input);
      if (ZSTD_isError(last)) {
        ZSTD_freeDStream(z);
        std::fclose(out);
        in.fail("is not a valid zstd file");
      }
      if (std::fwrite(dst.data(), 1, output.pos, out) != output.pos) {
        ZSTD_freeDStream(z);
        std::fclose(out);
        write_failed(to);
      }
    }
  }
  ZSTD_freeDStream(z);
  if (std::fclose(out) != 0) write_failed(to);
  // Zero means the last call finished a frame and flushed it; anything else means that more input
  // was expected.
  if (last != 0) in.fail("is truncated: its zstd stream does not end");
#else
  (void)to;
  throw file_error("the file '" + from + "' is compressed with zstd, which this build of quorvex "
                   "cannot read: install libzstd (Debian: libzstd-dev) and reinstall quorvex");
#endif
}

}  // namespace quorvex

// Handles are pooled: a reading thread takes an idle one (or opens a new
// one) for the length of a read and gives it back, so threads never share
// htslib's state and a block of consecutive records costs no seek, since a
// handle remembers where its last record ended. A split multi-allelic
// record is decoded once for all its rows. The sums that make a count (GT
// copies, GP terms) are exact or in a fixed order, so a value depends on the
// record alone.
#include "source_vcf.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "source_file.h"

#ifdef QUORVEX_HAVE_HTSLIB
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>
#endif

namespace quorvex {

// Indexes a VCF or BCF file in one pass, then decodes chosen records by position into counts of
// one ALT allele per sample. index_vcf() gives each row a file offset and an allele number, and
// VcfSource takes such pairs back, so both sides must measure offsets with tell(). A read borrows
// a Handle from the mutex-guarded pool, seeks only when the handle is not already at the record,
// and lets decode_record() turn the chosen FORMAT field into doubles, NaN for missing. Built
// without htslib, the same entry points exist but indexing, construction and reading throw.
const char* const kNoHtslib =
    "VCF and BCF files need htslib, which this build of quorvex was made without: "
    "install htslib (Debian: apt-get install libhts-dev) and reinstall quorvex";

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Indexed by the numeric value of VcfField, so the order here must follow that enum.
const char* const kFieldNames[] = {"GT", "DS", "GP", "HDS"};

[[noreturn]] void vcf_fail(const std::string& path, const std::string& what) {
  throw file_error("the VCF file '" + path + "' " + what);
}

}  // namespace

#ifdef QUORVEX_HAVE_HTSLIB

bool vcf_available() { return true; }

// Everything one thread needs to read on its own. next and loaded describe the state of fp and
// rec, so whatever moves the file or refills rec must update them too.
struct VcfSource::Handle {
  htsFile* fp = nullptr;
  bcf_hdr_t* hdr = nullptr;
  bcf1_t* rec = nullptr;
  std::int64_t next = -1;    // where the last record read ended
  std::int64_t loaded = -1;  // the offset of the record in rec
  // htslib allocates and enlarges these arrays and records their capacity beside them. They are
  // kept from record to record, and must be released with free(), not delete.
  int32_t* ints = nullptr;
  int nints = 0;
  float* floats = nullptr;
  int nfloats = 0;
  // Also runs on a half-built handle when open_handle() throws, hence the null tests.
  ~Handle() {
    std::free(ints);
    std::free(floats);
    if (rec) bcf_destroy(rec);
    if (hdr) bcf_hdr_destroy(hdr);
    if (fp) hts_close(fp);
  }
};

namespace {

// For BGZF this is a virtual offset, the block's file address times 65536 plus the place inside
// the block: 20 bytes into a block at 1000 gives 65536020. For plain files it is a byte position.
// Offsets may therefore be compared for equality and passed to seek(), but their differences are
// not lengths.
std::int64_t tell(htsFile* fp) {
  return fp->is_bgzf ? static_cast<std::int64_t>(bgzf_tell(fp->fp.bgzf))
                     : static_cast<std::int64_t>(htell(fp->fp.hfile));
}

// bgzf_seek() returns 0 on success and hseek() the new position; both are negative on failure.
bool seek(htsFile* fp, std::int64_t at) {
  return fp->is_bgzf ? bgzf_seek(fp->fp.bgzf, at, SEEK_SET) >= 0
                     : hseek(fp->fp.hfile, at, SEEK_SET) >= 0;
}

std::unique_ptr<VcfSource::Handle> open_handle(const std::string& path) {
  // htslib's own complaints would reach the console beside the error that
  // names the file and the record
  hts_set_log_level(HTS_LOG_OFF);
  auto h = std::make_unique<VcfSource::Handle>();
  h->fp = hts_open(path.c_str(), "r");
  if (!h->fp) vcf_fail(path, "could not be opened");
  const htsFormat* format = hts_get_format(h->fp);
  if (format->format != vcf && format->format != bcf) {
    vcf_fail(path, "is neither a VCF nor a BCF file");
  }
  // Plain gzip has no blocks to seek to. It is tested ahead of the general case so that the
  // message can name the remedy.
  if (format->compression == gzip) {
    vcf_fail(path, "is compressed with gzip rather than BGZF, which cannot be read by position: "
                   "recompress it with bgzip (or give it uncompressed)");
  }
  if (format->compression != no_compression && format->compression != bgzf) {
    vcf_fail(path, "is compressed in a way that cannot be read by position");
  }
  h->hdr = bcf_hdr_read(h->fp);
  if (!h->hdr) vcf_fail(path, "has no readable header");
  h->rec = bcf_init();
  // The header has just been consumed, so this is the offset of the first record, and a read that
  // starts there needs no seek.
  h->next = tell(h->fp);
  return h;
}

// FILTER, INFO and FORMAT names share one dictionary, so finding the id is not enough: an INFO
// field DS must not pass for a FORMAT one.
bool has_format_field(const bcf_hdr_t* hdr, const char* name) {
  const int id = bcf_hdr_id2int(hdr, BCF_DT_ID, name);
  return id >= 0 && bcf_hdr_idinfo_exists(hdr, BCF_HL_FMT, id);
}

}  // namespace

VcfIndex index_vcf(const std::string& path, VcfField field, bool split) {
  std::unique_ptr<VcfSource::Handle> h = open_handle(path);
  VcfIndex out;
  const int n = bcf_hdr_nsamples(h->hdr);
  if (n < 1) vcf_fail(path, "has no samples");
  for (int i = 0; i < n; ++i) out.samples.push_back(h->hdr->samples[i]);
  const char* name = kFieldNames[static_cast<int>(field)];
  if (!has_format_field(h->hdr, name)) {
    vcf_fail(path, std::string("has no FORMAT field ") + name + " in its header");
  }
  for (;;) {
    // Taken before the read, since bcf_read() leaves the file at the start of the following
    // record.
    const std::int64_t at = tell(h->fp);
    const int rc = bcf_read(h->fp, h->hdr, h->rec);
    if (rc == -1) break;
    // -1 is the normal end of the file; lower codes, or an errcode on the record, mean it could
    // not be parsed.
    if (rc < -1 || h->rec->errcode) {
      vcf_fail(path, "could not be read at record " + std::to_string(out.records + 1) +
                         ": it is damaged or truncated");
    }
    ++out.records;
    // Unpacks no further than the ID and the alleles; the index needs no sample data.
    bcf_unpack(h->rec, BCF_UN_STR);
    const int alleles = h->rec->n_allele;
    if (alleles > 2) ++out.multiallelic;
    // Skipped records still count in records and multiallelic, though they give no row.
    if (alleles > 2 && !split) continue;
    // Alleles A, C, T give two rows, k = 1 and k = 2, with the same offset. A record without ALT
    // still gives one row, whose alt is ".".
    const int last = std::max(1, alleles - 1);
    for (int k = 1; k <= last; ++k) {
      out.chromosome.push_back(bcf_seqname_safe(h->hdr, h->rec));
      // htslib counts positions from 0, VCF from 1.
      out.position.push_back(static_cast<double>(h->rec->pos) + 1);
      const char* id = h->rec->d.id;
      out.id.push_back(id && std::string(id) != "." ? id : "");
      out.ref.push_back(h->rec->d.allele[0]);
      out.alt.push_back(alleles > k ? h->rec->d.allele[k] : ".");
      out.offset.push_back(at);
      out.allele.push_back(k);
    }
  }
  return out;
}

// open_first() runs while subset_ is being initialised and uses path_, mutex_ and idle_, so the
// class must declare these three before subset_.
VcfSource::VcfSource(std::string path, VcfField field, std::vector<std::int64_t> offsets,
                     std::vector<std::int32_t> alleles, std::vector<std::int64_t> individuals)
    : path_(std::move(path)),
      field_(field),
      offsets_(std::move(offsets)),
      alleles_(std::move(alleles)),
      subset_(std::move(individuals), open_first(), path_) {
  if (offsets_.size() != alleles_.size()) {
    throw std::invalid_argument("a VCF source needs one allele per row of '" + path_ + "'");
  }
}

// Defined here because destroying the pooled handles needs the complete Handle type.
VcfSource::~VcfSource() = default;

// Returns the sample count from the header and leaves the handle in the pool, so the first read
// need not open the file again.
std::int64_t VcfSource::open_first() {
  std::unique_ptr<Handle> h = open_handle(path_);
  const std::int64_t n = bcf_hdr_nsamples(h->hdr);
  give(std::move(h));
  return n;
}

// The lock is released before a file is opened, so a slow open does not hold up other threads. The
// pool grows only when it has no idle handle to lend.
std::unique_ptr<VcfSource::Handle> VcfSource::take() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return open_handle(path_);
}

void VcfSource::give(std::unique_ptr<Handle> h) const {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(h));
}

namespace {

// The count of ALT allele k for every sample of the loaded record.
void decode_record(VcfSource::Handle& h, VcfField field, int k, std::int64_t n, double* v) {
  const int alleles = h.rec->n_allele;
  if (field == VcfField::GT) {
    const int got = bcf_get_genotypes(h.hdr, h.rec, &h.ints, &h.nints);
    if (got <= 0) {
      for (std::int64_t i = 0; i < n; ++i) v[i] = kNaN;
      return;
    }
    // htslib pads every sample to the highest ploidy in the record, so got is n times that width.
    const int ploidy = got / static_cast<int>(n);
    for (std::int64_t i = 0; i < n; ++i) {
      const int32_t* g = h.ints + i * ploidy;
      int copies = 0;
      bool missing = false;
      // A haploid call in a diploid record ends early with the vector-end mark. For k = 2, 1/2
      // counts 1 and 2/2 counts 2; ./2 is NaN, as one missing allele makes the whole call missing.
      for (int j = 0; j < ploidy && g[j] != bcf_int32_vector_end; ++j) {
        if (bcf_gt_is_missing(g[j])) missing = true;
        copies += bcf_gt_allele(g[j]) == k;
      }
      v[i] = missing || (ploidy > 0 && g[0] == bcf_int32_vector_end) ? kNaN : copies;
    }
    return;
  }
  const char* name = kFieldNames[static_cast<int>(field)];
  const int got = bcf_get_format_float(h.hdr, h.rec, name, &h.floats, &h.nfloats);
  // Nothing usable for this field in the record: every sample is missing, and the read goes on.
  if (got <= 0) {
    for (std::int64_t i = 0; i < n; ++i) v[i] = kNaN;
    return;
  }
  const int per = got / static_cast<int>(n);
  // Absent, missing and padding entries all become NaN, which then carries through the sums below.
  auto value = [&](const float* f, int at) {
    return at < per && !bcf_float_is_missing(f[at]) && !bcf_float_is_vector_end(f[at])
               ? static_cast<double>(f[at])
               : kNaN;
  };
  const int alts = std::max(1, alleles - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    const float* f = h.floats + i * per;
    if (field == VcfField::DS) {
      v[i] = value(f, k - 1);
    } else if (field == VcfField::HDS) {
      // Each haplotype holds one value per ALT allele. With two ALT alleles, two haplotypes and k
      // = 2, the entries added are f[1] and f[3].
      double total = 0;
      for (int hap = 0; hap * alts < per; ++hap) total += value(f, hap * alts + k - 1);
      v[i] = total;
    } else {
      // diploid genotype (a, b), a <= b, sits at b (b + 1) / 2 + a
      double total = 0;
      // With three alleles and k = 2, the genotypes that carry it are (0,2), (1,2) and (2,2), at
      // 3, 4 and 5, so the count is f[3] + f[4] + 2 f[5]. Genotypes without k are passed over, so
      // a missing probability there does no harm.
      for (int b = 0; b < alleles; ++b) {
        for (int a = 0; a <= b; ++a) {
          const int copies = (a == k) + (b == k);
          if (copies) total += copies * value(f, b * (b + 1) / 2 + a);
        }
      }
      v[i] = total;
    }
  }
}

}  // namespace

void VcfSource::read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
                     std::ptrdiff_t stride) const {
  if (begin < 0 || end < begin || end > rows()) {
    throw std::out_of_range("rows outside the variants read from '" + path_ + "' were asked for");
  }
  std::unique_ptr<Handle> h = take();
  const std::int64_t n = subset_.samples();
  for (std::ptrdiff_t r = begin; r < end; ++r) {
    const std::int64_t at = offsets_[r];
    // Rows split from one record share its offset, so the second finds it already loaded and only
    // decodes another allele.
    if (h->loaded != at) {
      if (h->next != at && !seek(h->fp, at)) {
        vcf_fail(path_, "could not be read at row " + std::to_string(r + 1) +
                            ": it was changed since it was described");
      }
      // rec is about to be overwritten, so it counts as empty until the read succeeds.
      h->loaded = -1;
      const int rc = bcf_read(h->fp, h->hdr, h->rec);
      // Here even the end of the file is an error, because the index promised a record at this
      // offset.
      if (rc != 0 || h->rec->errcode) {
        vcf_fail(path_, "could not be read at row " + std::to_string(r + 1) +
                            ": it is damaged or was changed since it was described");
      }
      h->next = tell(h->fp);
      h->loaded = at;
    }
    subset_.fill(out + (r - begin) * stride,
                 [&](double* values) { decode_record(*h, field_, alleles_[r], n, values); });
  }
  // Reached only on success; after an exception the handle is destroyed instead, so one left in an
  // uncertain state never returns to the pool.
  give(std::move(h));
}

#else

bool vcf_available() { return false; }

// Empty, but it must be a complete type for the pool's unique_ptr members to be destroyed.
struct VcfSource::Handle {};

VcfIndex index_vcf(const std::string&, VcfField, bool) { throw std::runtime_error(kNoHtslib); }

// open_first() throws during initialisation, so no VcfSource ever exists in this build, and the
// members below only satisfy the class declaration.
VcfSource::VcfSource(std::string path, VcfField field, std::vector<std::int64_t> offsets,
                     std::vector<std::int32_t> alleles, std::vector<std::int64_t> individuals)
    : path_(std::move(path)), field_(field), subset_(std::move(individuals), open_first(), path_) {
  (void)offsets;
  (void)alleles;
}

VcfSource::~VcfSource() = default;
std::int64_t VcfSource::open_first() { throw std::runtime_error(kNoHtslib); }
void VcfSource::read(std::ptrdiff_t, std::ptrdiff_t, double*, std::ptrdiff_t) const {
  throw std::runtime_error(kNoHtslib);
}
std::unique_ptr<VcfSource::Handle> VcfSource::take() const { return nullptr; }
void VcfSource::give(std::unique_ptr<Handle>) const {}

#endif

}  // namespace quorvex

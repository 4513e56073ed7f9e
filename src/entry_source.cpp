// The entries of the genotype files other than the .bed's own: what a
// constructor needs to describe a file, the raw rows for small uses and for
// conversion to a .bed, and the stream probe the format benchmark times.
// The R constructors check the files first; these check again whatever
// could crash or write garbage, and every failure names the file.
//
// quorvex_bgen_index(path)
//   list(samples (ids or NULL), count, layout, compression, id, rsid,
//   chromosome, position, alleles (count), a1, a2, offset, bytes).
// quorvex_vcf_index(path, field, split)
//   list(samples, chromosome, position, id, a1 (the ALT allele counted), a2
//   (REF), offset, allele, records, multiallelic); field 0..3 for GT, DS,
//   GP, HDS.
// quorvex_pgen_append(path, x)
//   appends the variants of x (samples x variants, from pgenlibr) to the
//   file of raw rows at path; list(kinds, bytes).
// quorvex_unzstd(from, to)
//   a .pvar.zst decompressed whole.
// quorvex_source_read(native, rows, layer)
//   the chosen rows (1-based) as a markers x individuals double matrix:
//   layer -1 the raw values, NA for missing; 0 through the imputing layer;
//   1 imputed and centred.
// quorvex_source_rows(native, rows, center, model)
//   the chosen rows (1-based) as the model layer gives them (source_open.h):
//   imputed, centred on request or adjusted by the covariate model; for the
//   chain, which works on a matrix in memory.
// quorvex_source_write_bed(native, rows, path, threads)
//   the chosen rows as a .bed: a value within 0.1 of 0, 1 or 2 is that hard
//   call, anything else (and NA) a missing genotype.
// quorvex_source_stream_probe(native, center, threads)
//   every row through the imputing layer in blocks, as the window kernel
//   reads them; returns the row sums.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "source_bed.h"
#include "source_args.h"
#include "poll_r.h"
#include "result_list.h"
#include "result_matrix.h"
#include "source_bgen.h"
#include "source_imputed.h"
#include "source_native.h"
#include "source_open.h"
#include "source_pgen.h"
#include "source_vcf.h"

namespace {

SEXP strings(const std::vector<std::string>& v) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i),
                   Rf_mkCharLenCE(v[i].data(), static_cast<int>(v[i].size()), CE_UTF8));
  }
  return out;
}

SEXP doubles(const std::vector<double>& v) {
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) REAL(out)[i] = v[i];
  return out;
}

// A named list built inside r_safe: every element is made and protected in
// turn, then the list, so an allocation failure unwinds cleanly.
struct NamedList {
  std::vector<const char*> names;
  std::vector<SEXP> values;
  void add(const char* name, SEXP protected_value) {
    names.push_back(name);
    values.push_back(protected_value);
  }
  SEXP finish() {
    const R_xlen_t n = static_cast<R_xlen_t>(values.size());
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
    SEXP nm = Rf_protect(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) {
      SET_VECTOR_ELT(out, i, values[i]);
      SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    Rf_unprotect(static_cast<int>(n) + 2);
    return out;
  }
};

std::int8_t hard_call(double v) {
  if (std::isnan(v)) return -1;
  const double nearest = std::round(v);
  if (std::fabs(v - nearest) > 0.1 || nearest < 0 || nearest > 2) return -1;
  return static_cast<std::int8_t>(nearest);
}

}  // namespace

extern "C" SEXP quorvex_bgen_index(SEXP path) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const std::string file = quorvex::as_path(call, path, "path");
    quorvex::InputFile input(file, "BGEN file");
    const quorvex::BgenHeader header = quorvex::read_bgen_header(input);
    const std::vector<std::string> samples = quorvex::read_bgen_samples(input, header);
    const std::vector<quorvex::BgenVariant> variants = quorvex::scan_bgen_variants(input, header);
    const std::size_t m = variants.size();
    std::vector<std::string> id(m), rsid(m), chromosome(m), a1(m), a2(m);
    std::vector<double> position(m), alleles(m), offset(m), bytes(m);
    for (std::size_t k = 0; k < m; ++k) {
      const quorvex::BgenVariant& v = variants[k];
      id[k] = v.id;
      rsid[k] = v.rsid;
      chromosome[k] = v.chromosome;
      position[k] = v.position;
      alleles[k] = static_cast<double>(v.alleles.size());
      a1[k] = v.alleles.empty() ? "" : v.alleles[0];
      a2[k] = v.alleles.size() < 2 ? "" : v.alleles[1];
      offset[k] = static_cast<double>(v.offset);
      bytes[k] = static_cast<double>(v.bytes);
    }
    const char* compression[] = {"none", "zlib", "zstd"};
    return quorvex::r_safe(call, [&]() {
      NamedList out;
      if (header.sample_ids) {
        out.add("samples", strings(samples));
      } else {
        out.add("samples", Rf_protect(R_NilValue));
      }
      out.add("count", Rf_protect(Rf_ScalarReal(header.samples)));
      out.add("layout", Rf_protect(Rf_ScalarInteger(header.layout)));
      out.add("compression",
              Rf_protect(Rf_mkString(compression[static_cast<int>(header.compression)])));
      out.add("readable", Rf_protect(Rf_ScalarLogical(
                              quorvex::bgen_compression_available(header.compression))));
      out.add("id", strings(id));
      out.add("rsid", strings(rsid));
      out.add("chromosome", strings(chromosome));
      out.add("position", doubles(position));
      out.add("alleles", doubles(alleles));
      out.add("a1", strings(a1));
      out.add("a2", strings(a2));
      out.add("offset", doubles(offset));
      out.add("bytes", doubles(bytes));
      return out.finish();
    });
  });
}

extern "C" SEXP quorvex_vcf_index(SEXP path, SEXP field, SEXP split) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const std::string file = quorvex::as_path(call, path, "path");
    const int f = quorvex::as_int(call, field);
    if (f < 0 || f > 3) throw std::invalid_argument("field must be 0 to 3");
    const bool divide = quorvex::as_flag(call, split, "split");
    const quorvex::VcfIndex index =
        quorvex::index_vcf(file, static_cast<quorvex::VcfField>(f), divide);
    std::vector<double> offset(index.offset.begin(), index.offset.end());
    std::vector<double> allele(index.allele.begin(), index.allele.end());
    return quorvex::r_safe(call, [&]() {
      NamedList out;
      out.add("samples", strings(index.samples));
      out.add("chromosome", strings(index.chromosome));
      out.add("position", doubles(index.position));
      out.add("id", strings(index.id));
      out.add("a1", strings(index.alt));
      out.add("a2", strings(index.ref));
      out.add("offset", doubles(offset));
      out.add("allele", doubles(allele));
      out.add("records", Rf_protect(Rf_ScalarReal(static_cast<double>(index.records))));
      out.add("multiallelic", Rf_protect(Rf_ScalarReal(static_cast<double>(index.multiallelic))));
      return out.finish();
    });
  });
}

extern "C" SEXP quorvex_pgen_append(SEXP path, SEXP x) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const std::string file = quorvex::as_path(call, path, "path");
    quorvex::NumericMatrix xm(call, x);
    std::vector<int> kinds;
    std::vector<std::int64_t> bytes;
    quorvex::append_pgen_rows(file, xm.data(), xm.nrow(), xm.ncol(), kinds, bytes);
    std::vector<double> k(kinds.begin(), kinds.end()), b(bytes.begin(), bytes.end());
    const R_xlen_t len = static_cast<R_xlen_t>(k.size());
    return quorvex::result_list(call, {{"kinds", len, k.data(), nullptr, 0},
                                       {"bytes", len, b.data(), nullptr, 0}});
  });
}

extern "C" SEXP quorvex_unzstd(SEXP from, SEXP to) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::unzstd_file(quorvex::as_path(call, from, "from"), quorvex::as_path(call, to, "to"));
    return R_NilValue;
  });
}

extern "C" SEXP quorvex_source_read(SEXP native, SEXP rows, SEXP layer) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int mode = quorvex::as_int(call, layer);
    if (mode < -1 || mode > 1) throw std::invalid_argument("layer must be -1, 0 or 1");
    std::unique_ptr<quorvex::RowSource> source = quorvex::open_raw_source(call, native, rows);
    if (mode >= 0) source = std::make_unique<quorvex::ImputedRows>(std::move(source), mode == 1);
    return quorvex::rows_matrix(call, *source, quorvex::native_path(call, native), true);
  });
}

extern "C" SEXP quorvex_source_rows(SEXP native, SEXP rows, SEXP center, SEXP model) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::RPoll poll(false);
    const quorvex::OpenSource src = quorvex::open_source(call, native, rows, center, model, 1, poll);
    return quorvex::rows_matrix(call, src.rows(), "x", true);
  });
}

extern "C" SEXP quorvex_source_write_bed(SEXP native, SEXP rows, SEXP path) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const std::string out_path = quorvex::as_path(call, path, "path");
    std::unique_ptr<quorvex::RowSource> source = quorvex::open_raw_source(call, native, rows);
    const std::int64_t p = source->rows();
    const std::int64_t n = source->cols();
    quorvex::BedWriter writer(out_path, n, p);
    const std::int64_t block = quorvex::rows_per_block(n, std::int64_t(4) << 20);
    std::vector<double> values(static_cast<std::size_t>(block * n));
    std::vector<std::int8_t> counts(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(writer.bytes_per_marker()));
    quorvex::RPoll poll(false);
    for (std::int64_t begin = 0; begin < p; begin += block) {
      poll.check(static_cast<double>(begin) / static_cast<double>(p));
      const std::int64_t end = std::min(p, begin + block);
      source->read(begin, end, values.data(), n);
      for (std::int64_t r = begin; r < end; ++r) {
        const double* v = values.data() + (r - begin) * n;
        for (std::int64_t j = 0; j < n; ++j) counts[j] = hard_call(v[j]);
        quorvex::encode_marker(counts.data(), n, packed.data());
        writer.write_packed(packed.data(), 1);
      }
    }
    writer.commit();
    return R_NilValue;
  });
}

extern "C" SEXP quorvex_source_stream_probe(SEXP native, SEXP rows, SEXP center, SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const bool centred = quorvex::as_flag(call, center, "center");
    const int nthreads = quorvex::as_int(call, threads);
    if (nthreads < 1) throw std::invalid_argument("threads must be at least 1");
    quorvex::RPoll poll(false);
    quorvex::ImputedRows source(quorvex::open_raw_source(call, native, rows), centred);
    const std::vector<double> sums = quorvex::stream_row_sums(source, nthreads, poll);
    const R_xlen_t len = static_cast<R_xlen_t>(sums.size());
    return quorvex::result_list(call, {{"sums", len, sums.data(), nullptr, 0}});
  });
}

extern "C" SEXP quorvex_has_htslib() { return Rf_ScalarLogical(quorvex::vcf_available()); }

// Fields are looked up by name, so a description may carry more than a
// reader needs (the R side keeps its map beside it); a missing or ill-typed
// field is a programming error on the R side and reported as such.
#include "source_native.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "source_bed.h"
#include "source_args.h"
#include "source_bgen.h"
#include "source_pgen.h"
#include "source_vcf.h"

namespace quorvex {

namespace {


// Whole numbers >= 0 (byte offsets and lengths, 0-based when `one_based`
// is false) from a double or integer vector.
std::vector<std::int64_t> whole_numbers(Call& call, SEXP v, const char* name, bool one_based) {
  // NULL, which field_of also gives for an absent field, becomes an empty vector; for individuals
  // BgenSource takes that as all samples.
  if (v == R_NilValue) return {};
  if (TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) {
    throw std::invalid_argument(std::string("the source's ") + name + " must be numbers");
  }
  const R_xlen_t n = Rf_xlength(v);
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  // A bad entry is only marked inside the r_safe body; the C++ exception is thrown after it has
  // returned.
  r_safe(call, [&]() {
    for (R_xlen_t i = 0; i < n; ++i) {
      const double x = TYPEOF(v) == REALSXP ? REAL(v)[i]
                       : INTEGER(v)[i] == NA_INTEGER ? NAN
                                                     : INTEGER(v)[i];
      // Accepted results are never negative, so -1 can mark a bad entry. With one_based, 1 becomes
      // 0 and 3 becomes 2, while 0, 2.5 and NA become -1. The bound 2^53 is where doubles stop
      // representing every whole number.
      out[i] = std::isfinite(x) && x == std::floor(x) && x >= (one_based ? 1 : 0) && x <= 0x1p53
                   ? static_cast<std::int64_t>(x) - (one_based ? 1 : 0)
                   : -1;
    }
    return R_NilValue;
  });
  for (std::int64_t x : out) {
    if (x < 0) throw std::invalid_argument(std::string("the source's ") + name + " must be whole numbers");
  }
  return out;
}

// Takes the entries of a per-marker vector at 0-based rows, keeping their order and repeats: rows
// {2, 0} of {10, 20, 30} give {30, 10}. The rows must not be negative, which whole_numbers
// ensures; only the upper end is tested here.
template <class T>
std::vector<T> pick(const std::vector<T>& all, const std::vector<std::int64_t>& rows,
                    const std::string& path) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (std::int64_t r : rows) {
    if (r >= static_cast<std::int64_t>(all.size())) {
      // The message goes back to the caller's 1-based numbering: r = 3 against 3 markers is
      // reported as marker index 4.
      throw std::out_of_range("marker index " + std::to_string(r + 1) + " is not one of the " +
                              std::to_string(all.size()) + " markers of '" + path + "'");
    }
    out.push_back(all[r]);
  }
  return out;
}

}  // namespace

// Gives R_NilValue when the list has no names or no such field, leaving the caller to decide
// whether that is an error. The loop does not stop at a match, so the last of several equal names
// wins. The result is an element of native and is not protected separately here.
SEXP field_of(Call& call, SEXP native, const char* name) {
  if (TYPEOF(native) != VECSXP) throw std::invalid_argument("a source description must be a list");
  SEXP out = R_NilValue;
  r_safe(call, [&]() {
    SEXP names = Rf_getAttrib(native, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(native); ++i) {
      if (names != R_NilValue && std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
        out = VECTOR_ELT(native, i);
      }
    }
    return R_NilValue;
  });
  return out;
}

std::string native_path(Call& call, SEXP native) {
  return as_path(call, field_of(call, native, "path"), "path");
}

// Turns a description into a reader by its kind. rows and individuals arrive 1-based and are
// 0-based from here on, whereas byte offsets count from 0 already. The per-marker fields cover the
// whole file and are cut down to the chosen rows by pick, so entry k of each belongs to row k of
// the source.
std::unique_ptr<RowSource> open_raw_source(Call& call, SEXP native, SEXP rows) {
  const std::string kind = as_path(call, field_of(call, native, "kind"), "kind");
  const std::string path = native_path(call, native);
  std::vector<std::int64_t> chosen = whole_numbers(call, rows, "rows", true);
  std::vector<std::int64_t> individuals =
      whole_numbers(call, field_of(call, native, "individuals"), "individuals", true);
  if (kind == "bed") {
    const std::int64_t n = as_count(call, field_of(call, native, "samples"), "samples");
    const std::int64_t p = as_count(call, field_of(call, native, "markers"), "markers");
    auto bed = std::make_shared<const BedFile>(path, n, p);
    // This kind has no per-marker vector to pass through pick, so the same range test and message
    // are repeated here.
    for (std::int64_t r : chosen) {
      if (r >= p) {
        throw std::out_of_range("marker index " + std::to_string(r + 1) + " is not one of the " +
                                std::to_string(p) + " markers of '" + path + "'");
      }
    }
    return std::make_unique<BedRawRows>(std::move(bed), std::move(chosen), std::move(individuals));
  }
  if (kind == "bgen") {
    auto file = std::make_shared<const InputFile>(path, "BGEN file");
    // The header is read from the file at each opening, not taken from the description, and before
    // the file pointer is moved into the source.
    const BgenHeader header = read_bgen_header(*file);
    // Offsets and lengths are picked with the same chosen rows; a different order in either would
    // pair a block's start with another block's length.
    std::vector<std::int64_t> offsets =
        pick(whole_numbers(call, field_of(call, native, "offsets"), "offsets", false), chosen, path);
    std::vector<std::int64_t> bytes =
        pick(whole_numbers(call, field_of(call, native, "bytes"), "bytes", false), chosen, path);
    return std::make_unique<BgenSource>(std::move(file), header, std::move(offsets),
                                        std::move(bytes), std::move(individuals));
  }
  if (kind == "pgen") {
    // The decoded rows last as long as the R session that described the
    // fileset; a description saved and loaded elsewhere finds them gone.
    std::shared_ptr<const InputFile> file;
    // Only file_error is translated, which InputFile throws because no raise function is passed;
    // other exceptions leave unchanged.
    try {
      file = std::make_shared<const InputFile>(path, "temporary file");
    } catch (const file_error&) {
      // The pgen field is looked up only on this failure path, so a description without it still
      // opens while its decoded rows exist.
      const std::string pgen = as_path(call, field_of(call, native, "pgen"), "pgen");
      throw file_error("the PLINK 2 fileset '" + pgen + "' must be described again with "
                       "pgen_fileset(): its decoded rows '" + path + "' are gone (they last "
                       "for the R session that described it)");
    }
    const std::int64_t n = as_count(call, field_of(call, native, "samples"), "samples");
    std::vector<std::int64_t> offsets =
        pick(whole_numbers(call, field_of(call, native, "offsets"), "offsets", false), chosen, path);
    const std::vector<std::int64_t> all =
        whole_numbers(call, field_of(call, native, "kinds"), "kinds", false);
    // Judged over all markers of the fileset, not the chosen ones, so the flag does not vary with
    // the selection: kinds {0, 0, 1} give false even when only the first two rows are chosen.
    const bool calls = std::all_of(all.begin(), all.end(), [](std::int64_t k) { return k == 0; });
    std::vector<std::int64_t> wide = pick(all, chosen, path);
    std::vector<int> kinds(wide.begin(), wide.end());
    return std::make_unique<PgenRows>(std::move(file), n, std::move(offsets), std::move(kinds),
                                      std::move(individuals), calls);
  }
  if (kind == "vcf") {
    const int field = as_int(call, field_of(call, native, "field"));
    // Tested before the cast, so that VcfField is made only from 0 to 3.
    if (field < 0 || field > 3) throw std::invalid_argument("the source's field must be 0 to 3");
    std::vector<std::int64_t> offsets =
        pick(whole_numbers(call, field_of(call, native, "offsets"), "offsets", false), chosen, path);
    std::vector<std::int64_t> wide =
        pick(whole_numbers(call, field_of(call, native, "alleles"), "alleles", false), chosen, path);
    std::vector<std::int32_t> alleles(wide.begin(), wide.end());
    return std::make_unique<VcfSource>(path, static_cast<VcfField>(field), std::move(offsets),
                                       std::move(alleles), std::move(individuals));
  }
  // Each branch above returns, so this is reached only by a kind that matches none of them.
  throw std::invalid_argument("unknown kind of genotype source '" + kind + "'");
}

}  // namespace quorvex

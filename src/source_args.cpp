// The conversions read every element through r_safe-guarded calls made once
// per vector, so an ALTREP index vector (1:n) costs no more than a plain one.
#include "source_args.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorvex {

namespace {

// Turns R arguments into C++ values and throws when one does not fit. Type and length are checked
// first, elements are read inside r_safe, and the value checks with their throws come after it has
// returned. An integer NA becomes NaN here, so one range test written as a negation refuses NA,
// NaN and out-of-range numbers alike. bed_source_from_r chains the converters: path and dimensions
// open the file, the rows are checked against its marker count and summarised, and everything
// moves into a BedSource.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double int_as_double(int v) { return v == NA_INTEGER ? kNaN : static_cast<double>(v); }

}  // namespace

std::string as_path(Call& call, SEXP arg, const char* name) {
  if (TYPEOF(arg) != STRSXP || Rf_xlength(arg) != 1) {
    throw std::invalid_argument(std::string(name) + " must be a single string");
  }
  std::string out;
  // An NA string leaves out empty, so the single test after the call refuses both cases and the
  // throw stays outside r_safe.
  r_safe(call, [&]() {
    SEXP s = STRING_ELT(arg, 0);
    if (s != NA_STRING) out = Rf_translateChar(s);  // the bytes open() expects
    return R_NilValue;
  });
  if (out.empty()) throw std::invalid_argument(std::string(name) + " must not be empty or NA");
  return out;
}

std::int64_t as_count(Call& call, SEXP arg, const char* name) {
  if ((TYPEOF(arg) != INTSXP && TYPEOF(arg) != REALSXP) || Rf_xlength(arg) != 1) {
    throw std::invalid_argument(std::string(name) + " must be a single whole number");
  }
  double v = 0;
  r_safe(call, [&]() {
    v = TYPEOF(arg) == INTSXP ? int_as_double(INTEGER_ELT(arg, 0)) : REAL_ELT(arg, 0);
    return R_NilValue;
  });
  // Up to 2^53 every whole number is exact in a double, so the cast below loses nothing. 2.5 fails
  // the floor test and NaN fails v >= 1.
  if (!(v >= 1 && v <= 0x1p53 && v == std::floor(v))) {
    throw std::invalid_argument(std::string(name) + " must be a whole number of at least 1");
  }
  return static_cast<std::int64_t>(v);
}

std::vector<std::int64_t> as_marker_rows(Call& call, SEXP arg, std::int64_t markers,
                                         const std::string& path) {
  if (TYPEOF(arg) != INTSXP && TYPEOF(arg) != REALSXP) {
    throw std::invalid_argument("the markers to read from '" + path + "' must be numbers");
  }
  const R_xlen_t n = Rf_xlength(arg);
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  // Both vectors get their size before r_safe, so the copy inside it only assigns elements.
  std::vector<double> values(static_cast<std::size_t>(n));
  r_safe(call, [&]() {
    if (TYPEOF(arg) == INTSXP) {
      const int* v = INTEGER(arg);
      for (R_xlen_t i = 0; i < n; ++i) values[i] = int_as_double(v[i]);
    } else {
      const double* v = REAL(arg);
      for (R_xlen_t i = 0; i < n; ++i) values[i] = v[i];
    }
    return R_NilValue;
  });
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = values[i];
    // With 100 markers, index 100 becomes row 99, while 0 and 101 throw. The message gives the
    // position in the argument, not the value found there. Order and duplicates are kept.
    if (!(v >= 1 && v <= static_cast<double>(markers) && v == std::floor(v))) {
      throw std::out_of_range("marker index " + std::to_string(i + 1) + " is not one of the " +
                              std::to_string(markers) + " markers of '" + path + "'");
    }
    out[i] = static_cast<std::int64_t>(v) - 1;
  }
  return out;
}

bool as_flag(Call& call, SEXP arg, const char* name) {
  const int v = as_int(call, arg);
  if (v != 0 && v != 1) throw std::invalid_argument(std::string(name) + " must be TRUE or FALSE");
  return v == 1;
}

std::unique_ptr<BedSource> bed_source_from_r(Call& call, SEXP path, SEXP individuals,
                                             SEXP markers, SEXP rows, SEXP center,
                                             int threads, Poll& poll) {
  const std::string file = as_path(call, path, "path");
  const std::int64_t n = as_count(call, individuals, "individuals");
  const std::int64_t p = as_count(call, markers, "markers");
  auto bed = std::make_shared<const BedFile>(file, n, p);
  std::vector<std::int64_t> chosen = as_marker_rows(call, rows, p, file);
  const bool centred = as_flag(call, center, "center");
  // This must come before the return statement, which moves bed and chosen away.
  std::vector<MarkerSummary> summaries = summarize_markers(*bed, chosen, threads, poll);
  return std::make_unique<BedSource>(std::move(bed), std::move(chosen), std::move(summaries),
                                     centred);
}

}  // namespace quorvex

// Conversions of R arguments into views, and the forwarding of failures.
//
// The checks run in a fixed order (the matrix test on the argument itself
// comes before any coercion; the length test of an integer comes before its
// type test), because callers see which check failed first. Every R API call
// that can raise an R error goes through r_safe; the ones used bare here
// (Rf_isMatrix, Rf_getAttrib of dim, Rf_xlength, TYPEOF) cannot. Even the
// data pointer goes through it: for an ALTREP object (1:1, a wrapper) R may
// have to allocate to give one.
#include "frame.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

// R's own handling of Ctrl-C, the one R_CheckUserInterrupt runs. It is
// declared by R for graphics devices; declared here so as not to pull those
// in.
extern "C" void Rf_onintr(void);

namespace quorvex {

namespace {

// The double coercion shared by the matrix and the vector conversion.
void hold_as_double(Call& call, Hold& hold, SEXP arg) {
  switch (TYPEOF(arg)) {
    case REALSXP:
      hold.reset(call, arg);
      return;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      hold.adopt(call, [&]() { return Rf_coerceVector(arg, REALSXP); });
      return;
    default:
      throw Rcpp::not_compatible("not compatible with REALSXP");
  }
}

// R's data address of a double vector.
double* real_data(Call& call, SEXP obj) {
  double* data = nullptr;
  r_safe(call, [&]() {
    data = REAL(obj);
    return R_NilValue;
  });
  return data;
}

void copy_text(char* to, std::size_t size, const char* from) {
  std::strncpy(to, from, size - 1);
  to[size - 1] = '\0';
}

}  // namespace

void Hold::reset(Call& call, SEXP obj) {
  if (obj == object_) return;
  release();
  if (obj == R_NilValue) return;
  r_safe(call, [&]() {
    R_PreserveObject(obj);
    return R_NilValue;
  });
  object_ = obj;
}

NumericVector::NumericVector(Call& call, SEXP arg) {
  hold_as_double(call, hold_, arg);
  data_ = real_data(call, hold_.get());
}

NumericVector new_vector(Call& call, R_xlen_t length) {
  NumericVector v;
  v.hold_.adopt(call, [&]() { return Rf_allocVector(REALSXP, length); });
  v.data_ = real_data(call, v.hold_.get());
  const R_xlen_t n = v.size();
  for (R_xlen_t i = 0; i < n; ++i) v.data_[i] = 0.0;
  return v;
}

NumericMatrix::NumericMatrix(Call& call, SEXP arg) {
  if (!Rf_isMatrix(arg)) throw Rcpp::not_compatible("not a matrix");
  hold_as_double(call, hold_, arg);
  if (!Rf_isMatrix(hold_.get())) throw Rcpp::not_a_matrix();
  nrow_ = INTEGER(Rf_getAttrib(hold_.get(), R_DimSymbol))[0];
  data_ = real_data(call, hold_.get());
}

int NumericMatrix::ncol() const {
  if (!Rf_isMatrix(hold_.get())) throw Rcpp::not_a_matrix();
  return INTEGER(Rf_getAttrib(hold_.get(), R_DimSymbol))[1];
}

int as_int(Call& call, SEXP arg) {
  if (Rf_xlength(arg) != 1) throw Rcpp::not_compatible("expecting a single value");
  int value = 0;
  switch (TYPEOF(arg)) {
    case INTSXP:
      r_safe(call, [&]() {
        value = INTEGER_ELT(arg, 0);
        return R_NilValue;
      });
      return value;
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP: {
      // The coerced copy is read at once and dropped, so it needs no hold.
      r_safe(call, [&]() {
        SEXP coerced = Rf_protect(Rf_coerceVector(arg, INTSXP));
        value = INTEGER(coerced)[0];
        Rf_unprotect(1);
        return R_NilValue;
      });
      return value;
    }
    default:
      throw Rcpp::not_compatible("not compatible with INTSXP");
  }
}

namespace detail {

void describe(const std::exception& e, char* message, std::size_t message_size,
              char* klass, std::size_t klass_size) noexcept {
  copy_text(message, message_size, e.what());
  const char* mangled = typeid(e).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  copy_text(klass, klass_size, status == 0 && readable ? readable : mangled);
  std::free(readable);
}

// The condition carries the failure's message and, first in its class, the
// failure type's name, followed by the classes R code expects of a C++ error.
void signal_failure(const char* message, const char* klass) {
  SEXP cond = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(cond, 0, Rf_mkString(message));
  SET_VECTOR_ELT(cond, 1, R_NilValue);
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(cond, R_NamesSymbol, names);
  SEXP classes = Rf_protect(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar(klass));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, classes);
  SEXP stop_call = Rf_protect(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(stop_call, R_BaseNamespace);
  Rf_unprotect(4);
}

// The poll consumed R's pending interrupt to unwind the C++ frames cleanly;
// now that they are gone, R gets it back and signals it as it would have, so
// tryCatch(interrupt = ) sees it and tryCatch(error = ) does not. Should R
// resume instead (interrupts suspended, or a "resume" restart), the call
// still must not return a result it never computed.
void signal_interrupt() {
  Rf_onintr();
  signal_failure("interrupted", "quorvex::interrupted");
}

}  // namespace detail

}  // namespace quorvex

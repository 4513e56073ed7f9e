// The frame every .Call entry runs in: typed views of R arguments, checked
// element access, and the one boundary where failures become R errors.
//
// Two kinds of failure cross this boundary. C++ failures are exceptions and
// are turned into R conditions only after the last C++ object of the call is
// destroyed. R errors raised inside an R API call (an allocation R refuses, a
// coercion warning promoted by options(warn = 2)) would longjmp over C++
// frames; every such call runs under R_UnwindProtect (r_safe), which turns the
// jump into an exception and lets the boundary resume R's unwinding once the
// C++ frames are gone. Nothing here knows any statistics.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <csetjmp>
#include <cstddef>
#include <exception>

#include "failures.h"

namespace quorvex {

// Thrown when an R API call signalled an R error; the boundary resumes it.
struct unwind_error {};

// What one entry call shares with its R API calls: the continuation that an
// R error is parked in while C++ frames unwind. Made by run_entry, before any
// C++ object exists, so that making it can fail safely.
class Call {
 public:
  explicit Call(SEXP token) : token_(token) {}
  SEXP token() const { return token_; }

 private:
  SEXP token_;
};

namespace detail {

template <class F>
SEXP call_thunk(void* data) {
  return (*static_cast<F*>(data))();
}

inline void jump_back(void* jmpbuf, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jmpbuf), 1);
}

enum class Outcome { ok, standard, unknown, unwind, interrupt };

// Copies what() and the demangled dynamic type name into fixed buffers, so
// that nothing with a destructor outlives the catch block.
void describe(const std::exception& e, char* message, std::size_t message_size,
              char* klass, std::size_t klass_size) noexcept;

// Signals the R condition for a C++ failure; does not return.
void signal_failure(const char* message, const char* klass);

// Hands a user interrupt back to R, which signals its own "interrupt"
// condition and jumps to the handler or to the top level; does not return.
void signal_interrupt();

}  // namespace detail

// Runs f, a callable returning SEXP that calls the R API and holds nothing
// with a destructor, so that an R error inside it unwinds C++ as unwind_error.
// f must not throw: a C++ exception cannot cross R's own C frames.
template <class F>
SEXP r_safe(Call& call, F f) {
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) throw unwind_error();
  return R_UnwindProtect(detail::call_thunk<F>, &f, detail::jump_back, &jmpbuf,
                         call.token());
}

// Keeps one R object registered with R's garbage collector while it is held.
// Each hold registers once and releases once; R's NULL is never registered.
class Hold {
 public:
  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  Hold(Hold&& other) noexcept : object_(other.object_) { other.object_ = R_NilValue; }
  Hold& operator=(Hold&&) = delete;
  ~Hold() { release(); }

  // Holds obj, which the caller keeps reachable (an argument, say).
  void reset(Call& call, SEXP obj);
  // Holds the new object that make() returns, registering it before R's
  // collector can run again.
  template <class Make>
  void adopt(Call& call, Make make);

  SEXP get() const { return object_; }

 private:
  void release() noexcept {
    if (object_ != R_NilValue) R_ReleaseObject(object_);
    object_ = R_NilValue;
  }
  SEXP object_ = R_NilValue;
};

template <class Make>
void Hold::adopt(Call& call, Make make) {
  SEXP obj = r_safe(call, [&]() {
    SEXP o = Rf_protect(make());
    if (o != R_NilValue) R_PreserveObject(o);
    Rf_unprotect(1);
    return o;
  });
  release();
  object_ = obj;
}

// A double vector. Its length is asked of R at every checked access.
class NumericVector {
 public:
  // The double conversion: a double argument is held itself, so writes reach
  // the caller's object; logical, integer, complex and raw are coerced.
  NumericVector(Call& call, SEXP arg);
  NumericVector(NumericVector&&) = default;

  R_xlen_t size() const { return Rf_xlength(hold_.get()); }
  // Checked access: fails with "index out of bounds" outside [0, size()).
  double& at(R_xlen_t i) {
    if (i < 0 || i >= size()) throw Rcpp::index_out_of_bounds();
    return data_[i];
  }
  // Raw storage, for loops whose bounds were checked once beforehand.
  double* data() { return data_; }
  SEXP sexp() const { return hold_.get(); }

 private:
  friend NumericVector new_vector(Call& call, R_xlen_t length);
  NumericVector() = default;
  Hold hold_;
  double* data_ = nullptr;
};

// A new double vector of the given length, every element +0.0.
NumericVector new_vector(Call& call, R_xlen_t length);

// A numeric matrix, column-major; element reads are unchecked.
class NumericMatrix {
 public:
  NumericMatrix(Call& call, SEXP arg);

  int nrow() const { return nrow_; }
  // Asks R afresh; fails with "not a matrix" if the dim attribute is gone.
  int ncol() const;
  double operator()(R_xlen_t i, R_xlen_t j) const { return data_[i + nrow_ * j]; }
  const double* data() const { return data_; }

 private:
  Hold hold_;
  const double* data_ = nullptr;
  R_xlen_t nrow_ = 0;
};

// The integer scalar conversion: exactly one element, of a type with an
// integer coercion. R's NA arrives as the most negative int.
int as_int(Call& call, SEXP arg);

// Runs an entry's body, body(Call&) -> SEXP, and turns every failure into an
// R error once the body's objects are gone.
template <class Body>
SEXP run_entry(Body&& body) {
  SEXP token = Rf_protect(R_MakeUnwindCont());
  char message[8192];
  char klass[1024];
  detail::Outcome outcome = detail::Outcome::ok;
  SEXP result = R_NilValue;
  try {
    Call call(token);
    result = body(call);
  } catch (const unwind_error&) {
    outcome = detail::Outcome::unwind;
  } catch (const interrupted&) {
    outcome = detail::Outcome::interrupt;
  } catch (const std::exception& e) {
    outcome = detail::Outcome::standard;
    detail::describe(e, message, sizeof message, klass, sizeof klass);
  } catch (...) {
    outcome = detail::Outcome::unknown;
  }
  switch (outcome) {
    case detail::Outcome::ok:
      break;
    case detail::Outcome::unwind:
      R_ContinueUnwind(token);
    case detail::Outcome::standard:
      Rf_unprotect(1);
      detail::signal_failure(message, klass);
      return R_NilValue;
    case detail::Outcome::unknown:
      Rf_unprotect(1);
      Rf_error("%s", "c++ exception (unknown reason)");
    case detail::Outcome::interrupt:
      Rf_unprotect(1);
      detail::signal_interrupt();
      return R_NilValue;
  }
  Rf_unprotect(1);
  return result;
}

}  // namespace quorvex

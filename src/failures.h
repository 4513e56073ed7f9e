// The three failure types that the entry points raise.
//
// R code catches these by class, and the class an R condition gets is the
// demangled name of the failure's dynamic type (see frame.cpp). Callers match
// on "Rcpp::not_compatible", "Rcpp::not_a_matrix" and
// "Rcpp::index_out_of_bounds", the names that Rcpp gives its own failures, so
// the types live in that namespace. The library does not include Rcpp, so
// nothing clashes with it.
#pragma once

#include <exception>
#include <string>

namespace Rcpp {

class not_compatible : public std::exception {
 public:
  explicit not_compatible(const char* message) : message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class not_a_matrix : public std::exception {
 public:
  const char* what() const noexcept override { return "not a matrix"; }
};

class index_out_of_bounds : public std::exception {
 public:
  const char* what() const noexcept override { return "index out of bounds"; }
};

}  // namespace Rcpp

namespace quorvex {

// The user interrupted a long native loop.
class interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace quorvex

// Every allocation here can fail with an R error, so the whole list is built
// inside one r_safe call, and nothing in it has a destructor.
#include "result_list.h"

#include <cstring>

namespace quorvex {

SEXP result_list(Call& call, const ListElement* elements, std::size_t count) {
  return r_safe(call, [&]() {
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(count)));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count)));
    R_xlen_t i = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const ListElement& e = elements[k];
      if (e.reals) {
        SEXP v = Rf_allocVector(REALSXP, e.length);
        SET_VECTOR_ELT(out, i, v);
        if (e.length > 0) std::memcpy(REAL(v), e.reals, sizeof(double) * e.length);
      } else {
        SEXP v = Rf_allocVector(INTSXP, e.length);
        SET_VECTOR_ELT(out, i, v);
        int* to = INTEGER(v);
        for (R_xlen_t j = 0; j < e.length; ++j) to[j] = e.ints[j] + e.shift;
      }
      SET_STRING_ELT(names, i, Rf_mkChar(e.name));
      ++i;
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    Rf_unprotect(2);
    return out;
  });
}

}  // namespace quorvex

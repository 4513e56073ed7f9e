// Named R lists of vectors copied from native memory, for the entries that
// hand back several results at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "frame.h"

namespace quorvex {

// One element of a result list: `length` doubles copied from `reals` or,
// when reals is null, `length` integers from `ints`, each plus `shift` (1
// turns the library's 0-based rows into R's).
struct ListElement {
  const char* name;
  R_xlen_t length;
  const double* reals;
  const std::int32_t* ints;
  std::int32_t shift;
};

// A new list of the elements, in order, named after them.
SEXP result_list(Call& call, const ListElement* elements, std::size_t count);
inline SEXP result_list(Call& call, std::initializer_list<ListElement> elements) {
  return result_list(call, elements.begin(), elements.size());
}

}  // namespace quorvex

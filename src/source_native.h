// The raw reader of a genotype file from the description R hands over (a
// named list: `kind` and that kind's own fields, as the R constructors build
// it), over the chosen rows. Every genotype entry opens its file through
// this, so every kind is refused and read alike.
#pragma once

#include <memory>

#include "frame.h"
#include "row_source.h"

namespace quorvex {

// rows: 1-based rows of the file's described markers, integer or double.
std::unique_ptr<RowSource> open_raw_source(Call& call, SEXP native, SEXP rows);

// The field `name` of a description; R's NULL when it has none.
SEXP field_of(Call& call, SEXP native, const char* name);

// The path the description names, for messages.
std::string native_path(Call& call, SEXP native);

}  // namespace quorvex

// Conversions of the R arguments that name a .bed and the rows read from it,
// shared by every entry that reads genotypes (the PLINK entries here, the
// window kernel and the simulations), so that all of them refuse the same
// things with the same messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "source_bed.h"

namespace quorvex {

// A single non-missing string.
std::string as_path(Call& call, SEXP arg, const char* name);

// A whole number >= 1 given as an integer or a double (so that counts past
// the integer range arrive intact).
std::int64_t as_count(Call& call, SEXP arg, const char* name);

// 1-based marker indices (integer or double) as 0-based ones, each in
// [1, markers]; the message names the file.
std::vector<std::int64_t> as_marker_rows(Call& call, SEXP arg, std::int64_t markers,
                                         const std::string& path);

// TRUE or FALSE.
bool as_flag(Call& call, SEXP arg, const char* name);

// The source over the chosen markers of the .bed at path, which has
// `individuals` x `markers` genotypes: path, individuals and markers as
// plink_fileset() records them, rows 1-based. Summarises the rows on up to
// `threads` threads.
std::unique_ptr<BedSource> bed_source_from_r(Call& call, SEXP path, SEXP individuals,
                                             SEXP markers, SEXP rows, SEXP center,
                                             int threads, Poll& poll);

}  // namespace quorvex

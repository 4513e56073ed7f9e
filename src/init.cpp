// Registration of every .Call entry with its argument count, so that a call
// with the wrong number of arguments is R's error instead of a read past the
// argument list. Dynamic lookup stays on: a call by name, with or without
// PACKAGE, resolves as it always has.
#define R_NO_REMAP
#include <cstddef>

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "exported.h"

extern "C" {
// These declarations stand in for the definitions when the tables take each function's address. A
// C symbol carries no parameter types, so the linker cannot notice a declaration that disagrees
// with its definition, and the cast to DL_FUNC in the tables drops the signature as well. The
// parameter list here, the definition and the count in the table therefore have to be changed
// together: quorvex_bed_read has five SEXP here and a 5 in its table row. A new entry needs a
// declaration here and a row in one of the two tables.
SEXP file640c223a(SEXP, SEXP, SEXP);
SEXP file5d5320db(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_band_exit(SEXP, SEXP);
// Takes one argument more than quorvex_band_sums_plain, 3 against 2, so a call to one cannot be
// turned into the other by changing the name alone.
SEXP quorvex_band_sums(SEXP, SEXP, SEXP);
SEXP quorvex_band_sums_plain(SEXP, SEXP);
SEXP quorvex_bed_read(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_bed_stream_probe(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_bed_summary(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_bed_write(SEXP, SEXP);
SEXP quorvex_bvnd(SEXP, SEXP, SEXP);
SEXP quorvex_chain_bound_reference(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_chain_links(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_chain_probe(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_cormat_probe(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_division_probe(SEXP);
// Seven arguments, where the _fixed and _rough forms take five; R checks each against its own row.
SEXP quorvex_exit2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_exit3(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_exit2_fixed(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_exit2_rough(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_exit_sums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_fma_peak(SEXP);
// In C++ an empty parameter list means no arguments at all, which is why the row for this entry
// has the count 0.
SEXP quorvex_kernel_has_avx2();
// Fourteen arguments over two lines, eleven and three. The singular form below has the same count,
// so R's check cannot tell a call meant for one from a call meant for the other.
SEXP quorvex_neighbour_tables(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                              SEXP, SEXP, SEXP);
SEXP quorvex_neighbour_table(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                             SEXP, SEXP, SEXP);
SEXP quorvex_matrix_scan(SEXP, SEXP);
SEXP quorvex_count_probe(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_count_peak(SEXP, SEXP);
SEXP quorvex_bandwidth_probe(SEXP, SEXP);
SEXP quorvex_kernel_peak(SEXP, SEXP);
SEXP quorvex_kernel_probe(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_listener_probe(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_parallel_nested_probe(SEXP, SEXP, SEXP);
SEXP quorvex_parallel_probe(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_parallel_tasks_probe(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_philox(SEXP, SEXP, SEXP);
SEXP quorvex_pnorm5(SEXP);
SEXP quorvex_region_tables(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                           SEXP);
SEXP quorvex_sim_draws(SEXP, SEXP, SEXP, SEXP, SEXP);
// The longest list here: thirteen on this line and two on the next make the 15 in the table. Count
// both lines when an argument is added.
SEXP quorvex_simulate(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                      SEXP, SEXP);
SEXP quorvex_simulate_plink(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_importance(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                        SEXP);
SEXP quorvex_table_bound(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_table_layout();
SEXP quorvex_special_probe(SEXP, SEXP);
SEXP quorvex_tails_probe(SEXP, SEXP);
SEXP quorvex_thread_plan(SEXP, SEXP, SEXP);
SEXP quorvex_trait_table(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_tree_scratch(SEXP);
SEXP quorvex_bgen_index(SEXP);
SEXP quorvex_source_read(SEXP, SEXP, SEXP);
SEXP quorvex_source_rows(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_source_stream_probe(SEXP, SEXP, SEXP, SEXP);
SEXP quorvex_source_write_bed(SEXP, SEXP, SEXP);
SEXP quorvex_vcf_index(SEXP, SEXP, SEXP);
SEXP quorvex_has_htslib();
SEXP quorvex_pgen_append(SEXP, SEXP);
SEXP quorvex_unzstd(SEXP, SEXP);
}

namespace {

// Keep in alphabetical order; one line per entry.
// The entries the package's R functions call, one per operation (and the
// fixed entries).
const R_CallMethodDef user_entries[] = {
    {"file5d5320db", (DL_FUNC)&file5d5320db, 4},
    {"file640c223a", (DL_FUNC)&file640c223a, 3},
    {"quorvex_band_exit", (DL_FUNC)&quorvex_band_exit, 2},
    {"quorvex_band_sums", (DL_FUNC)&quorvex_band_sums, 3},
    {"quorvex_bed_read", (DL_FUNC)&quorvex_bed_read, 5},
    {"quorvex_bed_summary", (DL_FUNC)&quorvex_bed_summary, 4},
    {"quorvex_bed_write", (DL_FUNC)&quorvex_bed_write, 2},
    {"quorvex_bgen_index", (DL_FUNC)&quorvex_bgen_index, 1},
    {"quorvex_bvnd", (DL_FUNC)&quorvex_bvnd, 3},
    {"quorvex_chain_links", (DL_FUNC)&quorvex_chain_links, 4},
    {"quorvex_exit_sums", (DL_FUNC)&quorvex_exit_sums, 8},
    {"quorvex_has_htslib", (DL_FUNC)&quorvex_has_htslib, 0},
    {"quorvex_importance", (DL_FUNC)&quorvex_importance, 14},
    {"quorvex_matrix_scan", (DL_FUNC)&quorvex_matrix_scan, 2},
    {"quorvex_neighbour_table", (DL_FUNC)&quorvex_neighbour_table, 14},
    {"quorvex_neighbour_tables", (DL_FUNC)&quorvex_neighbour_tables, 14},
    {"quorvex_pgen_append", (DL_FUNC)&quorvex_pgen_append, 2},
    {"quorvex_pnorm5", (DL_FUNC)&quorvex_pnorm5, 1},
    {"quorvex_region_tables", (DL_FUNC)&quorvex_region_tables, 12},
    {"quorvex_simulate", (DL_FUNC)&quorvex_simulate, 15},
    {"quorvex_simulate_plink", (DL_FUNC)&quorvex_simulate_plink, 4},
    {"quorvex_source_read", (DL_FUNC)&quorvex_source_read, 3},
    {"quorvex_source_rows", (DL_FUNC)&quorvex_source_rows, 4},
    {"quorvex_source_write_bed", (DL_FUNC)&quorvex_source_write_bed, 3},
    {"quorvex_table_layout", (DL_FUNC)&quorvex_table_layout, 0},
    {"quorvex_trait_table", (DL_FUNC)&quorvex_trait_table, 5},
    {"quorvex_tree_scratch", (DL_FUNC)&quorvex_tree_scratch, 1},
    {"quorvex_unzstd", (DL_FUNC)&quorvex_unzstd, 2},
    {"quorvex_vcf_index", (DL_FUNC)&quorvex_vcf_index, 3},
    {nullptr, nullptr, 0}};

// Entries that exist for the tests and the benchmarks only: probes of one
// kernel or build, straightforward references, the generator's draws. No
// R function of the package calls them.
const R_CallMethodDef probe_entries[] = {
    {"quorvex_band_sums_plain", (DL_FUNC)&quorvex_band_sums_plain, 2},
    {"quorvex_bed_stream_probe", (DL_FUNC)&quorvex_bed_stream_probe, 5},
    {"quorvex_chain_bound_reference", (DL_FUNC)&quorvex_chain_bound_reference, 4},
    {"quorvex_chain_probe", (DL_FUNC)&quorvex_chain_probe, 4},
    {"quorvex_cormat_probe", (DL_FUNC)&quorvex_cormat_probe, 4},
    {"quorvex_division_probe", (DL_FUNC)&quorvex_division_probe, 1},
    {"quorvex_exit2", (DL_FUNC)&quorvex_exit2, 7},
    {"quorvex_exit2_fixed", (DL_FUNC)&quorvex_exit2_fixed, 5},
    {"quorvex_exit2_rough", (DL_FUNC)&quorvex_exit2_rough, 5},
    {"quorvex_exit3", (DL_FUNC)&quorvex_exit3, 5},
    {"quorvex_fma_peak", (DL_FUNC)&quorvex_fma_peak, 1},
    {"quorvex_kernel_has_avx2", (DL_FUNC)&quorvex_kernel_has_avx2, 0},
    {"quorvex_bandwidth_probe", (DL_FUNC)&quorvex_bandwidth_probe, 2},
    {"quorvex_kernel_peak", (DL_FUNC)&quorvex_kernel_peak, 2},
    {"quorvex_kernel_probe", (DL_FUNC)&quorvex_kernel_probe, 4},
    {"quorvex_listener_probe", (DL_FUNC)&quorvex_listener_probe, 4},
    {"quorvex_parallel_nested_probe", (DL_FUNC)&quorvex_parallel_nested_probe, 3},
    {"quorvex_parallel_probe", (DL_FUNC)&quorvex_parallel_probe, 5},
    {"quorvex_parallel_tasks_probe", (DL_FUNC)&quorvex_parallel_tasks_probe, 4},
    {"quorvex_philox", (DL_FUNC)&quorvex_philox, 3},
    {"quorvex_count_probe", (DL_FUNC)&quorvex_count_probe, 7},
    {"quorvex_count_peak", (DL_FUNC)&quorvex_count_peak, 2},
    {"quorvex_sim_draws", (DL_FUNC)&quorvex_sim_draws, 5},
    {"quorvex_source_stream_probe", (DL_FUNC)&quorvex_source_stream_probe, 4},
    {"quorvex_table_bound", (DL_FUNC)&quorvex_table_bound, 6},
    {"quorvex_special_probe", (DL_FUNC)&quorvex_special_probe, 2},
    {"quorvex_tails_probe", (DL_FUNC)&quorvex_tails_probe, 2},
    {"quorvex_thread_plan", (DL_FUNC)&quorvex_thread_plan, 3},
    {nullptr, nullptr, 0}};

}  // namespace

// R looks this function up by name when it loads the library: the part after R_init_ has to be the
// library's name, and extern "C" keeps the symbol unmangled so that it is found. It joins the two
// static tables into one and registers the result. Both tables end in a row with a null name, and
// the joined one needs only one such row, hence the - 1 in its size: 29 user rows and 28 probe
// rows with their two end rows are 59, and 58 slots are enough.
extern "C" QUORVEX_EXPORT void R_init_quorvex(DllInfo* dll) {
  // R takes one table: the two, one after the other, in a table that lives
  // as long as the library
  static R_CallMethodDef all[sizeof user_entries / sizeof user_entries[0] +
                             sizeof probe_entries / sizeof probe_entries[0] - 1];
  // Next free slot of the joined table; it runs on through both loops, so the probes follow the
  // user entries without a gap.
  std::size_t k = 0;
  // Stops at the null name without copying that row. An end row in the middle would make R stop
  // reading there, and the probes would stay unregistered.
  for (const R_CallMethodDef* e = user_entries; e->name != nullptr; ++e) all[k++] = *e;
  // With 29 user rows copied, the probes fill slots 29 to 56 and k ends at 57, the last slot of
  // the 58.
  for (const R_CallMethodDef* e = probe_entries; e->name != nullptr; ++e) all[k++] = *e;
  // R is given no length and reads until it meets a null name, so this row has to come last.
  all[k] = {nullptr, nullptr, 0};
  // The slots are, in order, the routines for .C, .Call, .Fortran and .External; only .Call has
  // any here.
  R_registerRoutines(dll, nullptr, all, nullptr, nullptr);
  // The argument count is checked only for names in the table. With dynamic lookup on, an exported
  // function that was left out of both tables can still be found by name, but without that check.
  R_useDynamicSymbols(dll, TRUE);
}

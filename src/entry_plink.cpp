// The PLINK entries: the summary of every marker of a .bed, decoded rows for
// small uses, the writer of a genotype matrix and the simulated fileset. The
// user-level functions (R/plink.R) check the fileset first; these check again
// whatever could crash or write garbage, and every failure names the file.
//
// quorvex_bed_summary(path, individuals, markers, threads)
//   list(n0, n1, n2, missing, mean, monomorphic) over all markers.
// quorvex_bed_read(path, individuals, markers, rows, center)
//   the chosen rows (1-based) as a markers x individuals double matrix.
// quorvex_bed_write(path, x)
//   x, markers x individuals, integer or double, 0/1/2/NA, as a .bed.
// quorvex_bed_stream_probe(path, individuals, markers, center, threads)
//   every marker decoded through the row source in blocks, as the window
//   kernel reads it, on up to `threads` threads; returns the row sums, so a
//   benchmark can time the stream and check what it read.
// quorvex_simulate_plink(prefix, design, threads, progress)
//   design = c(markers, individuals, chromosomes, missing, monomorphic,
//   recombination, block_min, block_max, spacing, seed).
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "frame.h"
#include "source_bed.h"
#include "source_args.h"
#include "sim_plink.h"
#include "poll_r.h"
#include "result_matrix.h"
#include "result_list.h"
#include "source_imputed.h"

namespace {

// R's integer NA and the double NaN both mean a missing genotype.
std::int8_t genotype_count(double v, std::int64_t row, std::int64_t col, const std::string& path) {
  if (std::isnan(v)) return -1;
  if (v == 0 || v == 1 || v == 2) return static_cast<std::int8_t>(v);
  throw std::invalid_argument("genotypes written to '" + path + "' must be 0, 1, 2 or NA; row " +
                              std::to_string(row + 1) + ", column " + std::to_string(col + 1) +
                              " is " + std::to_string(v));
}

}  // namespace

extern "C" SEXP quorvex_bed_summary(SEXP path, SEXP individuals, SEXP markers, SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const std::string file = quorvex::as_path(call, path, "path");
    const std::int64_t n = quorvex::as_count(call, individuals, "individuals");
    const std::int64_t p = quorvex::as_count(call, markers, "markers");
    const int nthreads = quorvex::as_int(call, threads);
    if (nthreads < 1) throw std::invalid_argument("threads must be at least 1");
    quorvex::BedFile bed(file, n, p);
    if (n > INT32_MAX) {
      throw std::invalid_argument("individuals of '" + file + "' are too many to count in R integers");
    }
    std::vector<std::int64_t> all(static_cast<std::size_t>(p));
    std::iota(all.begin(), all.end(), std::int64_t(0));
    quorvex::RPoll poll(false);
    const std::vector<quorvex::MarkerSummary> s = quorvex::summarize_markers(bed, all, nthreads, poll);

    std::vector<std::int32_t> n0(s.size()), n1(s.size()), n2(s.size()), miss(s.size()), mono(s.size());
    std::vector<double> mean(s.size());
    for (std::size_t k = 0; k < s.size(); ++k) {
      n0[k] = static_cast<std::int32_t>(s[k].n0);
      n1[k] = static_cast<std::int32_t>(s[k].n1);
      n2[k] = static_cast<std::int32_t>(s[k].n2);
      miss[k] = static_cast<std::int32_t>(s[k].missing);
      mean[k] = s[k].mean();
      mono[k] = s[k].monomorphic();
    }
    const R_xlen_t len = static_cast<R_xlen_t>(s.size());
    return quorvex::result_list(call, {{"n0", len, nullptr, n0.data(), 0},
                                       {"n1", len, nullptr, n1.data(), 0},
                                       {"n2", len, nullptr, n2.data(), 0},
                                       {"missing", len, nullptr, miss.data(), 0},
                                       {"mean", len, mean.data(), nullptr, 0},
                                       {"monomorphic", len, nullptr, mono.data(), 0}});
  });
}

extern "C" SEXP quorvex_bed_read(SEXP path, SEXP individuals, SEXP markers, SEXP rows,
                                 SEXP center) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::RPoll poll(false);
    std::unique_ptr<quorvex::BedSource> source =
        quorvex::bed_source_from_r(call, path, individuals, markers, rows, center, 1, poll);
    // the layer's values as they are: callers of this entry have always had a
    // NaN kept as NaN, not turned into NA
    return quorvex::rows_matrix(call, *source, source->file().path(), false);
  });
}

extern "C" SEXP quorvex_bed_write(SEXP path, SEXP x) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const std::string file = quorvex::as_path(call, path, "path");
    quorvex::NumericMatrix xm(call, x);
    const std::int64_t p = xm.nrow();
    const std::int64_t n = xm.ncol();
    quorvex::BedWriter writer(file, n, p);
    std::vector<std::int8_t> counts(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(writer.bytes_per_marker()));
    for (std::int64_t i = 0; i < p; ++i) {
      for (std::int64_t j = 0; j < n; ++j) counts[j] = genotype_count(xm(i, j), i, j, file);
      quorvex::encode_marker(counts.data(), n, packed.data());
      writer.write_packed(packed.data(), 1);
    }
    writer.commit();
    return R_NilValue;
  });
}

extern "C" SEXP quorvex_bed_stream_probe(SEXP path, SEXP individuals, SEXP markers,
                                         SEXP center, SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const std::string file = quorvex::as_path(call, path, "path");
    const std::int64_t n = quorvex::as_count(call, individuals, "individuals");
    const std::int64_t p = quorvex::as_count(call, markers, "markers");
    const bool centred = quorvex::as_flag(call, center, "center");
    const int nthreads = quorvex::as_int(call, threads);
    if (nthreads < 1) throw std::invalid_argument("threads must be at least 1");
    // The file is checked before anything is sized by the counts it was given.
    auto bed = std::make_shared<const quorvex::BedFile>(file, n, p);
    std::vector<std::int64_t> all(static_cast<std::size_t>(p));
    std::iota(all.begin(), all.end(), std::int64_t(0));
    quorvex::RPoll poll(false);
    std::vector<quorvex::MarkerSummary> summaries =
        quorvex::summarize_markers(*bed, all, nthreads, poll);
    auto source = std::make_unique<quorvex::BedSource>(std::move(bed), std::move(all),
                                                       std::move(summaries), centred);
    const std::vector<double> sums = quorvex::stream_row_sums(*source, nthreads, poll);
    const R_xlen_t len = static_cast<R_xlen_t>(p);
    return quorvex::result_list(call, {{"sums", len, sums.data(), nullptr, 0}});
  });
}

extern "C" SEXP quorvex_simulate_plink(SEXP prefix, SEXP design, SEXP threads, SEXP progress) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const std::string stem = quorvex::as_path(call, prefix, "prefix");
    quorvex::NumericVector v(call, design);
    if (v.size() != 10) throw std::invalid_argument("design must have 10 elements");
    const double* d = v.data();
    for (int k = 0; k < 10; ++k) {
      if (!std::isfinite(d[k]) || std::fabs(d[k]) > 0x1p53) {
        throw std::invalid_argument("design element " + std::to_string(k + 1) + " must be finite");
      }
    }
    quorvex::GenomeDesign g;
    g.markers = static_cast<std::int64_t>(d[0]);
    g.individuals = static_cast<std::int64_t>(d[1]);
    g.chromosomes = static_cast<int>(std::min(d[2], 1e9));
    g.missing = d[3];
    g.monomorphic = d[4];
    g.recombination = d[5];
    g.block_min = static_cast<int>(std::min(d[6], 1e9));
    g.block_max = static_cast<int>(std::min(d[7], 1e9));
    g.spacing = static_cast<std::int64_t>(d[8]);
    g.seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(d[9]));
    quorvex::check_design(g);
    const int nthreads = quorvex::as_int(call, threads);
    if (nthreads < 1) throw std::invalid_argument("threads must be at least 1");
    quorvex::RPoll poll(quorvex::as_flag(call, progress, "progress"));
    quorvex::simulate_plink(stem, g, nthreads, poll);
    poll.finish();
    return R_NilValue;
  });
}

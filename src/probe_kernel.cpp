// Entries for the benchmarks and tests of the window kernel, registered
// apart from the user's (and quorvex_count_probe, further down, for the
// counting kernel of hard calls against the multiplying one). quorvex_kernel_probe(x, window, threads, isa)
// times window_correlations() alone over the columns of a double matrix held
// in memory, each column one row of the kernel (so that reading is a copy:
// no file, no transposition, no tree), and counts its fused multiply-adds:
// list(seconds, fma, pairs (the seconds of the window's pairs alone),
// pair_fma, isa (0 portable, 1 AVX2, 2 AVX-512)), so that a
// benchmark can set its rate against quorvex_kernel_peak(millions, isa): the
// time of that many million steps of independent FMA chains in the widest
// registers the kernel's build uses (16 chains of 8 doubles with AVX-512, 12
// of 4 with AVX2, as many as a register tile keeps in flight).
// quorvex_tree_scratch(release) gives the doubles the scratch pool keeps and,
// with release, frees them: the genome driver calls it once a genome is done.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>
#include <string>

#include "frame.h"
#include <algorithm>
#include "result_list.h"
#include "table_scratch.h"
#include "table_kernel.h"
#include "table_counts.h"
#include "source_bed.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVEX_PEAK_BUILD 1
#endif

namespace {

// Columns of an R matrix as rows: each is contiguous already.
class ColumnRows final : public quorvex::RowSource {
 public:
  ColumnRows(const double* x, std::ptrdiff_t n, std::ptrdiff_t p) : x_(x), n_(n), p_(p) {}
  std::ptrdiff_t rows() const override { return p_; }
  std::ptrdiff_t cols() const override { return n_; }
  void read(std::ptrdiff_t begin, std::ptrdiff_t end, double* out,
            std::ptrdiff_t stride) const override {
    for (std::ptrdiff_t r = begin; r < end; ++r) {
      std::copy(x_ + r * n_, x_ + (r + 1) * n_, out + (r - begin) * stride);
    }
  }

 private:
  const double* x_;
  std::ptrdiff_t n_;
  std::ptrdiff_t p_;
};

quorvex::Isa isa_of(int code) {
  if (code < 0 || code > 2) throw std::invalid_argument("isa must be 0, 1 or 2");
  return code == 1 ? quorvex::Isa::portable : code == 2 ? quorvex::Isa::avx2 : quorvex::Isa::best;
}

#ifdef QUORVEX_PEAK_BUILD
__attribute__((target("avx512f"))) double chains_avx512(std::int64_t n) {
  const __m512d b = _mm512_set1_pd(0.999999999);
  const __m512d c = _mm512_set1_pd(1e-9);
  __m512d a[16];
  for (int k = 0; k < 16; ++k) a[k] = _mm512_set1_pd(1.0 + k);
  for (std::int64_t i = 0; i < n; ++i) {
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) a[k] = _mm512_fmadd_pd(a[k], b, c);
  }
  __m512d s = a[0];
  for (int k = 1; k < 16; ++k) s = _mm512_add_pd(s, a[k]);
  return _mm512_reduce_add_pd(s);
}

__attribute__((target("avx2,fma"))) double chains_avx2(std::int64_t n) {
  const __m256d b = _mm256_set1_pd(0.999999999);
  const __m256d c = _mm256_set1_pd(1e-9);
  __m256d a[12];
  for (int k = 0; k < 12; ++k) a[k] = _mm256_set1_pd(1.0 + k);
  for (std::int64_t i = 0; i < n; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < 12; ++k) a[k] = _mm256_fmadd_pd(a[k], b, c);
  }
  __m256d s = a[0];
  for (int k = 1; k < 12; ++k) s = _mm256_add_pd(s, a[k]);
  double out[4];
  _mm256_storeu_pd(out, s);
  return out[0] + out[1] + out[2] + out[3];
}
#endif

// The window and thread count both kernel probes take.
quorvex::KernelOptions probe_options(quorvex::Call& call, SEXP window, SEXP threads) {
  quorvex::KernelOptions options;
  options.window = quorvex::as_int(call, window);
  options.threads = quorvex::as_int(call, threads);
  if (options.window < 1 || options.threads < 1) {
    throw std::invalid_argument("window and threads must be at least 1");
  }
  return options;
}

}  // namespace

extern "C" SEXP quorvex_kernel_probe(SEXP x, SEXP window, SEXP threads, SEXP isa) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericMatrix xm(call, x);
    quorvex::KernelOptions options = probe_options(call, window, threads);
    options.isa = isa_of(quorvex::as_int(call, isa));
    ColumnRows source(xm.data(), xm.nrow(), xm.ncol());
    quorvex::NoPoll poll;
    quorvex::KernelStats stats;
    options.stats = &stats;
    const quorvex::KeepThreads keep;
    const auto t0 = std::chrono::steady_clock::now();
    const quorvex::WindowCorrelations wc = quorvex::window_correlations(source, options, poll);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // multiply-adds: every kept row's window pairs and itself, over padded rows
    const double stride = std::ceil(static_cast<double>(xm.nrow()) / 8.0) * 8.0;
    double pairs = 0;
    for (std::int64_t j = 0; j < wc.size(); ++j) {
      pairs += static_cast<double>(std::min<std::int64_t>(j, options.window));
    }
    const double pair_fma = pairs * stride;
    const double fma = pair_fma + static_cast<double>(wc.size()) * stride;
    const double code = std::string(quorvex::kernel_isa(options.isa)) == "avx512" ? 2
                        : std::string(quorvex::kernel_isa(options.isa)) == "avx2" ? 1
                                                                                   : 0;
    return quorvex::result_list(call, {{"seconds", 1, &seconds, nullptr, 0},
                                       {"fma", 1, &fma, nullptr, 0},
                                       {"pairs", 1, &stats.pair_seconds, nullptr, 0},
                                       {"pair_fma", 1, &pair_fma, nullptr, 0},
                                       {"isa", 1, &code, nullptr, 0}});
  });
}

extern "C" SEXP quorvex_kernel_peak(SEXP millions, SEXP isa) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int m = quorvex::as_int(call, millions);
    if (m < 0) throw std::invalid_argument("millions must be >= 0");
    const std::string picked = quorvex::kernel_isa(isa_of(quorvex::as_int(call, isa)));
    const std::int64_t n = static_cast<std::int64_t>(m) * 1000000;
    double seconds = NAN, fma = 0, sink = 0;
#ifdef QUORVEX_PEAK_BUILD
    const auto t0 = std::chrono::steady_clock::now();
    if (picked == "avx512") {
      sink = chains_avx512(n);
      fma = static_cast<double>(n) * 16 * 8;
    } else if (picked == "avx2") {
      sink = chains_avx2(n);
      fma = static_cast<double>(n) * 12 * 4;
    }
    if (fma > 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
#endif
    return quorvex::result_list(call, {{"seconds", 1, &seconds, nullptr, 0},
                                       {"fma", 1, &fma, nullptr, 0},
                                       {"sink", 1, &sink, nullptr, 0}});
  });
}

namespace {

// Checks, each time it is told, that the rows it is told of are final: every
// correlation of kept rows below `kept` with the rows before them in the
// window is a number (the kernel fills a block's rows with NaN first).
class CheckingListener final : public quorvex::RowsListener {
 public:
  void rows_ready(const double* cor, std::ptrdiff_t window, std::int64_t kept,
                  bool last) override {
    ++reports;
    if (!last) ++early;
    for (; checked < kept; ++checked) {
      const std::int64_t pairs = std::min<std::int64_t>(checked, window);
      for (std::int64_t d = 0; d < pairs; ++d) {
        if (std::isnan(cor[checked * window + d])) ++unfinished;
      }
    }
  }
  double reports = 0;
  double early = 0;
  double unfinished = 0;

 private:
  std::int64_t checked = 0;
};

}  // namespace

// quorvex_listener_probe(x, window, threads, block): the kernel over the
// columns of x as rows, with a listener that checks that every row it is
// told of is final; list(reports, early (reports before the last), unfinished
// (correlations of rows told of that were not yet computed)).
extern "C" SEXP quorvex_listener_probe(SEXP x, SEXP window, SEXP threads, SEXP block) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    quorvex::NumericMatrix xm(call, x);
    quorvex::KernelOptions options = probe_options(call, window, threads);
    options.block = quorvex::as_int(call, block);
    if (options.block < 0) throw std::invalid_argument("block must be at least 0");
    ColumnRows source(xm.data(), xm.nrow(), xm.ncol());
    CheckingListener listener;
    options.listener = &listener;
    quorvex::NoPoll poll;
    quorvex::window_correlations(source, options, poll);
    return quorvex::result_list(call, {{"reports", 1, &listener.reports, nullptr, 0},
                                       {"early", 1, &listener.early, nullptr, 0},
                                       {"unfinished", 1, &listener.unfinished, nullptr, 0}});
  });
}

// quorvex_bandwidth_probe(megabytes, threads): seconds to write a buffer of
// that size with plain stores, as the decoding of a block does, and to read
// it back, on that many threads, the buffer touched once before either is
// timed: the memory bandwidth against which the kernel's reading is set.
extern "C" SEXP quorvex_bandwidth_probe(SEXP megabytes, SEXP threads) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int mb = quorvex::as_int(call, megabytes);
    const int nthreads = quorvex::as_int(call, threads);
    if (mb < 1 || mb > 16384) throw std::invalid_argument("megabytes must be in [1, 16384]");
    constexpr std::ptrdiff_t chunk = 1 << 17;  // doubles in 1 MB
    const std::ptrdiff_t chunks = mb;
    std::vector<double> buf(static_cast<std::size_t>(chunks * chunk), 1.0);
    std::vector<double> sums(static_cast<std::size_t>(chunks), 0.0);
    quorvex::NoPoll poll;
    const auto t0 = std::chrono::steady_clock::now();
    quorvex::parallel_for(chunks, nthreads, 1, poll, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t i = b * chunk; i < e * chunk; ++i) buf[i] = static_cast<double>(i & 1023);
    });
    const auto t1 = std::chrono::steady_clock::now();
    quorvex::parallel_for(chunks, nthreads, 1, poll, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t c = b; c < e; ++c) {
        double s = 0;
        for (std::ptrdiff_t i = c * chunk; i < (c + 1) * chunk; ++i) s += buf[i];
        sums[c] = s;
      }
    });
    const auto t2 = std::chrono::steady_clock::now();
    const double write = std::chrono::duration<double>(t1 - t0).count();
    const double read = std::chrono::duration<double>(t2 - t1).count();
    const double bytes = 8.0 * static_cast<double>(buf.size());
    double sink = 0;
    for (double v : sums) sink += v;
    return quorvex::result_list(call, {{"write_seconds", 1, &write, nullptr, 0},
                                       {"read_seconds", 1, &read, nullptr, 0},
                                       {"bytes", 1, &bytes, nullptr, 0},
                                       {"sink", 1, &sink, nullptr, 0}});
  });
}

extern "C" SEXP quorvex_tree_scratch(SEXP release) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const double kept = static_cast<double>(quorvex::kept_scratch());
    if (quorvex::as_int(call, release) == 1) quorvex::release_scratch();
    return quorvex::result_list(call, {{"kept", 1, &kept, nullptr, 0}});
  });
}

// quorvex_count_probe(p, N, missing, seed, window, threads, isa): p random
// hard-call markers of N individuals (each call missing with probability
// `missing`, allele frequencies in [0.05, 0.5]) held as the packed codes of a
// .bed, through window_correlations() twice: multiplied (the decoded,
// mean-imputed, centred rows, as a .bed gives them to the FMA kernel) and
// counted from the planes. Returns list(fma_seconds, count_seconds (the
// window's pairs alone, each), read_fma, read_count (decoding and each row's
// own sums), intersections (64-bit words of two planes intersected and
// counted by the pairs: 8 per word of a pair with a missing call, 3
// without), max_difference, isa (0 portable, 1 AVX2, 2 AVX-512)), so that a
// benchmark can set the counting rate against quorvex_count_peak(millions,
// isa), the same steps in independent chains.
namespace {

class PackedRows final : public quorvex::RowSource {
 public:
  PackedRows(std::vector<std::uint8_t> codes, std::ptrdiff_t p, std::ptrdiff_t n)
      : codes_(std::move(codes)), p_(p), n_(n), width_(quorvex::bed_bytes_per_marker(n)) {
    for (std::ptrdiff_t r = 0; r < p_; ++r) {
      tables_.push_back(quorvex::decode_table(
          quorvex::summarize_packed(codes_.data() + r * width_, n_), true));
    }
  }
  std::ptrdiff_t rows() const override { return p_; }
  std::ptrdiff_t cols() const override { return n_; }
  void read(std::ptrdiff_t b, std::ptrdiff_t e, double* out, std::ptrdiff_t stride) const override {
    for (std::ptrdiff_t r = b; r < e; ++r) {
      quorvex::decode_packed(codes_.data() + r * width_, n_, tables_[r], out + (r - b) * stride);
    }
  }
  bool offers_planes() const override { return true; }
  void read_planes(std::ptrdiff_t b, std::ptrdiff_t e, std::uint64_t* out) const override {
    const std::ptrdiff_t stride = 4 * quorvex::plane_words(n_);
    for (std::ptrdiff_t r = b; r < e; ++r) {
      quorvex::planes_from_codes(codes_.data() + r * width_, n_, out + (r - b) * stride);
    }
  }
  bool missing(std::ptrdiff_t r) const {
    return quorvex::summarize_packed(codes_.data() + r * width_, n_).missing > 0;
  }

 private:
  std::vector<std::uint8_t> codes_;
  std::ptrdiff_t p_, n_, width_;
  std::vector<quorvex::DecodeTable> tables_;
};

}  // namespace

extern "C" SEXP quorvex_count_probe(SEXP rows, SEXP individuals, SEXP missing, SEXP seed,
                                    SEXP window, SEXP threads, SEXP isa) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int p = quorvex::as_int(call, rows);
    const int N = quorvex::as_int(call, individuals);
    quorvex::NumericVector mv(call, missing);
    const double miss = mv.at(0);
    const unsigned s0 = static_cast<unsigned>(quorvex::as_int(call, seed));
    quorvex::KernelOptions options = probe_options(call, window, threads);
    options.isa = isa_of(quorvex::as_int(call, isa));
    const int w = static_cast<int>(options.window);
    if (p < 2 || N < quorvex::kCountFrom || static_cast<double>(p) * N > 2e9 ||
        !(miss >= 0 && miss < 1)) {
      throw std::invalid_argument("p must be at least 2 and N at least the counting threshold, "
                                  "p * N at most 2e9, missing in [0, 1)");
    }
    std::uint64_t state = s0 * 6364136223846793005ULL + 1442695040888963407ULL;
    auto uniform = [&]() {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    };
    const std::int64_t width = quorvex::bed_bytes_per_marker(N);
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(p * width), 0);
    std::vector<std::int8_t> g(static_cast<std::size_t>(N));
    for (int i = 0; i < p; ++i) {
      const double f = 0.05 + 0.45 * uniform();
      for (int m = 0; m < N; ++m) {
        g[m] = static_cast<std::int8_t>(uniform() < miss ? -1 : (uniform() < f) + (uniform() < f));
      }
      quorvex::encode_marker(g.data(), N, codes.data() + i * width);
    }
    PackedRows source(std::move(codes), p, N);
    quorvex::NoPoll poll;
    quorvex::KernelStats fma_stats, count_stats;
    options.counts = false;
    options.stats = &fma_stats;
    const quorvex::KeepThreads keep;
    const quorvex::WindowCorrelations multiplied = quorvex::window_correlations(source, options, poll);
    options.counts = true;
    options.stats = &count_stats;
    const quorvex::WindowCorrelations counted = quorvex::window_correlations(source, options, poll);
    if (counted.size() != multiplied.size()) throw std::runtime_error("the two passes kept different rows");
    const double words = static_cast<double>(quorvex::plane_words(N));
    double intersections = 0, worst = 0;
    std::vector<char> has(static_cast<std::size_t>(p));
    for (int i = 0; i < p; ++i) has[i] = source.missing(i);
    for (std::int64_t j = 1; j < counted.size(); ++j) {
      for (std::int64_t i = std::max<std::int64_t>(0, j - w); i < j; ++i) {
        intersections += words * (has[counted.kept[i]] || has[counted.kept[j]] ? 8 : 3);
        worst = std::max(worst, std::fabs(counted.at(i, j) - multiplied.at(i, j)));
      }
    }
    const quorvex::Build picked = quorvex::CountKernel(options.isa, N).build();
    const double build = picked == quorvex::Build::avx512 ? 2 : picked == quorvex::Build::avx2 ? 1 : 0;
    return quorvex::result_list(call, {{"fma_seconds", 1, &fma_stats.pair_seconds, nullptr, 0},
                                       {"count_seconds", 1, &count_stats.pair_seconds, nullptr, 0},
                                       {"read_fma", 1, &fma_stats.read_seconds, nullptr, 0},
                                       {"read_count", 1, &count_stats.read_seconds, nullptr, 0},
                                       {"intersections", 1, &intersections, nullptr, 0},
                                       {"max_difference", 1, &worst, nullptr, 0},
                                       {"isa", 1, &build, nullptr, 0}});
  });
}

// quorvex_count_peak(millions, isa): list(seconds, intersections, isa) for
// that many million steps of the counting kernel's peak loop.
extern "C" SEXP quorvex_count_peak(SEXP millions, SEXP isa) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int m = quorvex::as_int(call, millions);
    if (m < 0) throw std::invalid_argument("millions must be >= 0");
    const quorvex::Isa chosen = isa_of(quorvex::as_int(call, isa));
    const auto t0 = std::chrono::steady_clock::now();
    const quorvex::CountPeak peak = quorvex::count_peak(chosen, static_cast<std::int64_t>(m) * 1000000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double sink = static_cast<double>(peak.sink);
    const double build = peak.build == quorvex::Build::avx512 ? 2 : peak.build == quorvex::Build::avx2 ? 1 : 0;
    return quorvex::result_list(call, {{"seconds", 1, &seconds, nullptr, 0},
                                       {"intersections", 1, &peak.intersections, nullptr, 0},
                                       {"sink", 1, &sink, nullptr, 0},
                                       {"isa", 1, &build, nullptr, 0}});
  });
}

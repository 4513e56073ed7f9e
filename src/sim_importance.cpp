// A group is at most 64 / (K + 1) consecutive draws in one block of the map
// (32 for one trait): they count exceedances over the same rows (that block
// and its neighbours), so those rows are multiplied in one pass with the
// draws' K columns of e0 and their own rows w_j. Every row is then read once
// for up to 64 columns instead of two, which turns a pass bound by memory
// into one bound by the multiply-adds; 32 draws hold every draw of a block
// of 200 markers when the strata are 10 markers wide (10^5 draws over 10^6
// markers), so that a block's three blocks are multiplied once.
//
// Each draw's products serve 2 x kTails draws of the same law at no further
// multiply-add: given j, the statistics are Z = z rho + B with B, the part
// independent of Z_j, symmetric; z is taken in kTails equal strata of the
// tail (by one uniform) and B with both signs, and the draw's 1 / M is the
// mean of the eight. On autoregressive rows of correlation 0.999 that cuts
// the standard error by more than half (each alone by a quarter to a
// third), and the draws stay independent, so the variance is still the
// sample variance over draws.
//
// The main thread walks the draws in order, cuts them into groups and the
// groups into stretches of rows that fit the budget; the threads then make
// a stretch's columns of draws a group each, its products a piece of a
// group's rows each (a stretch of 10^6 markers at N = 5,000 holds about 33
// groups, which 15 threads would share unevenly), and its counts a group
// each. Per map block and threshold nine sums are
// kept (those of 1 / M over the block, over it and the previous one, over it
// and the next one, and their products two at a time), since the variance
// of the estimate is a quadratic form in them whose coefficients are known
// only once every draw is in.
#include "sim_importance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "sim_block.h"
#include "sim_maxima.h"
#include "terms_tails.h"

namespace quorvex {

namespace {

// Columns of draws multiplied in one pass over a group's rows.
constexpr std::int64_t kColumns = 64;
// Tail values per draw, one in each of as many equal strata of the tail.
constexpr int kTails = 4;
constexpr std::uint32_t kPlaceTag = 2;
constexpr std::uint32_t kNormalTag = 3;
// A stretch of rows never holds more groups than this, so their sums stay
// small.
constexpr std::int64_t kStretchGroups = 1024;
// Columns of draws made at once, in doubles (64 MB), at least one group's.
constexpr std::int64_t kStretchColumns = std::int64_t(1) << 23;
// Row panels per piece of a group's products.
constexpr std::int64_t kPiecePanels = 20;

struct Draw {
  std::int64_t j = 0;
  std::int64_t trait = 0;
  double u = 0;  // places the tail values in their strata
};

// What a thread needs for a group; kept between groups and stretches, since
// a fresh one per group costs more in page faults than its products.
struct Workspace {
  std::vector<double> e0, rho, b, tails;
};

// Workspaces handed out to the threads, one each at a time.
class Spaces {
 public:
  std::unique_ptr<Workspace> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<Workspace>();
    std::unique_ptr<Workspace> w = std::move(free_.back());
    free_.pop_back();
    return w;
  }
  void give(std::unique_ptr<Workspace> w) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(w));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Workspace>> free_;
};

class Lease {
 public:
  explicit Lease(Spaces& from) : from_(from), space_(from.take()) {}
  ~Lease() { from_.give(std::move(space_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Workspace& space() { return *space_; }

 private:
  Spaces& from_;
  std::unique_ptr<Workspace> space_;
};

struct Group {
  std::int64_t first = 0;  // index of its first draw in the stretch's draws
  std::int64_t count = 0;
  std::int64_t mapblock = 0;        // global index of its map block
  std::int64_t begin = 0, end = 0;  // rows it counts over: three map blocks
  std::int64_t self_begin = 0, self_end = 0;  // its own map block's rows
};

// Sums per map block and threshold, in this order.
enum Sum { kSelf, kPrev, kNext, kSS, kPP, kNN, kSP, kSN, kPN, kSums };


}  // namespace

double log_upper_tail(double c) { return std::log(tails::upper_tail_scaled(c)) - 0.5 * c * c; }

double tail_quantile(double c, double log_qc, double u) {
  const double target = std::log(u) + log_qc;
  // d log Q / dz = -1 / (sqrt(2 pi) Q(z) exp(z^2 / 2)), and log Q is
  // concave: from either side of the root the first step lands right of
  // it and the rest descend. The start, from Q(z) / Q(c) near
  // c exp(-(z^2 - c^2) / 2) / z, is near the root, and the convergence is
  // quadratic, so after a step below 1e-8 (1 + z) the error is rounding:
  // within 1e-15 of running to a step of 4 epsilon, for c from 0.5 to 6.5,
  // in 2.8 steps instead of 4.8 from c.
  constexpr double kRoot2Pi = 2.5066282746310002;
  const double far = c * c - 2 * std::log(u);
  double z = std::sqrt(far);
  if (c > 1) z = std::sqrt(std::max(c * c, far - 2 * std::log(z / c)));
  for (int it = 0; it < 100; ++it) {
    const double s = tails::upper_tail_scaled(z);
    const double step = (std::log(s) - 0.5 * z * z - target) * kRoot2Pi * s;
    z = z + step;
    if (!(std::fabs(step) > 1e-8 * (1 + z))) break;
  }
  return z;
}

void importance_sums(const RowSource& rows, const ImportanceRequest& req,
                     const ImportancePlan& plan, int threads, Poll& poll,
                     ImportanceResult& result, bool portable) {
  const std::int64_t p = rows.rows();
  const std::ptrdiff_t N = rows.cols();
  const std::int64_t n = req.nsim;
  const std::ptrdiff_t nc = req.ncrit;
  std::vector<std::int64_t> ends = req.ends;
  if (ends.empty()) ends.push_back(p);
  if (ends.back() != p) throw std::invalid_argument("the chromosomes must end at the last row");
  for (std::size_t k = 0; k < ends.size(); ++k) {
    if (ends[k] < (k ? ends[k - 1] : 0)) throw std::invalid_argument("chromosome ends must increase");
  }
  const std::size_t nchrom = ends.size();
  std::vector<std::int64_t> block_rows = req.neighbourhood;
  if (block_rows.size() == 1) block_rows.assign(nchrom, block_rows[0]);
  if (block_rows.size() != nchrom) {
    throw std::invalid_argument("the neighbourhood must be one number or one per chromosome");
  }
  std::int64_t widest = 1;
  for (std::int64_t L : block_rows) {
    if (L < 1) throw std::invalid_argument("the neighbourhood must be at least one row");
    widest = std::max(widest, L);
  }
  const std::size_t cells = nchrom * static_cast<std::size_t>(nc);
  result.log_none.assign(cells, 0.0);
  result.log_none_var.assign(cells, 0.0);
  result.lambda.assign(cells, 0.0);
  result.lambda_var.assign(cells, 0.0);
  result.draws.assign(nchrom, 0);
  result.dropped = 0;
  result.reads = 0;
  if (p <= 0 || N <= 0 || n <= 0 || nc <= 0) return;

  // map blocks: chromosome k's are first_block[k], ..., first_block[k + 1] - 1
  std::vector<std::int64_t> first_block(nchrom + 1, 0);
  for (std::size_t k = 0; k < nchrom; ++k) {
    const std::int64_t size = ends[k] - (k ? ends[k - 1] : 0);
    first_block[k + 1] = first_block[k] + (size + block_rows[k] - 1) / block_rows[k];
  }
  const std::size_t nblocks = static_cast<std::size_t>(first_block[nchrom]);
  std::vector<double> sums(nblocks * static_cast<std::size_t>(nc) * kSums, 0.0);
  std::vector<double> all(cells, 0.0), all_sq(cells, 0.0);

  // traits: the draw's statistic is one of p K, its trait k mixes K draws
  // of e0 by row k of mix, and statistics of traits k and k' of rows i and
  // i' correlate as r_ii' rho_kk'
  const std::int64_t K = std::max(1, req.traits);
  std::vector<double> one_trait = {1.0};
  const double* mix = K > 1 ? req.mix : one_trait.data();
  if (K > 1 && mix == nullptr) throw std::invalid_argument("several traits need their mixing matrix");
  std::vector<double> rho(static_cast<std::size_t>(K * K), 0.0);
  for (std::int64_t a = 0; a < K; ++a) {
    for (std::int64_t b = 0; b < K; ++b) {
      double v = 0;
      for (std::int64_t c = 0; c < K; ++c) {
        v = v + mix[static_cast<std::size_t>(a * K + c)] * mix[static_cast<std::size_t>(b * K + c)];
      }
      rho[static_cast<std::size_t>(a * K + b)] = v;
    }
  }
  // draws per group: their K columns of e0 and one of w_j each fill a pass
  const std::int64_t group_size = std::max<std::int64_t>(1, kColumns / (K + 1));
  const std::int64_t ypanels = (group_size * (K + 1) + kPanelSims - 1) / kPanelSims;
  Spaces spaces;

  const MicroFn micro = sim_micro(portable);
  std::int64_t budget = plan.block_rows > 0 ? plan.block_rows
                                            : std::max<std::int64_t>(1, (std::int64_t(1) << 25) / N);
  budget = std::max(budget, std::min(p, 3 * widest));
  const std::ptrdiff_t depth =
      plan.depth > 0 ? std::min<std::ptrdiff_t>(plan.depth, N) : std::min<std::ptrdiff_t>(N, 256);

  std::vector<double> log_q(static_cast<std::size_t>(nc));
  for (std::ptrdiff_t c = 0; c < nc; ++c) log_q[c] = log_upper_tail(req.crit[c]);
  const double lowest = *std::min_element(req.crit, req.crit + nc);
  std::vector<unsigned char> seen_dropped(static_cast<std::size_t>(p), 0);

  std::vector<Draw> draws;
  std::vector<Group> groups;
  std::vector<double> gsums, gall, gall_sq, stretch_y, stretch_z;
  SimBlock block;
  std::int64_t s = 0;
  const double scale = static_cast<double>(p) / static_cast<double>(n);

  auto next_draw = [&](std::int64_t index) {
    double u[3];
    uniform_draws(req.key, index, kPlaceTag, 3, u);
    Draw d;
    const double at = (static_cast<double>(index) + u[0]) * scale;
    d.j = std::min<std::int64_t>(p - 1, static_cast<std::int64_t>(at));
    d.u = u[1];
    d.trait = std::min<std::int64_t>(K - 1, static_cast<std::int64_t>(u[2] * static_cast<double>(K)));
    return d;
  };

  auto run_stretch = [&](std::int64_t begin, std::int64_t end) {
    const std::int64_t first_draw = s - static_cast<std::int64_t>(draws.size());
    const double from = static_cast<double>(first_draw) / n;
    SpanPoll load_poll(poll, from, from);
    load_sim_block(rows, begin, end, req.center, threads, load_poll, block, true);
    ++result.reads;
    for (std::int64_t r = begin; r < end; ++r) {
      if (!block.used[static_cast<std::size_t>(r - begin)]) seen_dropped[static_cast<std::size_t>(r)] = 1;
    }
    const std::size_t ng = groups.size();
    gsums.assign(ng * static_cast<std::size_t>(nc) * kSums, 0.0);
    gall.assign(ng * static_cast<std::size_t>(nc), 0.0);
    gall_sq.assign(ng * static_cast<std::size_t>(nc), 0.0);
    // Batches of groups whose columns of draws fit kStretchColumns, each
    // in three passes spread over the threads: the columns of draws, one
    // column each; the products, a group's rows cut in pieces so that the
    // threads share a batch evenly even when it holds one group (at a large
    // N); the counts, a group each. A product is the same tile computation
    // whichever piece computed it.
    const std::size_t ystride = static_cast<std::size_t>(ypanels * N * kPanelSims);
    // pieces of kPiecePanels row panels: fewer rows would read the columns
    // of a large N from memory once for too few products; a batch holds at
    // least three pieces a thread (memory for 9 groups at N = 200,000, 0.6
    // GB, where a thread a group would take 15)
    const std::int64_t group_panels = (3 * widest + kPanelRows - 1) / kPanelRows;
    const std::size_t enough = static_cast<std::size_t>(
        (3 * std::max(threads, 1) * kPiecePanels + group_panels - 1) / group_panels);
    const std::size_t batch = std::max<std::size_t>(
        {std::size_t(1), static_cast<std::size_t>(kStretchColumns) / ystride, enough});
    const std::int64_t ycols = ypanels * kPanelSims;
    const double to = static_cast<double>(s) / n;
    struct Piece {
      std::size_t group;
      std::int64_t q0, q1;  // row panels [q0, q1] of the block
    };
    std::vector<Piece> pieces;
    std::vector<std::size_t> zoffset;
    auto run_batch = [&](std::size_t b0, std::size_t b1) {
      const std::size_t nb = b1 - b0;
      const double at0 = from + (to - from) * static_cast<double>(b0) / static_cast<double>(ng);
      const double at1 = from + (to - from) * static_cast<double>(b1) / static_cast<double>(ng);
      stretch_y.resize(nb * ystride);
      zoffset.assign(nb + 1, 0);
      const std::int64_t piece_panels = kPiecePanels;
      pieces.clear();
      for (std::size_t gi = b0; gi < b1; ++gi) {
        const Group& g = groups[gi];
        const std::int64_t q0 = (g.begin - begin) / kPanelRows;
        const std::int64_t q1 = (g.end - 1 - begin) / kPanelRows;
        zoffset[gi - b0 + 1] =
            zoffset[gi - b0] + static_cast<std::size_t>((q1 - q0 + 1) * ypanels * kTile);
        for (std::int64_t q = q0; q <= q1; q += piece_panels) {
          pieces.push_back({gi, q, std::min(q1, q + piece_panels - 1)});
        }
      }
      stretch_z.resize(zoffset[nb]);
      SpanPoll draw_poll(poll, at0, at0);
      // a panel of columns a thread: they share cache lines
      parallel_for(static_cast<std::ptrdiff_t>(nb) * ypanels, threads,
                   std::max<std::ptrdiff_t>(1, 512 / N), draw_poll,
                   [&](std::ptrdiff_t c0, std::ptrdiff_t c1) {
        Lease lease(spaces);
        Workspace& ws = lease.space();
        ws.e0.resize(static_cast<std::size_t>(N));
        for (std::ptrdiff_t item = c0 * kPanelSims; item < c1 * kPanelSims; ++item) {
          const std::size_t gi = b0 + static_cast<std::size_t>(item / ycols);
          const std::int64_t col_index = item % ycols;
          const Group& g = groups[gi];
          double* y = stretch_y.data() + (gi - b0) * ystride;
          // e0 of draw t and trait b in column t K + b, w_j in count K + t
          double* col = y + (col_index / kPanelSims) * N * kPanelSims + col_index % kPanelSims;
          const std::int64_t t = col_index / K;
          if (col_index < g.count * K) {
            normal_draws(req.key, (first_draw + g.first + t) * K + col_index % K, N,
                         ws.e0.data(), kNormalTag);
            for (std::ptrdiff_t m = 0; m < N; ++m) col[m * kPanelSims] = ws.e0[m];
          } else if (col_index < g.count * (K + 1)) {
            const std::int64_t row =
                draws[static_cast<std::size_t>(g.first + col_index - g.count * K)].j - begin;
            for (std::ptrdiff_t m = 0; m < N; ++m) col[m * kPanelSims] = block.at(row, N, m);
          } else {
            for (std::ptrdiff_t m = 0; m < N; ++m) col[m * kPanelSims] = 0.0;
          }
        }
      });
      SpanPoll product_poll(poll, at0, at0 + 0.9 * (at1 - at0));
      parallel_for(static_cast<std::ptrdiff_t>(pieces.size()), threads, 1, product_poll,
                   [&](std::ptrdiff_t p0, std::ptrdiff_t p1) {
        for (std::ptrdiff_t pi = p0; pi < p1; ++pi) {
          const Piece& piece = pieces[static_cast<std::size_t>(pi)];
          const Group& g = groups[piece.group];
          const double* y = stretch_y.data() + (piece.group - b0) * ystride;
          const std::int64_t gq0 = (g.begin - begin) / kPanelRows;
          for (std::ptrdiff_t k0 = 0; k0 < N; k0 += depth) {
            const std::ptrdiff_t len = std::min<std::ptrdiff_t>(depth, N - k0);
            for (std::int64_t q = piece.q0; q <= piece.q1; ++q) {
              const double* xq = block.x.get() + q * N * kPanelRows + k0 * kPanelRows;
              double* zq =
                  stretch_z.data() + zoffset[piece.group - b0] + (q - gq0) * ypanels * kTile;
              for (std::int64_t yp = 0; yp < ypanels; ++yp) {
                if (yp * kPanelSims >= g.count * (K + 1)) break;
                micro(xq, y + yp * N * kPanelSims + k0 * kPanelSims, len, zq + yp * kTile,
                      k0 == 0);
              }
            }
          }
        }
      });
      SpanPoll sim_poll(poll, at0 + 0.9 * (at1 - at0), at1);
      parallel_for(static_cast<std::ptrdiff_t>(nb), threads, 1, sim_poll,
                   [&](std::ptrdiff_t g0, std::ptrdiff_t g1) {
        Lease lease(spaces);
        Workspace& ws = lease.space();
        for (std::ptrdiff_t gb = g0; gb < g1; ++gb) {
          const std::ptrdiff_t gi = static_cast<std::ptrdiff_t>(b0) + gb;
          const Group& g = groups[static_cast<std::size_t>(gi)];
          const std::int64_t q0 = (g.begin - begin) / kPanelRows;
          const double* z = stretch_z.data() + zoffset[static_cast<std::size_t>(gb)];
          auto product = [&](std::int64_t row, std::int64_t col) {
            const std::int64_t br = row - begin;
            return z[static_cast<std::size_t>((br / kPanelRows - q0) * ypanels * kTile +
                                              (col / kPanelSims) * kTile +
                                              (br % kPanelRows) * kPanelSims + col % kPanelSims)];
          };
          double* acc = gsums.data() + static_cast<std::size_t>(gi) * nc * kSums;
          double* acc_all = gall.data() + static_cast<std::size_t>(gi) * nc;
          double* acc_all_sq = gall_sq.data() + static_cast<std::size_t>(gi) * nc;
          for (std::int64_t t = 0; t < g.count; ++t) {
            const Draw& d = draws[static_cast<std::size_t>(g.first + t)];
            // a statistic that does not vary cannot exceed: its draw adds 0
            if (!block.used[static_cast<std::size_t>(d.j - begin)]) continue;
            // the draw's own statistic before conditioning
            double own = 0;
            for (std::int64_t b = 0; b < K; ++b) {
              own = own + mix[static_cast<std::size_t>(d.trait * K + b)] * product(d.j, t * K + b);
            }
            // the other statistics of the used rows (every trait), before the
            // block, in it, after it: their correlation with the draw's and
            // their part independent of it
            // kTails tail values in strata of the tail at every threshold
            ws.tails.resize(static_cast<std::size_t>(nc * kTails));
            double top = 0;
            for (std::ptrdiff_t c = 0; c < nc; ++c) {
              for (int v = 0; v < kTails; ++v) {
                const double z = tail_quantile(req.crit[c], log_q[static_cast<std::size_t>(c)],
                                               (v + d.u) / kTails);
                ws.tails[static_cast<std::size_t>(c * kTails + v)] = z;
                top = std::max(top, z);
              }
            }
            // a statistic with |rho| top + |B| below the lowest threshold
            // exceeds at none (the margin covers the rounding of z rho + B):
            // most of a genome's, which then cost no count
            const double reach = lowest * (1 - 1e-12);
            ws.rho.clear();
            ws.b.clear();
            std::size_t cut[2] = {0, 0};
            for (std::int64_t i = g.begin; i < g.end; ++i) {
              if (i == g.self_begin) cut[0] = ws.rho.size();
              if (i == g.self_end) cut[1] = ws.rho.size();
              if (!block.used[static_cast<std::size_t>(i - begin)]) continue;
              const double ri = product(i, g.count * K + t);
              for (std::int64_t k = 0; k < K; ++k) {
                if (i == d.j && k == d.trait) continue;
                double a = 0;
                for (std::int64_t b = 0; b < K; ++b) {
                  a = a + mix[static_cast<std::size_t>(k * K + b)] * product(i, t * K + b);
                }
                const double rik = ri * rho[static_cast<std::size_t>(d.trait * K + k)];
                const double bik = a - own * rik;
                if (!(std::fabs(rik) * top + std::fabs(bik) >= reach)) continue;
                ws.rho.push_back(rik);
                ws.b.push_back(bik);
              }
            }
            if (g.self_end == g.end) cut[1] = ws.rho.size();
            for (std::ptrdiff_t c = 0; c < nc; ++c) {
              const double crit = req.crit[c];
              // each tail value with the independent part and its mirror
              // image: all of the same law
              double self = 0, prev = 0, next = 0, whole = 0;
              for (int v = 0; v < kTails; ++v) {
                const double z = ws.tails[static_cast<std::size_t>(c * kTails + v)];
                std::int64_t count[2][3] = {{0, 1, 0}, {0, 1, 0}};
                for (int part = 0; part < 3; ++part) {
                  const std::size_t i0 = part ? cut[part - 1] : 0;
                  const std::size_t i1 = part < 2 ? cut[part] : ws.rho.size();
                  std::int64_t up = 0, mirror = 0;
                  if (req.two_sided) {
                    for (std::size_t i = i0; i < i1; ++i) {
                      const double zr = z * ws.rho[i];
                      up += std::fabs(zr + ws.b[i]) >= crit;
                      mirror += std::fabs(zr - ws.b[i]) >= crit;
                    }
                  } else {
                    for (std::size_t i = i0; i < i1; ++i) {
                      const double zr = z * ws.rho[i];
                      up += zr + ws.b[i] >= crit;
                      mirror += zr - ws.b[i] >= crit;
                    }
                  }
                  count[0][part] += up;
                  count[1][part] += mirror;
                }
                for (const auto& k : count) {
                  self = self + 1.0 / static_cast<double>(k[1]);
                  prev = prev + 1.0 / static_cast<double>(k[0] + k[1]);
                  next = next + 1.0 / static_cast<double>(k[1] + k[2]);
                  whole = whole + 1.0 / static_cast<double>(k[0] + k[1] + k[2]);
                }
              }
              constexpr double kShare = 1.0 / (2 * kTails);
              self = self * kShare;
              prev = prev * kShare;
              next = next * kShare;
              whole = whole * kShare;
              double* v = acc + c * kSums;
              v[kSelf] = v[kSelf] + self;
              v[kPrev] = v[kPrev] + prev;
              v[kNext] = v[kNext] + next;
              v[kSS] = v[kSS] + self * self;
              v[kPP] = v[kPP] + prev * prev;
              v[kNN] = v[kNN] + next * next;
              v[kSP] = v[kSP] + self * prev;
              v[kSN] = v[kSN] + self * next;
              v[kPN] = v[kPN] + prev * next;
              acc_all[c] = acc_all[c] + whole;
              acc_all_sq[c] = acc_all_sq[c] + whole * whole;
            }
          }
        }
      });
    };
    for (std::size_t b0 = 0; b0 < ng; b0 += batch) run_batch(b0, std::min(ng, b0 + batch));
    for (std::size_t gi = 0; gi < ng; ++gi) {
      const Group& g = groups[gi];
      std::size_t k = 0;
      while (first_block[k + 1] <= g.mapblock) ++k;
      result.draws[k] += g.count;
      double* to = sums.data() + static_cast<std::size_t>(g.mapblock) * nc * kSums;
      const double* from_sums = gsums.data() + gi * nc * kSums;
      for (std::ptrdiff_t i = 0; i < nc * kSums; ++i) to[i] = to[i] + from_sums[i];
      for (std::ptrdiff_t c = 0; c < nc; ++c) {
        all[k * nc + c] = all[k * nc + c] + gall[gi * nc + c];
        all_sq[k * nc + c] = all_sq[k * nc + c] + gall_sq[gi * nc + c];
      }
    }
    draws.clear();
    groups.clear();
  };

  // Walk the draws; a group closes in a new map block or when full; a
  // stretch closes when the next group's rows would overflow the budget,
  // when it holds kStretchGroups groups, or when the next group starts past
  // its last row.
  std::int64_t stretch_begin = 0, stretch_end = 0;
  std::size_t chrom = 0;
  while (s < n) {
    const Draw d = next_draw(s);
    while (chrom + 1 < nchrom && d.j >= ends[chrom]) ++chrom;
    const std::int64_t lo = chrom ? ends[chrom - 1] : 0;
    const std::int64_t hi = ends[chrom];
    const std::int64_t L = block_rows[chrom];
    const std::int64_t b = (d.j - lo) / L;
    const std::int64_t mapblock = first_block[chrom] + b;
    const bool extend = !groups.empty() && groups.back().mapblock == mapblock &&
                        groups.back().count < group_size;
    if (!extend) {
      Group g;
      g.mapblock = mapblock;
      g.self_begin = lo + b * L;
      g.self_end = std::min(hi, g.self_begin + L);
      g.begin = std::max(lo, g.self_begin - L);
      g.end = std::min(hi, g.self_end + L);
      const bool fits = !groups.empty() && g.end - stretch_begin <= budget &&
                        static_cast<std::int64_t>(groups.size()) < kStretchGroups &&
                        g.begin <= stretch_end;
      if (!groups.empty() && !fits) {
        run_stretch(stretch_begin, stretch_end);
        poll.check(static_cast<double>(s) / n);
      }
      g.first = static_cast<std::int64_t>(draws.size());
      if (groups.empty()) {
        stretch_begin = g.begin;
        stretch_end = g.end;
      }
      stretch_begin = std::min(stretch_begin, g.begin);
      stretch_end = std::max(stretch_end, g.end);
      groups.push_back(g);
    }
    groups.back().count += 1;
    draws.push_back(d);
    ++s;
  }
  if (!groups.empty()) run_stretch(stretch_begin, stretch_end);
  for (unsigned char f : seen_dropped) result.dropped += f;

  // The estimate per chromosome and threshold, and its variance: the
  // estimate's logarithm is, to first order, w times a sum over draws of
  // g = sum_a coef_a / M_a, whose sample variance the block sums give.
  for (std::size_t k = 0; k < nchrom; ++k) {
    const std::int64_t m = first_block[k + 1] - first_block[k];
    const double nk = static_cast<double>(result.draws[k]);
    for (std::ptrdiff_t c = 0; c < nc; ++c) {
      const double w = (req.two_sided ? 2.0 : 1.0) * std::exp(log_q[static_cast<std::size_t>(c)]) *
                       static_cast<double>(p * K) / static_cast<double>(n);
      auto at = [&](std::int64_t blk, int which) {
        return sums[(static_cast<std::size_t>(first_block[k] + blk) * nc + c) * kSums + which];
      };
      auto pair_union = [&](std::int64_t blk) { return w * (at(blk, kNext) + at(blk + 1, kPrev)); };
      double log_none = 0;
      bool full = false;
      if (m == 1) {
        const double u = w * at(0, kSelf);
        full = !(u < 1);
        log_none = std::log1p(-u);
      } else {
        for (std::int64_t blk = 0; blk + 1 < m; ++blk) {
          const double u = pair_union(blk);
          full = full || !(u < 1);
          log_none = log_none + std::log1p(-u);
        }
        for (std::int64_t blk = 1; blk + 1 < m; ++blk) {
          log_none = log_none - std::log1p(-w * at(blk, kSelf));
        }
      }
      double g1 = 0, g2 = 0;
      if (!full) {
        for (std::int64_t blk = 0; blk < m; ++blk) {
          double cs = 0, cp = 0, cn = 0;
          if (m == 1) {
            cs = -1.0 / (1.0 - w * at(0, kSelf));
          } else {
            if (blk > 0) cp = -1.0 / (1.0 - pair_union(blk - 1));
            if (blk + 1 < m) cn = -1.0 / (1.0 - pair_union(blk));
            if (blk > 0 && blk + 1 < m) cs = 1.0 / (1.0 - w * at(blk, kSelf));
          }
          g1 = g1 + (cs * at(blk, kSelf) + cp * at(blk, kPrev) + cn * at(blk, kNext));
          g2 = g2 + (cs * cs * at(blk, kSS) + cp * cp * at(blk, kPP) + cn * cn * at(blk, kNN) +
                     2 * (cs * cp * at(blk, kSP) + cs * cn * at(blk, kSN) + cp * cn * at(blk, kPN)));
        }
      }
      const std::size_t cell = k * nc + c;
      auto variance = [&](double sum, double sumsq) {
        if (!(nk > 1)) return 0.0;
        return w * w * nk * std::max(0.0, sumsq - sum * sum / nk) / (nk - 1);
      };
      result.log_none[cell] = full ? -std::numeric_limits<double>::infinity() : log_none;
      result.log_none_var[cell] = full ? 0.0 : variance(g1, g2);
      result.lambda[cell] = w * all[cell];
      result.lambda_var[cell] = variance(all[cell], all_sq[cell]);
    }
  }
}

}  // namespace quorvex

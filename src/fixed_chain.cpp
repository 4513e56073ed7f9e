// The greedy strongest-link chain.
//
// chain_reference walks the matrix exactly as the markers define the chain:
// it writes the removed marker -10.0 into A, scans the two end rows in full
// at every step and checks every access, so that a view of dimension k that
// does not fit the matrix fails where it first leaves it.
//
// chain_fast serves k = p, where the view is the matrix and stays symmetric:
// the markers are always written in pairs (u, v) and (v, u), or as a whole
// row and column. An entry is therefore marked exactly when it is on the
// diagonal, when one of its rows has left the chain's ends ("removed"), or
// when its pair was removed; chain_fast keeps these three facts instead of
// writing markers, and reads A only. Because the full layout's earliest
// position of any value is the upper one, the global search needs only the
// upper triangle, which is all the packed layout holds.
//
// An extension step takes, in row a and then in row b, the first entry in
// column order of the largest value that is not NaN (unless the start entry
// (a, 0) is NaN, in which case nothing replaces it). chain_fast keeps for
// every row its kCandidates strongest entries in the order (value down,
// column up), collected in one pass over the triangle. Marks only ever turn
// entries into -10.0, below every correlation, so the first unmarked
// candidate of a row is that row's answer; a row reads its whole length again
// only when all its candidates are used up, and then takes its next
// strongest entries as new candidates.
//
// chain_fast runs in four steps, each a function or class below: one pass
// over the triangle collecting candidates per thread (collect_rows), the
// merge of the threads' lists (merge_lists), the first link
// (strongest_upper), and the walk (Walk), which owns everything the
// extension steps share.
#include "fixed_chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "failures.h"

namespace quorvex {

namespace {

constexpr double kMarker = -10.0;

// linkcor[t], checked: a chain with no room for a link fails where it would
// store it.
double& link_at(const ChainOut& out, std::int64_t t) {
  if (t < 0 || t >= out.links) throw Rcpp::index_out_of_bounds();
  return out.linkcor[t];
}

void record(const ChainOut& out, std::int64_t t, std::int64_t r, std::int64_t c) {
  if (out.from) out.from[t] = static_cast<std::int32_t>(r);
  if (out.to) out.to[t] = static_cast<std::int32_t>(c);
}

// What follows the choice of the link (r, c) in extension step t, the same
// for both walks whatever they take a marker to be: the pair is removed and
// recorded, the end the link leaves is removed with its row and column, the
// pair between the two ends that remain is removed, and the new vertex
// becomes the second end. r is a or b, c the new vertex (a removed one when
// the step found nothing above its start value).
template <class Marks>
void take_link(const ChainOut& out, std::int64_t t, std::int64_t r, std::int64_t c,
               std::int64_t& a, std::int64_t& b, Marks& marks) {
  marks.remove_pair(r, c);
  record(out, t, r, c);
  if (r == a) {
    marks.remove_vertex(a);
    marks.remove_pair(b, c);
    a = b;
  } else {
    marks.remove_vertex(b);
    marks.remove_pair(a, c);
  }
  b = c;
}

// The markers of the reference walk, written into A with every access
// checked.
struct WrittenMarks {
  double* A;
  std::int64_t length;
  std::int64_t k;

  double& at(std::int64_t pos) const {
    if (pos < 0 || pos >= length) throw Rcpp::index_out_of_bounds();
    return A[pos];
  }
  void remove_pair(std::int64_t u, std::int64_t v) const {
    at(u * k + v) = kMarker;
    at(v * k + u) = kMarker;
  }
  void remove_vertex(std::int64_t v) const {
    for (std::int64_t j = 0; j < k; ++j) {
      at(v * k + j) = kMarker;
      at(j * k + v) = kMarker;
    }
  }
};

}  // namespace

void chain_reference(double* A, std::int64_t length, std::int64_t k,
                     const ChainOut& out) {
  WrittenMarks marks{A, length, k};
  for (std::int64_t i = 0; i < k; ++i) marks.at(i * (k + 1)) = kMarker;

  double best = marks.at(0);
  std::int64_t q = -1;
  for (std::int64_t j = 1; j < length; ++j) {
    if (A[j] > best) {
      best = A[j];
      q = j;
    }
  }
  link_at(out, 0) = best;
  // Truncating division: q = -1 splits into (0, -1), whose removal fails.
  std::int64_t r = q / k;
  std::int64_t c = q % k;
  marks.remove_pair(r, c);
  record(out, 0, r, c);
  std::int64_t a = r;
  std::int64_t b = c;

  for (std::int64_t t = 1; t <= k - 2; ++t) {
    best = marks.at(a * k);
    q = a * k;
    const std::int64_t ends[2] = {a, b};
    for (std::int64_t e : ends) {
      for (std::int64_t j = 0; j < k; ++j) {
        const double v = marks.at(e * k + j);
        if (v > best) {
          best = v;
          q = e * k + j;
        }
      }
    }
    link_at(out, t) = best;
    take_link(out, t, q / k, q % k, a, b, marks);
  }
}

namespace {

constexpr int kCandidates = 16;

struct Cand {
  double v;
  std::int64_t col;
};

// The order of a row's candidates: larger value first, then smaller column.
inline bool before(const Cand& x, const Cand& y) {
  return x.v > y.v || (x.v == y.v && x.col < y.col);
}

struct Matrix {
  const double* A;
  std::int64_t p;
  bool packed;

  // Entry (r, c), r != c.
  double at(std::int64_t r, std::int64_t c) const {
    if (!packed) return A[r * p + c];
    if (r > c) std::swap(r, c);
    return A[packed_offset(p, r) + (c - r - 1)];
  }
  // Entries (r, r + 1) ... (r, p - 1), contiguous in either layout.
  const double* upper(std::int64_t r) const {
    return packed ? A + packed_offset(p, r) : A + r * p + r + 1;
  }
};

// One thread's candidate lists for every row, kCandidates each.
struct Lists {
  std::vector<Cand> cand;
  std::vector<double> floor;  // value of the last candidate of a full list
  std::vector<unsigned char> count;

  explicit Lists(std::int64_t p)
      : cand(static_cast<std::size_t>(p * kCandidates)),
        floor(static_cast<std::size_t>(p), 0.0),
        count(static_cast<std::size_t>(p), 0) {}

  void offer(std::int64_t row, double v, std::int64_t col) {
    const int n = count[row];
    if (n == kCandidates && v < floor[row]) return;
    Cand* list = cand.data() + row * kCandidates;
    const Cand c{v, col};
    if (n == kCandidates && !before(c, list[n - 1])) return;
    int pos = n == kCandidates ? n - 1 : n;
    while (pos > 0 && before(c, list[pos - 1])) {
      list[pos] = list[pos - 1];
      --pos;
    }
    list[pos] = c;
    if (n < kCandidates) count[row] = static_cast<unsigned char>(n + 1);
    if (count[row] == kCandidates) floor[row] = list[kCandidates - 1].v;
  }
};

// Calls poll about every 0.1 s from a sequential loop on the calling thread.
class Ticker {
 public:
  explicit Ticker(Poll& poll) : poll_(poll), last_(std::chrono::steady_clock::now()) {}
  void tick(double done) {
    if (++calls_ % 64 != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    poll_.check(done);
  }

 private:
  Poll& poll_;
  std::chrono::steady_clock::time_point last_;
  unsigned calls_ = 0;
};

// Step 1, the pass over the upper triangle. Each thread offers entries to
// lists of its own, so that no entry needs a lock; a thread looks its lists
// up once per chunk.
class ThreadLists {
 public:
  ThreadLists(int slots, std::int64_t p) {
    lists_.reserve(static_cast<std::size_t>(slots));
    for (int s = 0; s < slots; ++s) lists_.emplace_back(p);
  }
  Lists& mine() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t s = 0; s < owners_.size(); ++s) {
      if (owners_[s] == me) return lists_[s];
    }
    owners_.push_back(me);
    return lists_[owners_.size() - 1];
  }
  std::vector<Lists>& all() { return lists_; }

 private:
  std::vector<Lists> lists_;
  std::vector<std::thread::id> owners_;
  std::mutex mutex_;
};

// Rows [begin, end): every upper entry (i, col) is a candidate of row i and
// of row col (the column above it stands for the row's lower part), and
// row_top[i] is row i's strongest upper entry, earliest column first.
void collect_rows(const Matrix& mat, std::int64_t begin, std::int64_t end, Lists& mine,
                  std::vector<Cand>& row_top) {
  const std::int64_t p = mat.p;
  for (std::int64_t i = begin; i < end; ++i) {
    const double* seg = mat.upper(i);
    const std::int64_t len = p - i - 1;
    double top = 0.0;
    std::int64_t top_col = -1;
    for (std::int64_t j = 0; j < len; ++j) {
      const double v = seg[j];
      if (std::isnan(v)) continue;
      const std::int64_t col = i + 1 + j;
      if (top_col < 0 || v > top) {
        top = v;
        top_col = col;
      }
      if (mine.count[col] < kCandidates || !(v < mine.floor[col])) mine.offer(col, v, i);
      if (mine.count[i] < kCandidates || !(v < mine.floor[i])) mine.offer(i, v, col);
    }
    if (top_col >= 0) row_top[i] = Cand{top, top_col};
  }
}

// Step 2: the threads' lists of a row, merged into the first list in the
// candidate order. A row's merge reads only that row, so rows split freely
// over threads.
void merge_lists(std::vector<Lists>& lists, std::int64_t p, int threads, Poll& poll) {
  if (lists.size() < 2) return;
  const std::int64_t slots = static_cast<std::int64_t>(lists.size());
  const std::int64_t rows = std::max<std::int64_t>(1, 100000 / (slots * kCandidates));
  parallel_for(p, threads, rows, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    std::vector<Cand> all;
    for (std::int64_t r = begin; r < end; ++r) {
      all.clear();
      for (const Lists& l : lists) {
        const Cand* c = l.cand.data() + r * kCandidates;
        all.insert(all.end(), c, c + l.count[r]);
      }
      std::sort(all.begin(), all.end(), before);
      const std::size_t keep = std::min<std::size_t>(all.size(), kCandidates);
      std::copy(all.begin(), all.begin() + keep, lists[0].cand.begin() + r * kCandidates);
      lists[0].count[r] = static_cast<unsigned char>(keep);
    }
  });
}

// A chosen link: its correlation, the row it leaves and the column it
// reaches.
struct Link {
  double v;
  std::int64_t r;
  std::int64_t c;
};

// Step 3: the first link is the strongest upper entry, earliest in row
// order; with nothing above the marker, r stays -1.
Link strongest_upper(const std::vector<Cand>& row_top) {
  Link best{kMarker, -1, -1};
  for (std::size_t i = 0; i < row_top.size(); ++i) {
    if (row_top[i].col >= 0 && row_top[i].v > best.v) {
      best = Link{row_top[i].v, static_cast<std::int64_t>(i), row_top[i].col};
    }
  }
  return best;
}

// Steps 1 to 3: every row's candidates and the first link. The per-row
// maxima and the other threads' lists are freed before the walk allocates.
struct Start {
  Lists cands;
  Link first;
};

Start first_pass(const Matrix& mat, int threads, Poll& poll) {
  const std::int64_t p = mat.p;
  const int slots = std::max(1, std::min(threads, 8));
  ThreadLists lists(slots, p);
  std::vector<Cand> row_top(static_cast<std::size_t>(p), Cand{kMarker, -1});
  const std::int64_t grain = std::max<std::int64_t>(1, 2000000 / p);
  parallel_for(p, slots, grain, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    collect_rows(mat, begin, end, lists.mine(), row_top);
  });
  merge_lists(lists.all(), p, threads, poll);
  return Start{std::move(lists.all()[0]), strongest_upper(row_top)};
}

// Step 4, the walk. It knows which entries the reference would have marked
// (see the top of this file) and answers each end's question from that
// end's candidates, reading the row again only when they are used up.
class Walk {
 public:
  Walk(const Matrix& mat, Lists cands)
      : mat_(mat),
        cands_(std::move(cands)),
        removed_(static_cast<std::size_t>(mat.p), 0),
        partners_(static_cast<std::size_t>(mat.p)),
        used_(static_cast<std::size_t>(mat.p), 0),
        mask_(static_cast<std::size_t>(mat.p), 0) {}

  void remove_pair(std::int64_t u, std::int64_t v) {
    if (u == v) return;  // the diagonal, marked already
    for (std::int64_t s : {u, v}) {
      std::vector<std::int32_t>& l = partners_[s];
      // Partners that left the chain are covered by removed_ already.
      l.erase(std::remove_if(l.begin(), l.end(),
                             [&](std::int32_t w) { return removed_[w] != 0; }),
              l.end());
      l.push_back(static_cast<std::int32_t>(s == u ? v : u));
    }
  }

  void remove_vertex(std::int64_t v) {
    removed_[v] = 1;
    partners_[v] = std::vector<std::int32_t>();
  }

  // The link of an extension step with ends a and b. The reference starts
  // from the entry (a, 0) and takes only what is strictly larger, so a NaN
  // there is never replaced.
  Link next_link(std::int64_t a, std::int64_t b) {
    const double start = marked(a, 0) ? kMarker : mat_.at(a, 0);
    if (std::isnan(start)) return Link{start, a, 0};
    const Cand from_a = row_best(a);
    const Cand from_b = row_best(b);
    if (from_b.v > from_a.v) return Link{from_b.v, b, from_b.col};
    return Link{from_a.v, a, from_a.col};
  }

 private:
  bool marked(std::int64_t e, std::int64_t j) const {
    if (j == e || removed_[e] || removed_[j]) return true;
    for (std::int32_t w : partners_[e]) {
      if (w == j) return true;
    }
    return false;
  }

  // Row e's first unmarked candidate: a mark only ever lowers an entry to
  // the marker, below every candidate, so that candidate is the row's answer.
  Cand row_best(std::int64_t e) {
    if (removed_[e]) return Cand{kMarker, 0};  // its whole row is marked
    const Cand* list = cands_.cand.data() + e * kCandidates;
    while (used_[e] < cands_.count[e]) {
      const Cand& x = list[used_[e]];
      if (!marked(e, x.col)) return x;
      ++used_[e];
    }
    return scan_row(e);
  }

  // Row e in full, markers applied. Its strongest unmarked entries refill
  // its candidate list, so that a row stays cheap while it is an end; when
  // none is left (every unmarked entry is NaN), the answer is the first
  // marker, the diagonal at the latest.
  Cand scan_row(std::int64_t e) {
    mask_[e] = 1;
    for (std::int32_t w : partners_[e]) mask_[w] = 1;
    cands_.count[e] = 0;
    used_[e] = 0;
    std::int64_t first_marker = -1;
    const double* seg = mat_.upper(e);
    for (std::int64_t j = 0; j < mat_.p; ++j) {
      if (mask_[j] || removed_[j]) {
        if (first_marker < 0) first_marker = j;
        continue;
      }
      const double v = j < e ? mat_.at(e, j) : seg[j - e - 1];
      if (std::isnan(v)) continue;
      if (cands_.count[e] < kCandidates || !(v < cands_.floor[e])) cands_.offer(e, v, j);
    }
    mask_[e] = 0;
    for (std::int32_t w : partners_[e]) mask_[w] = 0;
    if (cands_.count[e] > 0) return cands_.cand[e * kCandidates];
    return Cand{kMarker, first_marker};
  }

  const Matrix mat_;
  Lists cands_;
  std::vector<unsigned char> removed_;                // rows that left the ends
  std::vector<std::vector<std::int32_t>> partners_;  // removed pairs per row
  std::vector<unsigned char> used_;                   // candidates passed per row
  std::vector<unsigned char> mask_;                   // scan_row's scratch
};

}  // namespace

void chain_fast(const double* A, std::int64_t p, Storage storage, const ChainOut& out,
                int threads, Poll& poll) {
  // A single row has no link to store: the first store fails.
  if (p < 2) {
    link_at(out, 0) = kMarker;
    return;
  }
  const Matrix mat{A, p, storage == Storage::packed};
  Start start = first_pass(mat, threads, poll);
  const Link first = start.first;
  link_at(out, 0) = first.v;
  // Nothing above the marker: the reference's removal at (0, -1) fails.
  if (first.r < 0) throw Rcpp::index_out_of_bounds();

  Walk walk(mat, std::move(start.cands));
  walk.remove_pair(first.r, first.c);
  record(out, 0, first.r, first.c);
  std::int64_t a = first.r;
  std::int64_t b = first.c;
  Ticker ticker(poll);
  for (std::int64_t t = 1; t <= p - 2; ++t) {
    const Link got = walk.next_link(a, b);
    link_at(out, t) = got.v;
    take_link(out, t, got.r, got.c, a, b, walk);
    ticker.tick(static_cast<double>(t) / static_cast<double>(p - 1));
  }
}

}  // namespace quorvex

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
#include "chain.h"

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
template <class RemovePair, class RemoveVertex>
void take_link(const ChainOut& out, std::int64_t t, std::int64_t r, std::int64_t c,
               std::int64_t& a, std::int64_t& b, RemovePair remove_pair,
               RemoveVertex remove_vertex) {
  remove_pair(r, c);
  record(out, t, r, c);
  if (r == a) {
    remove_vertex(a);
    remove_pair(b, c);
    a = b;
  } else {
    remove_vertex(b);
    remove_pair(a, c);
  }
  b = c;
}

}  // namespace

void chain_reference(double* A, std::int64_t length, std::int64_t k,
                     const ChainOut& out) {
  auto at = [&](std::int64_t pos) -> double& {
    if (pos < 0 || pos >= length) throw Rcpp::index_out_of_bounds();
    return A[pos];
  };
  auto remove_pair = [&](std::int64_t u, std::int64_t v) {
    at(u * k + v) = kMarker;
    at(v * k + u) = kMarker;
  };
  auto remove_vertex = [&](std::int64_t v) {
    for (std::int64_t j = 0; j < k; ++j) {
      at(v * k + j) = kMarker;
      at(j * k + v) = kMarker;
    }
  };

  for (std::int64_t i = 0; i < k; ++i) at(i * (k + 1)) = kMarker;

  double best = at(0);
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
  remove_pair(r, c);
  record(out, 0, r, c);
  std::int64_t a = r;
  std::int64_t b = c;

  for (std::int64_t t = 1; t <= k - 2; ++t) {
    best = at(a * k);
    q = a * k;
    const std::int64_t ends[2] = {a, b};
    for (std::int64_t e : ends) {
      for (std::int64_t j = 0; j < k; ++j) {
        const double v = at(e * k + j);
        if (v > best) {
          best = v;
          q = e * k + j;
        }
      }
    }
    link_at(out, t) = best;
    take_link(out, t, q / k, q % k, a, b, remove_pair, remove_vertex);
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

}  // namespace

void chain_fast(const double* A, std::int64_t p, Storage storage, const ChainOut& out,
                int threads, Poll& poll) {
  // A single row has no link to store: the first store fails.
  if (p < 2) {
    link_at(out, 0) = kMarker;
    return;
  }
  const Matrix mat{A, p, storage == Storage::packed};

  // One pass over the upper triangle: every row's candidates (from its own
  // upper part and from the column above it) and every row's strongest upper
  // entry for the global search. Each thread fills its own lists.
  const int slots = std::max(1, std::min(threads, 8));
  std::vector<Lists> lists;
  lists.reserve(static_cast<std::size_t>(slots));
  for (int s = 0; s < slots; ++s) lists.emplace_back(p);
  std::vector<std::thread::id> owners;
  std::mutex owners_mutex;
  auto my_lists = [&]() -> Lists& {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(owners_mutex);
    for (std::size_t s = 0; s < owners.size(); ++s) {
      if (owners[s] == me) return lists[s];
    }
    owners.push_back(me);
    return lists[owners.size() - 1];
  };
  std::vector<Cand> row_top(static_cast<std::size_t>(p), Cand{kMarker, -1});
  const std::int64_t grain = std::max<std::int64_t>(1, 2000000 / p);
  parallel_for(p, slots, grain, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    Lists& mine = my_lists();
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
        if (mine.count[col] < kCandidates || !(v < mine.floor[col]))
          mine.offer(col, v, i);
        if (mine.count[i] < kCandidates || !(v < mine.floor[i])) mine.offer(i, v, col);
      }
      if (top_col >= 0) row_top[i] = Cand{top, top_col};
    }
  });
  if (lists.size() > 1) {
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
        std::copy(all.begin(), all.begin() + keep,
                  lists[0].cand.begin() + r * kCandidates);
        lists[0].count[r] = static_cast<unsigned char>(keep);
      }
    });
  }
  lists.erase(lists.begin() + 1, lists.end());
  Lists& cands = lists[0];

  // First link: the strongest upper entry, earliest in row order; nothing
  // above the marker leaves the position -1, whose removal fails.
  double best = kMarker;
  std::int64_t r = -1;
  std::int64_t c = -1;
  for (std::int64_t i = 0; i < p; ++i) {
    if (row_top[i].col >= 0 && row_top[i].v > best) {
      best = row_top[i].v;
      r = i;
      c = row_top[i].col;
    }
  }
  link_at(out, 0) = best;
  if (r < 0) throw Rcpp::index_out_of_bounds();
  row_top = std::vector<Cand>();

  std::vector<unsigned char> removed(static_cast<std::size_t>(p), 0);
  std::vector<std::vector<std::int32_t>> partners(static_cast<std::size_t>(p));
  std::vector<unsigned char> used(static_cast<std::size_t>(p), 0);  // candidates passed
  std::vector<unsigned char> mask(static_cast<std::size_t>(p), 0);

  auto marked = [&](std::int64_t e, std::int64_t j) {
    if (j == e || removed[e] || removed[j]) return true;
    for (std::int32_t w : partners[e]) {
      if (w == j) return true;
    }
    return false;
  };
  auto remove_pair = [&](std::int64_t u, std::int64_t v) {
    if (u == v) return;  // the diagonal, marked already
    for (std::int64_t s : {u, v}) {
      std::vector<std::int32_t>& l = partners[s];
      l.erase(
          std::remove_if(l.begin(), l.end(), [&](std::int32_t w) { return removed[w]; }),
          l.end());
      l.push_back(static_cast<std::int32_t>(s == u ? v : u));
    }
  };
  auto remove_vertex = [&](std::int64_t v) {
    removed[v] = 1;
    partners[v] = std::vector<std::int32_t>();
  };
  // Row e in full, markers applied. Its strongest unmarked entries refill
  // its candidate list, so that a row stays cheap while it is an end; when
  // none is left (every unmarked entry is NaN), the answer is the first
  // marker, the diagonal at the latest.
  auto scan_row = [&](std::int64_t e) {
    mask[e] = 1;
    for (std::int32_t w : partners[e]) mask[w] = 1;
    cands.count[e] = 0;
    used[e] = 0;
    std::int64_t first_marker = -1;
    const double* seg = mat.upper(e);
    for (std::int64_t j = 0; j < p; ++j) {
      if (mask[j] || removed[j]) {
        if (first_marker < 0) first_marker = j;
        continue;
      }
      const double v = j < e ? mat.at(e, j) : seg[j - e - 1];
      if (std::isnan(v)) continue;
      if (cands.count[e] < kCandidates || !(v < cands.floor[e])) cands.offer(e, v, j);
    }
    mask[e] = 0;
    for (std::int32_t w : partners[e]) mask[w] = 0;
    if (cands.count[e] > 0) return cands.cand[e * kCandidates];
    return Cand{kMarker, first_marker};
  };
  auto row_best = [&](std::int64_t e) {
    if (removed[e]) return Cand{kMarker, 0};  // its whole row is marked
    const Cand* list = cands.cand.data() + e * kCandidates;
    while (used[e] < cands.count[e]) {
      const Cand& x = list[used[e]];
      if (!marked(e, x.col)) return x;
      ++used[e];
    }
    return scan_row(e);
  };

  remove_pair(r, c);
  record(out, 0, r, c);
  std::int64_t a = r;
  std::int64_t b = c;
  Ticker ticker(poll);
  for (std::int64_t t = 1; t <= p - 2; ++t) {
    const double start = marked(a, 0) ? kMarker : mat.at(a, 0);
    Cand got{start, 0};
    r = a;
    if (!std::isnan(start)) {
      got = row_best(a);
      const Cand other = row_best(b);
      if (other.v > got.v) {
        got = other;
        r = b;
      }
    }
    link_at(out, t) = got.v;
    take_link(out, t, r, got.col, a, b, remove_pair, remove_vertex);
    ticker.tick(static_cast<double>(t) / static_cast<double>(p - 1));
  }
}

}  // namespace quorvex

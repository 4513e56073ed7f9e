// Prim over the window graph costs O(q w log q) for q kept rows: each row's
// window is scanned once, when it joins, and a heap holds at most one entry
// per row (keys only ever increase, so an entry is moved up, never added
// twice). Memory beyond the window's correlations is a few vectors of q.
// That walk is serial, so it runs on a thread of its own beside the kernel,
// a window behind the rows the kernel has finished, instead of after it.
#include "table_tree.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quorvex {

namespace {

// A max-heap of rows keyed by their best edge weight to the tree; among equal
// keys the lower row comes out first.
class RowHeap {
 public:
  explicit RowHeap(std::int64_t n) : where_(static_cast<std::size_t>(n), -1) {}

  bool empty() const { return heap_.empty(); }

  // Inserts row v, or moves it up after its key grew.
  void raise(std::int64_t v, const std::vector<double>& key) {
    std::int64_t at = where_[v];
    if (at < 0) {
      at = static_cast<std::int64_t>(heap_.size());
      heap_.push_back(v);
      where_[v] = at;
    }
    up(at, key);
  }

  std::int64_t pop(const std::vector<double>& key) {
    const std::int64_t top = heap_.front();
    const std::int64_t last = heap_.back();
    heap_.pop_back();
    where_[top] = -2;
    if (!heap_.empty()) {
      heap_[0] = last;
      where_[last] = 0;
      down(0, key);
    }
    return top;
  }

 private:
  static bool before(std::int64_t a, std::int64_t b, const std::vector<double>& key) {
    return key[a] > key[b] || (key[a] == key[b] && a < b);
  }
  void place(std::int64_t at, std::int64_t v) {
    heap_[at] = v;
    where_[v] = at;
  }
  void up(std::int64_t at, const std::vector<double>& key) {
    const std::int64_t v = heap_[at];
    while (at > 0) {
      const std::int64_t parent = (at - 1) / 2;
      if (!before(v, heap_[parent], key)) break;
      place(at, heap_[parent]);
      at = parent;
    }
    place(at, v);
  }
  void down(std::int64_t at, const std::vector<double>& key) {
    const std::int64_t n = static_cast<std::int64_t>(heap_.size());
    const std::int64_t v = heap_[at];
    for (;;) {
      std::int64_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child], key)) ++child;
      if (!before(heap_[child], v, key)) break;
      place(at, heap_[child]);
      at = child;
    }
    place(at, v);
  }

  std::vector<std::int64_t> heap_;
  std::vector<std::int64_t> where_;  // -1 never queued, -2 in the tree
};

double weight(double r, bool signed_weights) { return signed_weights ? r : std::fabs(r); }

// r(a, b) for kept rows within the window of each other.
double window_cor(const WindowCorrelations& wc, std::int64_t a, std::int64_t b) {
  return a < b ? wc.at(a, b) : wc.at(b, a);
}

// Drops the table rows of the statistics before source row `skip`, and those
// rows from the dropped ones: they were read only as earlier neighbours.
void keep_from(NeighbourTable& t, std::int64_t skip) {
  const int K = t.order;
  const int cols = pair_columns(K);
  std::size_t to = 0;
  for (std::size_t i = 0; i < t.stat.size(); ++i) {
    if (t.stat[i] < skip) continue;
    t.stat[to] = t.stat[i];
    for (int k = 0; k < K; ++k) t.nb[to * K + k] = t.nb[i * K + k];
    for (int c = 0; c < cols; ++c) t.r[to * cols + c] = t.r[i * cols + c];
    ++to;
  }
  t.stat.resize(to);
  t.nb.resize(to * K);
  t.r.resize(to * cols);
  t.dropped.erase(std::remove_if(t.dropped.begin(), t.dropped.end(),
                                 [&](std::int64_t d) { return d < skip; }),
                  t.dropped.end());
}

// Picks among best[1..have) the candidate whose correlation with best[0] is
// at hand (within the window of best[0], or a link beyond it) and whose
// order-2 term with best[0] is smallest (the heavier among equal terms);
// when it is not among the K heaviest, it takes the place of the K-th, and
// its correlation with the row, r_j, with it (a candidate may be a link
// beyond the row's window). When the second heaviest's correlation with the
// heaviest is not at hand, the K heaviest stay.
//
// The candidates are first ranked by the score's rough values, a few times
// cheaper than the terms; those within second_rough_margin of the least
// (when there are two or more) are then ranked by their terms. A candidate
// outside that margin has a larger term than the least's wherever the rough
// values are within half the margin, so the choice is then the terms' own.
void choose_second(const WindowCorrelations& wc, const FarLinks* links, std::int64_t* best,
                   double* r_j, int have, int K,
                   const std::function<double(double, double, double, bool)>& score) {
  const std::int64_t w = wc.window;
  const std::int64_t a = best[0];
  // r(a, b) into r when it is at hand
  auto known = [&](std::int64_t b, double& r) {
    if (b > a ? b - a <= w : a - b <= w) {
      r = window_cor(wc, a, b);
      return true;
    }
    if (links == nullptr) return false;
    const auto first = links->partner.begin() + static_cast<std::ptrdiff_t>(links->begin(a));
    const auto last = links->partner.begin() + static_cast<std::ptrdiff_t>(links->end(a));
    const auto at = std::lower_bound(first, last, b);
    if (at == last || *at != b) return false;
    r = links->r[static_cast<std::size_t>(at - links->partner.begin())];
    return true;
  };
  // the candidates at hand, in weight order, with their scores
  int cand[max_order + second_candidates];
  double r_ab[max_order + second_candidates], v[max_order + second_candidates];
  bool exact[max_order + second_candidates];
  int m = 0;
  for (int k = 1; k < have; ++k) {
    if (!known(best[k], r_ab[m])) {
      if (k == 1) return;
      continue;
    }
    cand[m] = k;
    v[m] = score(r_j[0], r_j[k], r_ab[m], true);
    exact[m] = std::isnan(v[m]);
    if (exact[m]) v[m] = score(r_j[0], r_j[k], r_ab[m], false);
    ++m;
  }
  // the least, the first among equals
  auto least_of = [&](const bool* among) {
    int at = -1;
    for (int i = 0; i < m; ++i) {
      if (among[i] && (at < 0 || v[i] < v[at])) at = i;
    }
    return at;
  };
  bool all[max_order + second_candidates];
  for (int i = 0; i < m; ++i) all[i] = true;
  int at = least_of(all);
  const double reach = v[at] + second_rough_margin * v[at];
  bool close[max_order + second_candidates];
  int near = 0;
  for (int i = 0; i < m; ++i) {
    close[i] = v[i] <= reach;
    near += close[i];
  }
  if (near > 1) {
    for (int i = 0; i < m; ++i) {
      if (close[i] && !exact[i]) v[i] = score(r_j[0], r_j[cand[i]], r_ab[i], false);
    }
    at = least_of(close);
  }
  const int pick = cand[at];
  if (pick >= K) {
    best[K - 1] = best[pick];
    r_j[K - 1] = r_j[pick];
  }
}

}  // namespace

namespace {

// Prim's steps over a window graph whose table may still be growing: add(v)
// puts row v in the tree and offers its edges to the rows not yet in it;
// every edge of v must already be in the table.
class PrimSteps {
 public:
  PrimSteps(std::int64_t capacity, std::ptrdiff_t window, bool signed_weights,
            const FarLinks* links = nullptr)
      : w_(window),
        links_(links),
        signed_(signed_weights),
        key_(static_cast<std::size_t>(capacity), -std::numeric_limits<double>::infinity()),
        in_(static_cast<std::size_t>(capacity), 0),
        heap_(capacity) {
    tree_.parent.assign(static_cast<std::size_t>(capacity), -1);
  }

  // Adds v, given r at cor for kept rows below `known`; returns the next row
  // to add, or -1 when no row outside the tree has an edge to it.
  std::int64_t add(std::int64_t v, const double* cor, std::int64_t known) {
    in_[v] = 1;
    tree_.order.push_back(v);
    const std::int64_t lo = std::max<std::int64_t>(0, v - w_);
    const std::int64_t hi = std::min<std::int64_t>(known - 1, v + w_);
    for (std::int64_t u = lo; u <= hi; ++u) {
      if (in_[u]) continue;
      const double r = u < v ? cor[v * w_ + (v - 1 - u)] : cor[u * w_ + (u - 1 - v)];
      offer(u, v, r);
    }
    if (links_ != nullptr) {
      for (std::size_t e = links_->begin(v); e < links_->end(v); ++e) {
        const std::int64_t u = links_->partner[e];
        if (!in_[u]) offer(u, v, links_->r[e]);
      }
    }
    return heap_.empty() ? -1 : heap_.pop(key_);
  }

  // Edge (v, u) of correlation r, v in the tree.
  void offer(std::int64_t u, std::int64_t v, double r) {
    const double wt = weight(r, signed_);
    if (wt > key_[u]) {
      key_[u] = wt;
      tree_.parent[u] = v;
      heap_.raise(u, key_);
    }
  }

  SpanningTree finish(std::int64_t q) {
    if (static_cast<std::int64_t>(tree_.order.size()) != q) {
      throw std::logic_error("the window graph is not connected");
    }
    tree_.parent.resize(static_cast<std::size_t>(q));
    return std::move(tree_);
  }

 private:
  std::ptrdiff_t w_;
  const FarLinks* links_;
  bool signed_;
  std::vector<double> key_;
  std::vector<char> in_;
  RowHeap heap_;
  SpanningTree tree_;
};

// Prim on its own thread while the kernel is still computing the later rows'
// correlations. A row is added only once every edge it has is final (it is
// more than a window below the rows done), and which row is added next is
// decided by the same keys as in one pass after the kernel: the tree and its
// order are the same, whatever the blocks and their timing.
class GrowingTree final : public RowsListener {
 public:
  GrowingTree(std::int64_t capacity, std::ptrdiff_t window, bool signed_weights)
      : steps_(capacity, window, signed_weights), w_(window) {
    worker_ = std::thread([this]() { run(); });
  }
  GrowingTree(const GrowingTree&) = delete;
  GrowingTree& operator=(const GrowingTree&) = delete;
  ~GrowingTree() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandon_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  void rows_ready(const double* cor, std::ptrdiff_t, std::int64_t kept, bool last) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cor_ = cor;
      known_ = kept;
      last_ = last;
    }
    wake_.notify_one();
    if (last) worker_.join();
  }

  SpanningTree take() {
    if (error_) std::rethrow_exception(error_);
    return steps_.finish(known_);
  }

 private:
  void run() {
    try {
      std::int64_t v = 0;
      for (;;) {
        const double* cor;
        std::int64_t known;
        bool last;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait(lock, [&]() { return abandon_ || last_ || v + w_ < known_; });
          if (abandon_) return;
          cor = cor_;
          known = known_;
          last = last_;
        }
        if (v >= known) return;
        // While some row outside the tree is within a window of it, the heap
        // is not empty; it empties only once every row is in.
        while (v >= 0 && (last || v + w_ < known)) v = steps_.add(v, cor, known);
        if (v < 0) return;
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  PrimSteps steps_;
  std::ptrdiff_t w_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const double* cor_ = nullptr;
  std::int64_t known_ = 0;
  bool last_ = false;
  bool abandon_ = false;
  std::exception_ptr error_;
};

}  // namespace

SpanningTree maximum_spanning_tree(const WindowCorrelations& wc, bool signed_weights,
                                   const FarLinks* links) {
  const std::int64_t q = wc.size();
  PrimSteps steps(q, wc.window, signed_weights, links);
  for (std::int64_t v = q > 0 ? 0 : -1; v >= 0;) v = steps.add(v, wc.cor.data(), q);
  return steps.finish(q);
}

NeighbourTable table_from_tree(const WindowCorrelations& wc, const SpanningTree& tree,
                               const TreeOptions& options, std::vector<FarPair>& far,
                               Poll& poll, const FarLinks* links) {
  const int K = options.order;
  check_order(K);
  const std::int64_t q = wc.size();
  const std::int64_t w = wc.window;
  const int cols = pair_columns(K);
  const bool sw = options.signed_weights;
  const int kept = K >= 2 && options.second_score ? 1 + second_candidates : K;

  std::vector<std::int64_t> when(static_cast<std::size_t>(q));
  for (std::int64_t t = 0; t < q; ++t) when[tree.order[t]] = t;

  NeighbourTable out;
  out.order = K;
  out.dropped = wc.dropped;
  out.stat.resize(static_cast<std::size_t>(q));
  out.nb.assign(static_cast<std::size_t>(q * K), -1);
  out.r.assign(static_cast<std::size_t>(q * cols), std::numeric_limits<double>::quiet_NaN());
  // Kept-row neighbours; the caller maps them to source rows. Each
  // statistic's row depends only on the tree and the window, so the rows are
  // filled in parallel; a pair of neighbours farther apart than the window
  // is marked in its slot and read afterwards, in table order.
  std::vector<std::int64_t> far_at(static_cast<std::size_t>(q * cols), -1);
  const int threads = std::max(options.kernel.threads, 1);
  // A row costs a scan of its window (about a microsecond for a window of
  // 100), a chosen second neighbour a few terms more: chunks of well under
  // a millisecond, so that a chromosome of a few thousand rows is shared by
  // its threads rather than left to one or two while the others wait.
  const std::ptrdiff_t grain = kept > K ? 256 : 512;
  parallel_for(q, threads, grain, poll, [&](std::ptrdiff_t t0, std::ptrdiff_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      const std::int64_t j = tree.order[t];
      out.stat[t] = wc.kept[j];
      // the heaviest K candidates, or more when the second is chosen, and
      // their correlations with j
      std::int64_t best[max_order + second_candidates] = {};
      double bw[max_order + second_candidates] = {};
      double br[max_order + second_candidates] = {};
      int have = 0;
      auto heavier = [&](std::int64_t u, double wu, std::int64_t b, double wb) {
        if (wu != wb) return wu > wb;
        if ((u == tree.parent[j]) != (b == tree.parent[j])) return u == tree.parent[j];
        return u < b;
      };
      auto consider = [&](std::int64_t u, double r) {
        const double wu = weight(r, sw);
        int at = have;
        while (at > 0 && heavier(u, wu, best[at - 1], bw[at - 1])) --at;
        if (at >= kept) return;
        for (int k = std::min(have, kept - 1); k > at; --k) {
          best[k] = best[k - 1];
          bw[k] = bw[k - 1];
          br[k] = br[k - 1];
        }
        best[at] = u;
        bw[at] = wu;
        br[at] = r;
        have = std::min(have + 1, kept);
      };
      const std::int64_t lo = std::max<std::int64_t>(0, j - w);
      const std::int64_t hi = std::min<std::int64_t>(q - 1, j + w);
      for (std::int64_t u = lo; u <= hi; ++u) {
        if (u == j || when[u] > t) continue;
        if (options.genomic && wc.kept[j] - wc.kept[u] > options.kernel.window) continue;
        consider(u, window_cor(wc, u, j));
      }
      if (links != nullptr) {
        for (std::size_t e = links->begin(j); e < links->end(j); ++e) {
          if (when[links->partner[e]] < t) consider(links->partner[e], links->r[e]);
        }
      }
      if (have > K) {
        choose_second(wc, links, best, br, have, K, options.second_score);
        have = K;
      }
      double* rt = out.r.data() + t * cols;
      for (int a = 0; a < have; ++a) {
        out.nb[t * K + a] = best[a];
        rt[a] = br[a];
      }
      for (int a = 0; a < K; ++a) {
        for (int b = a + 1; b < K; ++b) {
          if (b >= have) continue;
          const int c = pair_column(K, a, b);
          const std::int64_t x = std::min(best[a], best[b]);
          const std::int64_t y = std::max(best[a], best[b]);
          if (y - x <= w) {
            rt[c] = wc.at(x, y);
          } else {
            far_at[t * cols + c] = x;
          }
        }
      }
    }
  });
  for (std::int64_t t = 0; t < q; ++t) {
    for (int a = 0; a < K; ++a) {
      for (int b = a + 1; b < K; ++b) {
        const std::size_t slot = static_cast<std::size_t>(t * cols + pair_column(K, a, b));
        if (far_at[slot] < 0) continue;
        const std::int64_t x = out.nb[t * K + a];
        const std::int64_t y = out.nb[t * K + b];
        far.push_back(FarPair{std::min(x, y), std::max(x, y), slot});
      }
    }
  }
  return out;
}

NeighbourTable table_from_window(const WindowCorrelations& wc, const TreeOptions& options,
                                 std::vector<FarPair>& far, Poll& poll) {
  SpanningTree tree;
  if (options.genomic) {
    const std::int64_t q = wc.size();
    tree.order.resize(static_cast<std::size_t>(q));
    for (std::int64_t k = 0; k < q; ++k) tree.order[k] = k;
    tree.parent.assign(static_cast<std::size_t>(q), -1);
  } else {
    tree = maximum_spanning_tree(wc, options.signed_weights);
  }
  return table_from_tree(wc, tree, options, far, poll);
}

NeighbourTable neighbour_table(const RowSource& source, const TreeOptions& options, Poll& poll,
                               std::vector<FarEdge>* found) {
  const int K = options.order;
  check_order(K);
  // a chromosome's few dozen loops on the same threads
  const KeepThreads keep;
  SpanningTree tree;
  KernelOptions kernel = options.kernel;
  std::unique_ptr<GrowingTree> growing;
  if (!options.genomic && source.rows() > 0) {
    growing = std::make_unique<GrowingTree>(source.rows(), kernel.window, options.signed_weights);
    kernel.listener = growing.get();
  }
  const WindowCorrelations wc = window_correlations(source, kernel, poll);
  const std::int64_t q = wc.size();
  if (growing) {
    tree = growing->take();
  } else {
    tree.order.resize(static_cast<std::size_t>(q));
    for (std::int64_t k = 0; k < q; ++k) tree.order[k] = k;
    tree.parent.assign(static_cast<std::size_t>(q), -1);
  }
  // The tree grown beside the kernel had the window's edges alone; with
  // links beyond the window it is grown again over both.
  FarLinks links;
  if (!options.genomic && (options.far == FarSearch::always ||
                           (options.far == FarSearch::automatic && far_links_needed(wc)))) {
    SpanPoll link_poll(poll, 1.0, 1.0);
    links = far_links(source, wc, options.signed_weights, options.kernel, link_poll);
    if (!links.empty()) tree = maximum_spanning_tree(wc, options.signed_weights, &links);
  }
  if (found != nullptr) {
    found->clear();
    for (std::int64_t v = 0; v < q; ++v) {
      for (std::size_t e = links.begin(v); e < links.end(v); ++e) {
        if (links.partner[e] > v) found->push_back(FarEdge{wc.kept[v], wc.kept[links.partner[e]], links.r[e]});
      }
    }
  }
  std::vector<FarPair> far;
  NeighbourTable out = table_from_tree(wc, tree, options, far, poll, &links);
  if (!far.empty()) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    pairs.reserve(far.size());
    for (const FarPair& f : far) pairs.emplace_back(f.a, f.b);
    const std::vector<double> fr =
        pair_correlations(source, wc.kept, pairs, options.kernel, poll);
    for (std::size_t k = 0; k < far.size(); ++k) out.r[far[k].slot] = fr[k];
  }
  for (std::int64_t& s : out.nb) {
    if (s >= 0) s = wc.kept[s];
  }
  if (options.skip > 0) keep_from(out, options.skip);
  return out;
}

}  // namespace quorvex

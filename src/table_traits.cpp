// A statistic's candidates are few (K - 1 traits of its own marker and K of
// each of its marker's order neighbours), so each is scored in place and the
// heaviest kept by insertion; the product table costs O(p K^2 order) time
// and the memory of its own rows.
#include "table_traits.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>
#include <stdexcept>

namespace quorvex {

namespace {

double weight(double r, bool signed_weights) { return signed_weights ? r : std::fabs(r); }

}  // namespace

std::vector<int> trait_order(const double* rho, int K, bool signed_weights) {
  std::vector<int> order;
  if (K <= 0) return order;
  std::vector<char> in(static_cast<std::size_t>(K), 0);
  std::vector<double> key(static_cast<std::size_t>(K), -std::numeric_limits<double>::infinity());
  int v = 0;
  for (;;) {
    in[v] = 1;
    order.push_back(v);
    for (int u = 0; u < K; ++u) {
      if (in[u]) continue;
      const double w = weight(rho[u + K * v], signed_weights);
      if (w > key[u]) key[u] = w;
    }
    int next = -1;
    for (int u = 0; u < K; ++u) {
      if (!in[u] && (next < 0 || key[u] > key[next])) next = u;
    }
    if (next < 0) break;
    v = next;
  }
  return order;
}

TraitTable trait_table(std::int64_t rows, int order, const int* mq, const std::int64_t* mnb,
                       const double* mr, const double* rho, int K, bool signed_weights) {
  check_order(order);
  if (K < 1) throw std::invalid_argument("there must be at least one trait");
  const int cols = pair_columns(order);
  const std::vector<int> by = trait_order(rho, K, signed_weights);
  TraitTable out;
  out.order = order;
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(K);
  out.marker.resize(n);
  out.trait.resize(n);
  out.q.assign(n, 0);
  out.nb.assign(n * order, -1);
  out.r.assign(n * cols, std::numeric_limits<double>::quiet_NaN());
  auto rho_at = [&](int a, int b) { return rho[a + K * b]; };
  // the table row of a statistic: its marker's row times K plus its trait's
  // place in the traits' order
  std::vector<int> place(static_cast<std::size_t>(K));
  for (int u = 0; u < K; ++u) place[by[u]] = u;
  // a candidate: marker slot m (0 the statistic's own marker, a + 1 its
  // table neighbour a) and trait
  struct Pick {
    int slot;
    int trait;
    double r;
    double w;
  };
  for (std::int64_t i = 0; i < rows; ++i) {
    const int q = mq[i];
    if (q < 0 || q > order) throw std::invalid_argument("q must hold whole numbers from 0 to order");
    // r between marker slots: slot 0 is marker i itself
    auto marker_r = [&](int s, int t) -> double {
      if (s == t) return 1.0;
      if (s > t) std::swap(s, t);
      if (s == 0) return mr[i + rows * (t - 1)];
      return mr[i + rows * pair_column(order, s - 1, t - 1)];
    };
    for (int pos = 0; pos < K; ++pos) {
      const int k = by[pos];
      const std::size_t row = static_cast<std::size_t>(i) * K + pos;
      Pick best[3];
      int have = 0;
      auto offer = [&](int slot, int trait) {
        const double c = marker_r(0, slot) * rho_at(k, trait);
        const double w = weight(c, signed_weights);
        int at = have;
        while (at > 0 && w > best[at - 1].w) --at;
        if (at >= order) return;
        for (int a = std::min(have, order - 1); a > at; --a) best[a] = best[a - 1];
        best[at] = Pick{slot, trait, c, w};
        have = std::min(have + 1, order);
      };
      for (int u = 0; u < pos; ++u) offer(0, by[u]);
      for (int a = 0; a < q; ++a) {
        for (int u = 0; u < K; ++u) offer(a + 1, by[u]);
      }
      out.marker[row] = i;
      out.trait[row] = k;
      out.q[row] = have;
      double* rt = out.r.data() + row * cols;
      for (int a = 0; a < have; ++a) {
        const std::int64_t m = best[a].slot == 0 ? i : mnb[i + rows * (best[a].slot - 1)];
        out.nb[row * order + a] = m * K + place[best[a].trait];
        rt[a] = best[a].r;
      }
      for (int a = 0; a < have; ++a) {
        for (int b = a + 1; b < have; ++b) {
          rt[pair_column(order, a, b)] =
              marker_r(best[a].slot, best[b].slot) * rho_at(best[a].trait, best[b].trait);
        }
      }
    }
  }
  return out;
}

}  // namespace quorvex

// The register tile of the counting kernel (table_counts.cpp), written once
// over the vector operations the includer defines: a 64-bit word, or an AVX2
// or AVX-512 register of them. Everything is integer, so the paths agree
// whatever order a register's lanes are added in. No include guard: included
// once per register width, inside a namespace of its own.
//
// Expects, from the includer:
//   V, kWords              the register type and the 64-bit words it holds
//   zero(), load(p)        all zero bits; kWords words from p (unaligned)
//   vand, vadd, twice      bitwise and, 64-bit lane addition, lane doubling
//   pop(v)                 each 64-bit lane's count of set bits
//   total(v)               the sum of the lanes
//   add_totals(a, b, c, d, o)  o[0..4) += the sums of a, b, c and d
//   ahead(p)               a hint to fetch the line at p (or nothing)
//   opaque(v)              v as if changed, for the compiler only

// Later rows a[0..R) against earlier rows b[0..C), over words [k0, k1) of
// their planes (each row: het, hom, carrier and missing planes of `words`
// words): adds to out[r * C + c] the pair's S = sum g g', then sum g_a m_b,
// sum m_a g_b and sum m_a m_b (m the missing indicator). g g' is
// het het' + 2 (hom carrier' + carrier hom'), three intersections instead of
// four. Without missing calls in any of the tile's rows the last three are
// zero and not counted.
// next[0..C) are the earlier rows of the tile that follows, whose lines are
// fetched while this one counts: a window's row is only a few lines long at
// common N, too short for the hardware to see a stream in it.
template <int R, int C, bool Miss>
inline void count_tile(const std::uint64_t* const* a, const std::uint64_t* const* b,
                       const std::uint64_t* const* next, std::ptrdiff_t words,
                       std::ptrdiff_t k0, std::ptrdiff_t k1, std::int64_t* const* out) {
  V s[R][C], s2[R][C], x[R][C], y[R][C], z[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) s[r][c] = s2[r][c] = x[r][c] = y[r][c] = z[r][c] = zero();
  }
  for (std::ptrdiff_t k = k0; k < k1; k += kWords) {
    V ah[R], at[R], ap[R], am[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      ah[r] = load(a[r] + k);
      at[r] = load(a[r] + words + k);
      ap[r] = load(a[r] + 2 * words + k);
      am[r] = Miss ? load(a[r] + 3 * words + k) : zero();
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      ahead(next[c] + k);
      ahead(next[c] + words + k);
      ahead(next[c] + 2 * words + k);
      if (Miss) ahead(next[c] + 3 * words + k);
      const V bh = load(b[c] + k);
      const V bt = load(b[c] + words + k);
      const V bp = load(b[c] + 2 * words + k);
      const V bm = Miss ? load(b[c] + 3 * words + k) : zero();
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        s[r][c] = vadd(s[r][c], pop(vand(ah[r], bh)));
        s2[r][c] = vadd(s2[r][c], pop(vand(at[r], bp)));
        s2[r][c] = vadd(s2[r][c], pop(vand(ap[r], bt)));
        if (Miss) {
          x[r][c] = vadd(x[r][c], vadd(pop(vand(ap[r], bm)), pop(vand(at[r], bm))));
          y[r][c] = vadd(y[r][c], vadd(pop(vand(bp, am[r])), pop(vand(bt, am[r]))));
          z[r][c] = vadd(z[r][c], pop(vand(am[r], bm)));
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      std::int64_t* o = out[r * C + c];
      const V sum = vadd(s[r][c], twice(s2[r][c]));
      if (Miss) {
        add_totals(sum, x[r][c], y[r][c], z[r][c], o);
      } else {
        o[0] += total(sum);
      }
    }
  }
}

// The tile without missing calls: only S, so each pair keeps one
// accumulator of het het' + 2 (hom carrier' + carrier hom') instead of two,
// which leaves the registers for more rows: each earlier row's three planes,
// read from the second-level cache, meet R later rows held in registers.
// The sums leave four pairs at a time through one tree of shuffles.
template <int R, int C>
inline void count_full(const std::uint64_t* const* a, const std::uint64_t* const* b,
                       const std::uint64_t* const* next, std::ptrdiff_t words,
                       std::ptrdiff_t k0, std::ptrdiff_t k1, std::int64_t* const* out) {
  V s[R * C];
#pragma GCC unroll 16
  for (int q = 0; q < R * C; ++q) s[q] = zero();
  for (std::ptrdiff_t k = k0; k < k1; k += kWords) {
    V ah[R], at[R], ap[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      ah[r] = load(a[r] + k);
      at[r] = load(a[r] + words + k);
      ap[r] = load(a[r] + 2 * words + k);
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      ahead(next[c] + k);
      ahead(next[c] + words + k);
      ahead(next[c] + 2 * words + k);
      const V bh = load(b[c] + k);
      const V bt = load(b[c] + words + k);
      const V bp = load(b[c] + 2 * words + k);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const V two = vadd(pop(vand(at[r], bp)), pop(vand(ap[r], bt)));
        V& acc = s[r * C + c];
        acc = vadd(acc, pop(vand(ah[r], bh)));
        acc = vadd(acc, vadd(two, two));
      }
    }
  }
  int q = 0;
  for (; q + 4 <= R * C; q += 4) {
    std::int64_t t[4] = {0, 0, 0, 0};
    add_totals(s[q], s[q + 1], s[q + 2], s[q + 3], t);
    for (int u = 0; u < 4; ++u) out[q + u][0] += t[u];
  }
  for (; q < R * C; ++q) out[q][0] += total(s[q]);
}

// The planes' own counts of one row over words [0, words): carriers, homs,
// hets and missing calls.
inline void count_row(const std::uint64_t* p, std::ptrdiff_t words, std::int64_t out[4]) {
  V h = zero(), t = zero(), c = zero(), m = zero();
  for (std::ptrdiff_t k = 0; k < words; k += kWords) {
    h = vadd(h, pop(load(p + k)));
    t = vadd(t, pop(load(p + words + k)));
    c = vadd(c, pop(load(p + 2 * words + k)));
    m = vadd(m, pop(load(p + 3 * words + k)));
  }
  out[0] = total(h), out[1] = total(t), out[2] = total(c), out[3] = total(m);
}

// The peak of the counting steps on one core: each step of the tile's
// kind, an intersection of two register-resident operands, its count and an
// addition, in 12 independent chains (as many as the tile keeps in flight)
// that depend on each other only through the addition; opaque() makes the
// mask new each step for the compiler, so no intersection is hoisted out of
// the loop, and costs no instruction. Returns a sum so that nothing is optimised
// away. Each step counts kWords words per chain.
inline std::int64_t count_chains(std::int64_t steps) {
  V acc[12], x[12];
  for (int k = 0; k < 12; ++k) acc[k] = zero(), x[k] = load(kChainSeed + k);
  V mask = load(kChainSeed + 12);
  for (std::int64_t i = 0; i < steps; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < 12; ++k) acc[k] = vadd(acc[k], pop(vand(x[k], mask)));
    opaque(mask);
  }
  std::int64_t out = 0;
  for (int k = 0; k < 12; ++k) out += total(acc[k]);
  return out;
}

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

// Later rows a[0..R) against earlier rows b[0..C), over words [k0, k1) of
// their planes (each row: het, hom, carrier and missing planes of `words`
// words): adds to out[r * C + c] the pair's S = sum g g', then sum g_a m_b,
// sum m_a g_b and sum m_a m_b (m the missing indicator). g g' is
// het het' + 2 (hom carrier' + carrier hom'), three intersections instead of
// four. Without missing calls in any of the tile's rows the last three are
// zero and not counted.
template <int R, int C, bool Miss>
inline void count_tile(const std::uint64_t* const* a, const std::uint64_t* const* b,
                       std::ptrdiff_t words, std::ptrdiff_t k0, std::ptrdiff_t k1,
                       std::int64_t* const* out) {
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
      ahead(b[c] + k + 64);
      ahead(b[c] + words + k + 64);
      ahead(b[c] + 2 * words + k + 64);
      if (Miss) ahead(b[c] + 3 * words + k + 64);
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

// The peak of the counting steps on one core: 12 independent chains of an
// intersection, its count and an addition, as many as the tile keeps in
// flight; returns a sum so that nothing is optimised away. Each step counts
// kWords words per chain.
inline std::int64_t count_chains(std::int64_t steps) {
  V acc[12];
  V mask = zero();
  for (int k = 0; k < 12; ++k) acc[k] = vadd(zero(), load(kChainSeed + k));
  mask = load(kChainSeed + 12);
  for (std::int64_t i = 0; i < steps; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < 12; ++k) acc[k] = vadd(acc[k], pop(vand(acc[k], mask)));
  }
  std::int64_t out = 0;
  for (int k = 0; k < 12; ++k) out += total(acc[k]);
  return out;
}

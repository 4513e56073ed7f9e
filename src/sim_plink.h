// A simulated genome written as a PLINK 1 binary fileset (.bed, .bim, .fam),
// for the demo, the benchmarks and the tests. No R in here.
//
// The model: each chromosome is cut into LD blocks of a few markers. Every
// individual carries two copies of each chromosome, and each copy carries, in
// each block, one of 16 founder haplotypes. At the first block a copy draws
// its haplotype uniformly; at every later block boundary it keeps it, or with
// probability `recombination` draws it afresh. A marker is a 16-bit mask of
// which founder haplotypes carry its first allele, so markers of one block
// are correlated through the masks they share and markers further apart
// through the haplotypes the copies keep. Masks with 1/2, 1/4 or 1/8 of their
// bits set (and their complements) give allele frequencies from 1/16 up.
// Three in four markers of a block take the block's own mask with about one
// bit changed, so LD within a block is strong but rarely perfect.
// Independently, each marker is monomorphic (all A2) with probability
// `monomorphic`, and each genotype is missing with probability `missing`.
//
// Every random quantity is a counter-based draw: SplitMix64's finalizer of
// the seed mixed with a purpose tag and the quantity's own coordinates
// (chromosome, block, individual, marker), so the files depend on the seed
// alone, never on the thread count or on how the work is cut. That is also
// what lets markers be encoded in parallel while the file is streamed: only
// one batch of markers (a few megabytes) and one haplotype state per
// individual are ever held.
#pragma once

#include <cstdint>
#include <string>

#include "parallel.h"

namespace quorvex {

struct GenomeDesign {
  std::int64_t markers = 0;
  std::int64_t individuals = 0;
  int chromosomes = 1;
  double missing = 0.0;        // per genotype, in [0, 1)
  double monomorphic = 0.0;    // per marker, in [0, 1]
  double recombination = 0.3;  // per copy at each block boundary, in [0, 1]
  int block_min = 4;           // LD block lengths, uniform in [block_min, block_max]
  int block_max = 36;
  std::int64_t spacing = 3000;  // mean base pairs between markers
  std::uint64_t seed = 1;
};

// Throws std::invalid_argument for a design that cannot be simulated.
void check_design(const GenomeDesign& design);

// Writes prefix.bed, prefix.bim and prefix.fam. Chromosomes 1, 2, ... get
// markers / chromosomes markers each (the first ones one more when it does
// not divide), at increasing positions about `spacing` apart, with a genetic
// map of 1 cM per megabase. Each file appears only once complete.
void simulate_plink(const std::string& prefix, const GenomeDesign& design, int threads,
                    Poll& poll);

}  // namespace quorvex

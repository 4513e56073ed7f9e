// The simulator streams chromosome by chromosome, a batch of whole LD blocks
// at a time: first the haplotype state of every individual through the
// batch's blocks (in parallel over individuals, since each individual's
// state only follows its own earlier blocks), then the markers (in parallel
// over markers, each from its block's states), then one sequential write.
// Missing genotypes are placed by geometric gaps drawn per marker, so their
// cost follows the number of missing genotypes, not of genotypes.
#include "sim_plink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "source_bed.h"

namespace quorvex {

namespace {

// What each random quantity is drawn for; part of every counter.
enum Purpose : std::uint64_t {
  kBlockLength = 1,
  kHaplotype = 2,
  kMask = 3,
  kMonomorphic = 4,
  kMissing = 5,
  kPosition = 6,
  kAlleles = 7,
  kBlockMask = 8,
};

constexpr int kFounders = 16;
constexpr std::int64_t kBatchBytes = std::int64_t(8) << 20;
constexpr std::int64_t kBatchMarkers = 4096;

// SplitMix64's output function: a bijection of 64-bit words whose outputs for
// consecutive inputs pass the usual tests of randomness.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t draw(std::uint64_t seed, Purpose purpose, std::uint64_t a, std::uint64_t b = 0) {
  return mix(mix(mix(seed ^ mix(purpose)) ^ a) ^ b);
}

// A uniform double in (0, 1]: never 0, so its logarithm is finite.
double uniform_open(std::uint64_t h) {
  return static_cast<double>((h >> 11) + 1) * 0x1p-53;
}

std::int64_t markers_on(const GenomeDesign& d, int chromosome) {
  const std::int64_t base = d.markers / d.chromosomes;
  return base + (chromosome <= d.markers % d.chromosomes ? 1 : 0);
}

// A mask of which founder haplotypes carry an allele: 1/2, 1/4 or 1/8 of
// the bits set, or the complement, so frequencies reach down to 1/16.
std::uint16_t sparse_mask(std::uint64_t h) {
  const std::uint64_t bits = mix(h);
  std::uint16_t mask = static_cast<std::uint16_t>(bits);
  const int sparsity = static_cast<int>((h >> 32) % 3);
  if (sparsity >= 1) mask &= static_cast<std::uint16_t>(bits >> 16);
  if (sparsity >= 2) mask &= static_cast<std::uint16_t>(bits >> 32);
  if (h & 1) mask = static_cast<std::uint16_t>(~mask);
  return mask;
}

bool polymorphic(std::uint16_t mask) { return mask != 0 && mask != 0xffff; }

// The block's own mask, that most of its markers vary by a few bits.
std::uint16_t block_mask(const GenomeDesign& d, int chromosome, std::uint64_t block) {
  for (std::uint64_t attempt = 0; attempt < 64; ++attempt) {
    const std::uint16_t mask =
        sparse_mask(draw(d.seed, kBlockMask, static_cast<std::uint64_t>(chromosome), block * 64 + attempt));
    if (polymorphic(mask)) return mask;
  }
  return 1;
}

// Which founder haplotypes carry the first allele at marker j: three in four
// markers take their block's mask with about one bit changed (strong LD
// within the block), the others a mask of their own.
std::uint16_t marker_mask(const GenomeDesign& d, std::int64_t j, std::uint16_t block) {
  const double u = uniform_open(draw(d.seed, kMonomorphic, static_cast<std::uint64_t>(j)));
  if (u <= d.monomorphic) return 0;
  for (std::uint64_t attempt = 0; attempt < 64; ++attempt) {
    const std::uint64_t h = draw(d.seed, kMask, static_cast<std::uint64_t>(j), attempt);
    std::uint16_t mask;
    if ((h >> 62) == 0) {
      mask = sparse_mask(mix(h));
    } else {
      const std::uint64_t flips = h & (h >> 16) & (h >> 32) & (h >> 48);
      mask = static_cast<std::uint16_t>(block ^ flips);
    }
    if (polymorphic(mask)) return mask;
  }
  return block;
}

struct Block {
  std::int64_t first;  // genome-wide index of its first marker
  std::int64_t length;
  std::uint64_t key;   // the counter its haplotype switches are drawn from
  std::uint16_t mask;  // the mask its markers vary
};

// Whole blocks covering the markers [first, end) of one chromosome.
struct Batch {
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::vector<Block> blocks;
  std::vector<std::int32_t> block_of;  // per marker of the batch
  std::int64_t count() const { return end - first; }
};

// One chromosome's walk through its blocks, and the haplotype every copy
// carries at each block of the current batch (4 bits per copy).
class Chromosome {
 public:
  explicit Chromosome(const GenomeDesign& d)
      : d_(d), copies_(2 * static_cast<std::size_t>(d.individuals), 0) {}

  void start(int chromosome, std::int64_t first, std::int64_t end) {
    chromosome_ = chromosome;
    first_ = first;
    next_ = first;
    end_ = end;
    block_index_ = 0;
  }
  std::int64_t end() const { return end_; }

  // The next blocks, at least `target` markers unless the chromosome ends;
  // false when it has.
  bool next_batch(std::int64_t target, Batch& batch) {
    if (next_ >= end_) return false;
    batch.blocks.clear();
    batch.block_of.clear();
    batch.first = next_;
    const std::uint64_t chromosome = static_cast<std::uint64_t>(chromosome_);
    const std::int64_t span = d_.block_max - d_.block_min + 1;
    while (next_ < end_ && next_ - batch.first < target) {
      const std::uint64_t h = draw(d_.seed, kBlockLength, chromosome, block_index_);
      const std::int64_t length =
          std::min<std::int64_t>(end_ - next_, d_.block_min + static_cast<std::int64_t>(h % span));
      batch.blocks.push_back({next_, length, draw(d_.seed, kHaplotype, chromosome, block_index_),
                              block_mask(d_, chromosome_, block_index_)});
      batch.block_of.insert(batch.block_of.end(), static_cast<std::size_t>(length),
                            static_cast<std::int32_t>(batch.blocks.size() - 1));
      next_ += length;
      ++block_index_;
    }
    batch.end = next_;
    return true;
  }

  // Each copy keeps its haplotype at a block boundary or, with probability
  // `recombination` (always at the chromosome's first block), draws a new one.
  void advance_haplotypes(const Batch& batch, int threads, Poll& poll) {
    const std::int64_t n = d_.individuals;
    const std::uint64_t threshold =
        static_cast<std::uint64_t>(std::ldexp(std::min(1.0, d_.recombination), 16));
    const std::vector<Block>& blocks = batch.blocks;
    const bool chromosome_start = blocks.front().first == first_;
    diplotypes_.resize(blocks.size() * static_cast<std::size_t>(n));
    parallel_for(n, threads, 512, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      for (std::ptrdiff_t i = begin; i < end; ++i) {
        for (std::size_t b = 0; b < blocks.size(); ++b) {
          const std::uint64_t h = mix(blocks[b].key ^ static_cast<std::uint64_t>(i));
          const bool fresh = chromosome_start && b == 0;
          for (int c = 0; c < 2; ++c) {
            const std::uint64_t bits = h >> (32 * c);
            if (fresh || (bits & 0xffff) < threshold) {
              copies_[2 * i + c] = static_cast<std::uint8_t>((bits >> 16) % kFounders);
            }
          }
          diplotypes_[b * n + i] = static_cast<std::uint8_t>(copies_[2 * i] << 4 | copies_[2 * i + 1]);
        }
      }
    });
  }

  // Block b of the batch: individual i's diplotype at b * individuals + i.
  const std::vector<std::uint8_t>& diplotypes() const { return diplotypes_; }

 private:
  const GenomeDesign& d_;
  int chromosome_ = 0;
  std::int64_t first_ = 0;
  std::int64_t next_ = 0;
  std::int64_t end_ = 0;
  std::uint64_t block_index_ = 0;
  std::vector<std::uint8_t> copies_;
  std::vector<std::uint8_t> diplotypes_;
};

void place_missing(const GenomeDesign& d, std::int64_t j, std::uint8_t* out) {
  if (d.missing <= 0) return;
  const double log_keep = std::log1p(-d.missing);
  std::uint64_t state = draw(d.seed, kMissing, j);
  std::int64_t at = 0;
  for (;;) {
    state = mix(state);
    const double gap = std::floor(std::log(uniform_open(state)) / log_keep);
    if (!(gap < static_cast<double>(d.individuals - at))) return;
    at += static_cast<std::int64_t>(gap);
    const int shift = static_cast<int>(2 * (at % 4));
    out[at / 4] = static_cast<std::uint8_t>((out[at / 4] & ~(3 << shift)) | 1 << shift);
    ++at;
  }
}

void encode_simulated(const GenomeDesign& d, std::int64_t j, std::uint16_t block,
                      const std::uint8_t* diplotypes, std::uint8_t* out) {
  const unsigned mask = marker_mask(d, j, block);
  std::uint8_t code[256];
  for (int dip = 0; dip < 256; ++dip) {
    const int count = ((mask >> (dip >> 4)) & 1) + ((mask >> (dip & 15)) & 1);
    code[dip] = genotype_code(count);
  }
  const std::int64_t n = d.individuals;
  const std::int64_t full = n / 4;
  for (std::int64_t q = 0; q < full; ++q) {
    const std::uint8_t* g = diplotypes + 4 * q;
    out[q] = static_cast<std::uint8_t>(code[g[0]] | code[g[1]] << 2 | code[g[2]] << 4 |
                                       code[g[3]] << 6);
  }
  if (full * 4 < n) {
    std::uint8_t last = 0;
    for (std::int64_t i = full * 4; i < n; ++i) {
      last = static_cast<std::uint8_t>(last | code[diplotypes[i]] << (2 * (i - full * 4)));
    }
    out[full] = last;
  }
  place_missing(d, j, out);
}

// Every marker of the batch, in parallel: each from its own block's states.
void encode_batch(const GenomeDesign& d, const Batch& batch,
                  const std::vector<std::uint8_t>& diplotypes, std::int64_t width,
                  std::uint8_t* packed, int threads, Poll& poll) {
  parallel_for(batch.count(), threads, 16, poll, [&](std::ptrdiff_t begin, std::ptrdiff_t stop) {
    for (std::ptrdiff_t t = begin; t < stop; ++t) {
      const std::int32_t b = batch.block_of[static_cast<std::size_t>(t)];
      const std::uint8_t* states = diplotypes.data() + b * d.individuals;
      encode_simulated(d, batch.first + t, batch.blocks[static_cast<std::size_t>(b)].mask, states,
                       packed + t * width);
    }
  });
}

// The .bim lines, a batch at a time; positions restart on each chromosome.
class MapWriter {
 public:
  MapWriter(const std::string& path, const GenomeDesign& d) : out_(path), design_(d) {}

  void start_chromosome() { position_ = 0; }

  void add(int chromosome, std::int64_t j) {
    static const char kPairs[12][2] = {{'A', 'C'}, {'A', 'G'}, {'A', 'T'}, {'C', 'A'},
                                       {'C', 'G'}, {'C', 'T'}, {'G', 'A'}, {'G', 'C'},
                                       {'G', 'T'}, {'T', 'A'}, {'T', 'C'}, {'T', 'G'}};
    const std::uint64_t span = static_cast<std::uint64_t>(2 * design_.spacing - 1);
    position_ += 1 + static_cast<std::int64_t>(draw(design_.seed, kPosition, j) % span);
    const char* pair = kPairs[draw(design_.seed, kAlleles, j) % 12];
    char line[128];
    const int len = std::snprintf(line, sizeof line, "%d\tsnp%lld\t%.6f\t%lld\t%c\t%c\n",
                                  chromosome, static_cast<long long>(j + 1),
                                  static_cast<double>(position_) / 1e6,
                                  static_cast<long long>(position_), pair[0], pair[1]);
    text_.append(line, static_cast<std::size_t>(len));
  }

  void flush() {
    out_.write(text_.data(), text_.size());
    text_.clear();
  }
  void commit() {
    flush();
    out_.commit();
  }

 private:
  OutputFile out_;
  const GenomeDesign& design_;
  std::int64_t position_ = 0;
  std::string text_;
};

void write_fam(OutputFile& out, std::int64_t individuals) {
  std::string text;
  char line[96];
  for (std::int64_t i = 1; i <= individuals; ++i) {
    const int len = std::snprintf(line, sizeof line, "ind%lld ind%lld 0 0 0 -9\n",
                                  static_cast<long long>(i), static_cast<long long>(i));
    text.append(line, static_cast<std::size_t>(len));
    if (text.size() > (1u << 20)) {
      out.write(text.data(), text.size());
      text.clear();
    }
  }
  out.write(text.data(), text.size());
}

}  // namespace

void check_design(const GenomeDesign& d) {
  if (d.individuals < 1) throw std::invalid_argument("a genome needs at least one individual");
  if (d.chromosomes < 1) throw std::invalid_argument("a genome needs at least one chromosome");
  if (d.individuals > (std::int64_t(1) << 40) || d.markers > (std::int64_t(1) << 40) ||
      d.markers > (std::int64_t(1) << 62) / bed_bytes_per_marker(d.individuals)) {
    throw std::invalid_argument("a genome of that many genotypes cannot be written");
  }
  if (d.markers < d.chromosomes) {
    throw std::invalid_argument("a genome needs at least one marker per chromosome");
  }
  if (!(d.missing >= 0 && d.missing < 1)) {
    throw std::invalid_argument("the missing rate must be in [0, 1)");
  }
  if (!(d.monomorphic >= 0 && d.monomorphic <= 1)) {
    throw std::invalid_argument("the monomorphic rate must be in [0, 1]");
  }
  if (!(d.recombination >= 0 && d.recombination <= 1)) {
    throw std::invalid_argument("the recombination rate must be in [0, 1]");
  }
  if (d.block_min < 1 || d.block_max < d.block_min) {
    throw std::invalid_argument("block lengths must satisfy 1 <= block_min <= block_max");
  }
  if (d.spacing < 1 || d.spacing > (std::int64_t(1) << 40)) {
    throw std::invalid_argument("the spacing must be a positive number of base pairs");
  }
}

void simulate_plink(const std::string& prefix, const GenomeDesign& d, int threads, Poll& poll) {
  check_design(d);
  BedWriter bed(prefix + ".bed", d.individuals, d.markers);
  MapWriter map(prefix + ".bim", d);
  OutputFile fam(prefix + ".fam");
  write_fam(fam, d.individuals);
  const std::int64_t width = bed.bytes_per_marker();
  const std::int64_t target = std::max<std::int64_t>(1, std::min(kBatchMarkers, kBatchBytes / width));

  Chromosome state(d);
  Batch batch;
  std::vector<std::uint8_t> packed;
  std::int64_t next = 0;
  for (int chromosome = 1; chromosome <= d.chromosomes; ++chromosome) {
    state.start(chromosome, next, next + markers_on(d, chromosome));
    map.start_chromosome();
    while (state.next_batch(target, batch)) {
      SpanPoll batch_poll(poll, static_cast<double>(batch.first) / d.markers,
                          static_cast<double>(batch.first + batch.count()) / d.markers);
      state.advance_haplotypes(batch, threads, batch_poll);
      packed.resize(static_cast<std::size_t>(batch.count() * width));
      encode_batch(d, batch, state.diplotypes(), width, packed.data(), threads, batch_poll);
      bed.write_packed(packed.data(), batch.count());
      for (std::int64_t j = batch.first; j < batch.end; ++j) map.add(chromosome, j);
      map.flush();
    }
    next = state.end();
  }
  map.commit();
  fam.commit();
  bed.commit();
}

}  // namespace quorvex

# Genotype files of the other formats written byte by byte in plain R (never
# by the package), to test the readers against what the format says, and the
# real clients that write them.

u32 <- function(x) writeBin(as.integer(x), raw(), size = 4, endian = "little")
u16 <- function(x) writeBin(as.integer(x), raw(), size = 2, endian = "little")
text16 <- function(s) c(u16(nchar(s, "bytes")), charToRaw(s))
text32 <- function(s) c(u32(nchar(s, "bytes")), charToRaw(s))
u32_double <- function(x) {  # values up to 2^32 - 1
  as.raw(c(x %% 256, (x %/% 256) %% 256, (x %/% 65536) %% 256, (x %/% 16777216) %% 256))
}

# Unsigned `bits`-bit integers packed from the lowest bit of the first byte.
pack_bits <- function(values, bits) {
  b <- unlist(lapply(values, function(v) (v %/% 2^(0:(bits - 1))) %% 2))
  b <- c(b, rep(0, (-length(b)) %% 8))
  packBits(as.integer(b), "raw")
}

# One BGEN variant's stored integers: for each sample the two numbers the
# layout keeps (unphased: P(11), P(12); phased: each haplotype's P(allele 1)),
# as whole numbers out of 2^bits - 1 (layout 1: triples out of 32768).
# `stored` is a samples x 2 (layout 1: x 3) matrix; `missing` flags samples.
bgen_variant <- function(stored, layout, bits, phased, missing, compression, alleles, id, pos,
                         ploidy = 2L) {
  n <- nrow(stored)
  head <- c(if (layout == 1) u32(n), text16(""), text16(id), text16("1"), u32(pos),
            if (layout == 2) u16(length(alleles)),
            unlist(lapply(alleles, text32)))
  if (layout == 1) {
    payload <- unlist(lapply(seq_len(n), function(i) u16(stored[i, ])))
  } else {
    payload <- c(u32(n), u16(length(alleles)), as.raw(c(ploidy, ploidy)),
                 as.raw(ifelse(missing, 0x80, 0) + ploidy), as.raw(phased), as.raw(bits),
                 pack_bits(as.vector(t(stored)), bits))
  }
  body <- if (compression == "zlib") {
    z <- memCompress(payload, "gzip")
    if (layout == 1) c(u32(length(z)), z) else c(u32(length(z) + 4), u32(length(payload)), z)
  } else {
    if (layout == 1) payload else c(u32(length(payload)), payload)
  }
  c(head, body)
}

# A whole BGEN file; `variants` is a list of arguments for bgen_variant().
write_bgen_by_hand <- function(path, variants, samples = NULL, layout = 2, compression = "zlib",
                               n = nrow(variants[[1]]$stored)) {
  sample_block <- if (!is.null(samples)) {
    ids <- unlist(lapply(samples, text16))
    c(u32(8 + length(ids)), u32(length(samples)), ids)
  }
  flags <- c(none = 0, zlib = 1, zstd = 2)[[compression]] + 4 * layout +
    if (!is.null(samples)) 2^31 else 0
  header <- c(u32(20), u32(length(variants)), u32(n), charToRaw("bgen"), u32_double(flags))
  body <- unlist(lapply(seq_along(variants), function(k) {
    v <- variants[[k]]
    bgen_variant(v$stored, layout, v$bits, isTRUE(v$phased), if (is.null(v$missing)) rep(FALSE, n) else v$missing,
                 compression, if (is.null(v$alleles)) c("A", "G") else v$alleles,
                 paste0("rs", k), 1000 * k)
  }))
  writeBin(c(u32(20 + length(sample_block)), header, sample_block, body), path)
  path
}

# The expected count of allele 1 a reader must give for stored integers.
bgen_dosage <- function(stored, layout, bits, phased, missing) {
  d <- if (layout == 1) {
    ifelse(rowSums(stored) == 0, NA, (2 * stored[, 1] + stored[, 2]) / 32768)
  } else {
    ((if (phased) 1 else 2) * stored[, 1] + stored[, 2]) / (2^bits - 1)
  }
  d[missing] <- NA
  d
}

# Random stored integers for n samples that are valid probabilities.
random_stored <- function(n, layout, bits) {
  top <- if (layout == 1) 32768 else 2^bits - 1
  a <- floor(stats::runif(n) * (top + 1))
  b <- floor(stats::runif(n) * (top - a + 1))
  if (layout == 1) cbind(a, b, top - a - b) else cbind(a, b)
}

skip_without_plink2 <- function() {
  skip_if(!nzchar(Sys.which("plink2")), "plink2 is not installed: the real-client files are skipped")
}

# Runs plink2 quietly; the test fails with its log when it fails.
run_plink2 <- function(...) {
  out <- system2(Sys.which("plink2"), c(...), stdout = TRUE, stderr = TRUE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("plink2 failed: ", paste(out, collapse = "\n"))
  invisible(out)
}

# A VCF text file: `format` is the FORMAT column of every record, `cells` a
# records x samples matrix of its per-sample text, `alt` each record's ALT.
write_vcf_by_hand <- function(path, cells, format = "GT", alt = rep("G", nrow(cells)),
                              samples = paste0("s", seq_len(ncol(cells)))) {
  defs <- c(GT = "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
            DS = "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Dosage\">",
            GP = "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Probabilities\">",
            HDS = "##FORMAT=<ID=HDS,Number=.,Type=Float,Description=\"Haplotype dosages\">")
  body <- vapply(seq_len(nrow(cells)), function(k) {
    paste(c("1", 100 * k, paste0("rs", k), "A", alt[k], ".", ".", ".", format,
            cells[k, ]), collapse = "\t")
  }, "")
  writeLines(c("##fileformat=VCFv4.2", defs[strsplit(format, ":")[[1]]], "##contig=<ID=1>",
               paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                       samples), collapse = "\t"), body), path)
  path
}

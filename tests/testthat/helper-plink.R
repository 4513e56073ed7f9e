# Plain-R PLINK files for the reader's tests: a .bed packed here byte by byte
# from 2-bit codes (never by the package's writer), and the decoding a
# geneticist would write by hand.

# Codes are the 2-bit numbers of the .bed: 0 hom A1, 1 missing, 2 het, 3 hom
# A2. Individual j of a marker sits in bits 2 (j - 1) mod 8 of byte
# ceiling(j / 4); padding bits are filled with `pad`.
pack_codes <- function(codes, pad = 0L) {
  n <- ncol(codes)
  width <- ceiling(n / 4)
  bytes <- lapply(seq_len(nrow(codes)), function(i) {
    four <- matrix(c(codes[i, ], rep(pad, 4 * width - n)), nrow = 4)
    colSums(four * c(1L, 4L, 16L, 64L))
  })
  as.raw(unlist(bytes))
}

# Writes prefix.bed from codes (markers in rows) and a matching .bim and .fam.
write_fileset_by_hand <- function(prefix, codes, pad = 0L, chromosome = rep("1", nrow(codes)),
                                  header = as.raw(c(0x6c, 0x1b, 0x01))) {
  writeBin(c(header, pack_codes(codes, pad)), paste0(prefix, ".bed"))
  p <- nrow(codes)
  writeLines(sprintf("%s\trs%d\t0\t%d\tA\tG", chromosome, seq_len(p), 1000 * seq_len(p)),
             paste0(prefix, ".bim"))
  writeLines(sprintf("f%d i%d 0 0 0 -9", seq_len(ncol(codes)), seq_len(ncol(codes))),
             paste0(prefix, ".fam"))
  prefix
}

# Counts of A1 from codes, NA where missing.
counts_from_codes <- function(codes) {
  out <- c(2, NA, 1, 0)[codes + 1]
  dim(out) <- dim(codes)
  out
}

# Missing values at the row's mean of the observed (0 when none is), then
# the mean subtracted when centred.
impute_rows <- function(g, center = FALSE) {
  for (i in seq_len(nrow(g))) {
    obs <- g[i, !is.na(g[i, ])]
    m <- if (length(obs)) (2 * sum(obs == 2) + sum(obs == 1)) / length(obs) else 0
    g[i, is.na(g[i, ])] <- m
    if (center) g[i, ] <- g[i, ] - m
  }
  g
}

# A fresh folder for one test's files.
plink_dir <- function() {
  dir <- tempfile("plink")
  dir.create(dir)
  dir
}

# The genome path of the demo: a family-wise threshold for the markers of a
# PLINK 1 binary fileset (.bed, .bim, .fam), chromosome by chromosome.
# Sourced by threshold.R, which calls genome_demo() when it is given no file
# or a .bed file (or the prefix of one).
#
# Without a fileset it simulates a small genome into the temporary folder:
# several chromosomes of markers in blocks of linkage, with missing genotypes
# and a few markers that do not vary, so that every step a real study needs
# is shown. It prints the per-chromosome table, the genome-wide threshold
# next to Bonferroni's, and the time of each step.

# Genotypes (copies of the first allele, 0 to 2) of `markers` markers along a
# chromosome: each haplotype carries the previous marker's allele on unless a
# recombination in the gap redraws it; gaps are mostly short, with an
# occasional hot spot that starts a new block.
simulate_chromosome_genotypes <- function(markers, individuals) {
  haplotypes <- 2 * individuals
  freq <- stats::runif(markers, 0.05, 0.5)
  redraw <- pmin(stats::rexp(markers - 1, rate = 1 / 0.05), 1)
  redraw[stats::runif(markers - 1) < 0.02] <- 1
  h <- matrix(0L, haplotypes, markers)
  h[, 1] <- stats::rbinom(haplotypes, 1, freq[1])
  for (j in seq_len(markers)[-1]) {
    fresh <- stats::runif(haplotypes) < redraw[j - 1]
    h[fresh, j] <- stats::rbinom(sum(fresh), 1, freq[j])
    h[!fresh, j] <- h[!fresh, j - 1]
  }
  t(h[seq(1, haplotypes, 2), , drop = FALSE] + h[seq(2, haplotypes, 2), , drop = FALSE])
}

# Writes genotypes (markers x individuals, 0/1/2 or NA) as a PLINK 1 binary
# fileset, SNP-major: per marker, four individuals to a byte, the first in
# the lowest two bits; 00 two copies of the first allele, 10 one, 11 none,
# 01 missing.
write_plink_fileset <- function(prefix, genotypes, chromosome, position) {
  individuals <- ncol(genotypes)
  code <- ifelse(is.na(genotypes), 1L, c(0L, 2L, 3L)[3L - genotypes])
  code <- matrix(code, nrow(genotypes))
  per_byte <- 4L
  bytes <- (individuals + per_byte - 1L) %/% per_byte
  padded <- cbind(code, matrix(0L, nrow(code), bytes * per_byte - individuals))
  packed <- padded[, seq(1, by = 4, length.out = bytes), drop = FALSE] +
    4L * padded[, seq(2, by = 4, length.out = bytes), drop = FALSE] +
    16L * padded[, seq(3, by = 4, length.out = bytes), drop = FALSE] +
    64L * padded[, seq(4, by = 4, length.out = bytes), drop = FALSE]
  con <- file(paste0(prefix, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
  writeBin(as.raw(t(packed)), con)
  close(con)
  ids <- sprintf("snp%06d", seq_len(nrow(genotypes)))
  utils::write.table(data.frame(chromosome, ids, 0, position, "A", "G"), paste0(prefix, ".bim"),
                     sep = "\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
  fam <- sprintf("id%05d", seq_len(individuals))
  utils::write.table(data.frame(fam, fam, 0, 0, 0, -9), paste0(prefix, ".fam"), sep = " ",
                     quote = FALSE, row.names = FALSE, col.names = FALSE)
  invisible(prefix)
}

simulate_genome <- function(prefix, chromosomes = 4, markers = 1500, individuals = 600) {
  per <- lapply(seq_len(chromosomes), function(k) {
    g <- simulate_chromosome_genotypes(markers, individuals)
    # about 1% of the genotypes missing, and a few markers that never vary
    g[stats::runif(length(g)) < 0.01] <- NA
    g[sample.int(markers, 3), ] <- 0L
    g
  })
  genotypes <- do.call(rbind, per)
  chromosome <- rep(seq_len(chromosomes), each = markers)
  position <- unlist(lapply(seq_len(chromosomes), function(k) cumsum(sample(500:5000, markers))))
  write_plink_fileset(prefix, genotypes, chromosome, position)
}

# The genotypes of a fileset as a markers x individuals matrix with NA for a
# missing genotype, decoded here until the package reads .bed files itself.
read_plink_fileset <- function(prefix) {
  files <- paste0(prefix, c(".bed", ".bim", ".fam"))
  missing <- files[!file.exists(files)]
  if (length(missing)) fail("cannot find '", missing[1], "'.")
  bim <- utils::read.table(files[2], colClasses = c("character", "character", "numeric",
                                                    "numeric", "character", "character"))
  individuals <- length(readLines(files[3]))
  markers <- nrow(bim)
  bytes <- (individuals + 3L) %/% 4L
  raw <- readBin(files[1], "raw", n = file.size(files[1]))
  if (length(raw) < 3 || !identical(raw[1:3], as.raw(c(0x6c, 0x1b, 0x01)))) {
    fail("'", files[1], "' is not a SNP-major PLINK .bed file.")
  }
  if (length(raw) != 3 + markers * bytes) {
    fail("'", files[1], "' holds ", length(raw) - 3, " bytes of genotypes; ", markers,
         " markers of ", individuals, " individuals need ", markers * bytes, ".")
  }
  b <- matrix(as.integer(raw[-(1:3)]), bytes)
  codes <- rbind(b %% 4L, (b %/% 4L) %% 4L, (b %/% 16L) %% 4L, b %/% 64L)[seq_len(individuals), ,
                                                                      drop = FALSE]
  g <- c(2, NA, 1, 0)[codes + 1L]
  list(genotypes = matrix(g, markers, byrow = TRUE), chromosome = bim[[1]])
}

genome_demo <- function(opts, plot_file) {
  prefix <- opts$file
  if (is.null(prefix)) {
    set.seed(20261222)
    prefix <- file.path(tempdir(), "quorvex-genome")
    timed("simulate a PLINK fileset", simulate_genome(prefix))
    what <- "a simulated genome"
  } else {
    prefix <- sub("\\.bed$", "", prefix)
    what <- prefix
  }
  data <- timed("read the genotypes", read_plink_fileset(prefix))
  x <- data$genotypes
  cat(sprintf("quorvex: %d markers on %d chromosomes, %d individuals, from %s\n",
              nrow(x), length(unique(data$chromosome)), ncol(x), what))
  cat(sprintf("  %.2f%% of the genotypes missing (each replaced by its marker's mean)\n\n",
              100 * mean(is.na(x))))
  window <- if (is.null(opts$window)) 100L else as.integer(opts$window)
  th <- tryCatch(
    timed("trees and threshold", critical_value(x, alpha = opts$alpha, center = TRUE,
                                               chromosome = data$chromosome, window = window,
                                               progress = FALSE)),
    quorvex_argument_error = function(e) fail("the genotypes cannot be used: ", conditionMessage(e))
  )
  print(th)
  cat(sprintf("\ngenome-wide threshold %.4f (p = %.3g) against Bonferroni %.4f over %d markers;",
              th$crit, 2 * stats::pnorm(-th$crit), th$bonferroni, th$tests),
      sprintf("window %d markers\n", window))
  timed("plot", {
    grDevices::png(plot_file, width = 900, height = 600, res = 120)
    tryCatch(plot(th, main = what, cex.main = 0.8), finally = grDevices::dev.off())
  })
  cat("\nplot written to", normalizePath(plot_file), "\n\n")
  cat("time taken:\n")
  cat(sprintf("  %-32s %6.2f s\n", names(timings), unlist(timings)), sep = "")
  invisible(th)
}

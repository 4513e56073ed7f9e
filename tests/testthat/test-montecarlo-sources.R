# fwer_mc(), fwer_perm() and perm_threshold() over genotype sources: streamed
# a block of markers at a time, they give what the same genotypes give as a
# centred matrix.

skip_if_not_installed("BEDMatrix")

# A PLINK 1 fileset of genotypes g (markers x individuals, 0/1/2/NA), in the
# coding BEDMatrix reads back as g: 11 = 0, 10 = 1, 00 = 2, 01 = missing.
write_bed <- function(g, prefix) {
  n <- ncol(g)
  bytes <- ceiling(n / 4)
  body <- unlist(lapply(seq_len(nrow(g)), function(i) {
    codes <- ifelse(is.na(g[i, ]), 1L, c(3L, 2L, 0L)[g[i, ] + 1L])
    m <- matrix(c(codes, rep(0L, bytes * 4 - n)), 4)
    as.raw(m[1, ] + 4L * m[2, ] + 16L * m[3, ] + 64L * m[4, ])
  }))
  writeBin(c(as.raw(c(0x6c, 0x1b, 0x01)), body), paste0(prefix, ".bed"))
  writeLines(sprintf("f%d i%d 0 0 0 -9", seq_len(n), seq_len(n)), paste0(prefix, ".fam"))
  writeLines(sprintf("1 snp%d 0 %d A C", seq_len(nrow(g)), seq_len(nrow(g)) * 100),
             paste0(prefix, ".bim"))
  prefix
}

genotypes <- function() {
  set.seed(31)
  g <- matrix(rbinom(23 * 41, 2, 0.3), 23)
  g[sample(length(g), 40)] <- NA
  g[5, ] <- 1L            # no variation
  g[9, ] <- c(NA, rep(2L, 40))  # none once the missing one is imputed
  g
}

# The same genotypes as the matrix the sources stand for: missing values
# replaced by the marker's mean, markers without variation removed.
as_imputed <- function(g) {
  x <- g + 0
  means <- rowMeans(x, na.rm = TRUE)
  x[is.na(x)] <- means[row(x)[is.na(x)]]
  x[apply(x, 1, function(r) any(r != r[1])), , drop = FALSE]
}

bed_source <- function(g) {
  BEDMatrix::BEDMatrix(write_bed(g, tempfile()), n = ncol(g), p = nrow(g))
}

test_that("a BEDMatrix gives what its centred, imputed matrix gives", {
  g <- genotypes()
  bed <- suppressMessages(bed_source(g))
  x <- as_imputed(g)
  y <- rnorm(ncol(g))
  crit <- c(1.5, 2.5, 3)
  calls <- list(
    function(src, center) fwer_mc(src, crit, nsim = 3000, center = center, threads = 2),
    function(src, center) fwer_mc(src, crit, nsim = 3000, center = center, alternative = "less"),
    function(src, center) fwer_perm(src, y, crit, nperm = 1500, center = center),
    function(src, center) perm_threshold(src, y, alpha = 0.1, nperm = 1500, center = center)
  )
  for (f in calls) {
    set.seed(4)
    expect_message(got <- f(bed, FALSE), "^2 markers without variation left out")
    set.seed(4)
    want <- f(x, TRUE)
    expect_identical(attr(got, "dropped"), 2)
    attr(got, "dropped") <- NULL
    attr(want, "dropped") <- NULL
    expect_identical(got, want)
  }
})

test_that("blocks of markers and rounds of simulations do not change the maxima", {
  g <- genotypes()
  bed <- suppressMessages(bed_source(g))
  reader <- quorvex:::genotype_reader(bed)
  sims <- function(plan) {
    set.seed(6)
    quorvex:::simulate_native(reader, NULL, 1, 500, TRUE, 0L, 1L, FALSE, TRUE, plan)
  }
  want <- sims(c(0, 0, 0, 0, 0))
  expect_identical(want$reads, 1)
  for (plan in list(c(0, 4, 0, 0, 0), c(130, 7, 8, 0, 0), c(64, 1, 0, 3, 0))) {
    got <- sims(plan)
    expect_identical(got$maxima, want$maxima)
    expect_identical(got$dropped, 2)
    expect_identical(got$reads, if (plan[1] > 0) ceiling(500 / plan[1]) else 1)
  }
})

# fwer_mc(), fwer_perm() and perm_threshold() over genotype sources: decoded
# a block of markers at a time, they give what the same genotypes give as a
# centred matrix.

genotypes <- function() {
  set.seed(31)
  g <- matrix(rbinom(23 * 41, 2, 0.3), 23)
  g[sample(length(g), 40)] <- NA
  g[5, ] <- 1L                  # no variation
  g[9, ] <- c(NA, rep(2L, 40))  # none once the missing one takes the mean
  g
}

fileset <- function(g) {
  prefix <- tempfile()
  write_plink(g, prefix)
  plink_fileset(prefix)
}

# The matrix the source stands for: the decoded, centred genotypes without
# the markers that have no variation.
centred_matrix <- function(fs) {
  x <- quorvex:::genotype_rows(fs, center = TRUE)
  x[rowSums(x != 0) > 0, , drop = FALSE]
}

test_that("a fileset and a BEDMatrix give what their centred matrix gives", {
  fs <- fileset(genotypes())
  x <- centred_matrix(fs)
  expect_identical(nrow(x), 21L)
  sources <- list(fs)
  if (requireNamespace("BEDMatrix", quietly = TRUE)) {
    sources <- c(sources, list(suppressMessages(BEDMatrix::BEDMatrix(sub("\\.bed$", "", fs$bed)))))
  }
  y <- rnorm(fs$individuals)
  crit <- c(1.5, 2.5, 3)
  calls <- list(
    function(src) fwer_mc(src, crit, nsim = 3000, threads = 2),
    function(src) fwer_mc(src, crit, nsim = 3000, alternative = "less"),
    function(src) fwer_perm(src, y, crit, nperm = 1500),
    function(src) perm_threshold(src, y, alpha = 0.1, nperm = 1500)
  )
  for (f in calls) {
    set.seed(4)
    want <- f(x)
    expect_identical(attr(want, "dropped"), 0)
    attr(want, "dropped") <- NULL
    for (src in sources) {
      set.seed(4)
      forget_reports()
      expect_message(got <- f(src), "^2 markers have no variation and were left out")
      expect_identical(attr(got, "dropped"), 2)
      attr(got, "dropped") <- NULL
      expect_identical(got, want)
    }
  }
})

test_that("blocks of markers and rounds of simulations do not change the maxima", {
  fs <- fileset(genotypes())
  sims <- function(plan, threads = 1L) {
    set.seed(6)
    quorvex:::simulate_native(fs, NULL, 1, 500, TRUE, 0L, threads, FALSE, TRUE, plan)
  }
  want <- sims(c(0, 0, 0, 0, 0))
  expect_identical(want$reads, 1)
  expect_identical(want$dropped, 2)
  cases <- list(
    list(c(0, 4, 0, 0, 0), 1), list(c(130, 7, 8, 0, 0), 4), list(c(64, 1, 0, 3, 0), 8),
    list(c(100, 23, 0, 0, 0), 1)
  )
  for (case in cases) {
    got <- sims(case[[1]], 3L)
    expect_identical(got$maxima, want$maxima)
    expect_identical(got$dropped, 2)
    # a source that fits one block is read once, else once per round
    expect_identical(got$reads, case[[2]])
  }
})

test_that("a fileset without variation is refused, one whose .bed went missing by its name", {
  flat <- fileset(matrix(c(1L, 1L, NA, 1L, 2L, 2L, 2L, NA), 2, byrow = TRUE))
  err <- tryCatch(fwer_mc(flat, 2, nsim = 10), error = function(e) e)
  expect_s3_class(err, "quorvex_argument_error")
  expect_match(conditionMessage(err), "x has no marker with variation", fixed = TRUE)
  fs <- fileset(genotypes())
  file.remove(fs$bed)
  err <- tryCatch(fwer_mc(fs, 2, nsim = 10), error = function(e) e)
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), basename(fs$bed), fixed = TRUE)
})

# Hard calls of at least 1,000 individuals have their window correlations
# counted from bit planes: the same correlation, to the bit, as the exact
# integers of the centred calls give (missing calls at the mean), the same
# bits for every build, thread count and block, and for every hard-call
# reader; a matrix of the same genotypes is multiplied and agrees to about
# 1e-15.

# Genotypes with linkage, missing calls at `missing`, and the rows that are
# dropped or nearly so: monomorphic, all missing, one observed call, and a
# row that is constant except for missing calls.
count_fixture <- function(p, N, missing, seed) {
  x <- ld_genotypes(p, N, seed)
  x[sample(length(x), round(missing * length(x)))] <- NA
  x[3, ] <- 2
  x[5, ] <- NA
  x[8, ] <- NA
  x[8, 17] <- 1
  x[11, ] <- ifelse(is.na(x[11, ]), NA, 0)
  x
}

# r(a, b) from the integers u = n g - s of each row's observed calls (0 at a
# missing one), whose products and sums are exact in doubles at this N: the
# same four roundings as the counted path, from the genotypes themselves.
exact_cor <- function(x) {
  u <- t(apply(x, 1, function(g) {
    o <- !is.na(g)
    ifelse(o, sum(o) * g - sum(g[o]), 0)
  }))
  d <- u %*% t(u)
  R <- d / sqrt(outer(diag(d), diag(d)))
  R[] <- pmin(1, pmax(R, -1))
  R
}

write_fixture <- function(x) {
  prefix <- file.path(tempfile(), "g")
  dir.create(dirname(prefix))
  write_plink(x, prefix)
  plink_fileset(prefix)
}

test_that("counted correlations are those of the exact integers, for every build and plan", {
  # Rows without a missing call are counted in wider tiles than rows with
  # one: windows that leave both shapes a remainder, the narrowest window,
  # and calls so rarely missing that blocks of both kinds meet.
  cases <- data.frame(
    N = c(1000, 1093, 1093, 1600, 1093, 1000, 1000, 1150),
    missing = c(0, 0.03, 0, 0.2, 0, 0, 0.0005, 0.0003),
    window = c(6L, 9L, 40L, 3L, 7L, 1L, 5L, 11L),
    seed = c(1, 2, 3, 4, 5, 6, 7, 8)
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    x <- count_fixture(40, cs$N, cs$missing, cs$seed)
    fs <- write_fixture(x)
    label <- paste("case", k)
    base <- quorvex:::neighbour_table(fs, seq_len(40), cs$window, order = 2L)
    expect_identical(base$dropped, c(3L, 5L, 8L, 11L), label = label)
    R <- exact_cor(x)
    ends <- list(c(0, 1), c(0, 2), c(1, 2))  # r(j, s_a), r(j, s_b), r(s_a, s_b)
    for (col in 1:3) {
      end <- function(e) if (e == 0) base$stat else base$nb[, e]
      want <- R[cbind(end(ends[[col]][1]), end(ends[[col]][2]))]
      expect_identical(base$r[, col], want, label = paste(label, "column", col))
    }
    for (plan in list(list(isa = "portable"), list(isa = "avx2"),
                      list(threads = 3L, block = 7L), list(threads = 2L, block = 1L),
                      list(threads = 4L, block = 13L))) {
      got <- do.call(quorvex:::neighbour_table,
                     c(list(fs, seq_len(40), cs$window, order = 2L), plan))
      expect_identical(got, base, label = paste(label, paste(names(plan), plan, collapse = " ")))
    }
  }
})

test_that("the links beyond the window are counted as the window was", {
  x <- count_fixture(60, 1200, 0.02, 9)
  # rows out of order: each marker's best partner lies far outside the window
  x <- x[c(rbind(1:30, 31:60)), ]
  fs <- write_fixture(x)
  got <- quorvex:::neighbour_table(fs, seq_len(60), 3L, order = 1L, links = "always")
  R <- exact_cor(x)
  linked <- !is.na(got$nb[, 1])
  expect_identical(got$r[linked, 1], R[cbind(got$stat, got$nb[, 1])[linked, ]])
  expect_true(any(abs(got$stat[linked] - got$nb[linked, 1]) > 3))
})

test_that("a matrix of the same calls is multiplied and agrees to about 1e-15", {
  x <- count_fixture(50, 1500, 0.01, 5)
  fs <- write_fixture(x)
  counted <- quorvex:::neighbour_table(fs, seq_len(50), 10L, order = 2L)
  multiplied <- quorvex:::neighbour_table(fs, seq_len(50), 10L, order = 2L, isa = "multiply")
  from_matrix <- tree_table(x, window = 10L, order = 2L, center = TRUE)
  expect_identical(multiplied, from_matrix)
  expect_identical(counted$nb, from_matrix$nb)
  expect_lt(max(abs(counted$r - from_matrix$r), na.rm = TRUE), 1e-14)
  expect_false(identical(counted$r, from_matrix$r))
})

test_that("every reader of the hard calls gives the .bed's bits", {
  x <- count_fixture(45, 1100, 0.02, 7)
  fs <- write_fixture(x)
  base <- quorvex:::neighbour_table(fs, seq_len(45), 8L, order = 2L)
  readers <- list(
    # every individual named: the reader of a subset, under the imputing layer
    subset = plink_fileset(sub("\\.bed$", "", fs$bed), individuals = seq_len(ncol(x)))
  )
  if (requireNamespace("BEDMatrix", quietly = TRUE)) {
    readers$BEDMatrix <- suppressMessages(BEDMatrix::BEDMatrix(sub("\\.bed$", "", fs$bed)))
  }
  if (requireNamespace("pgenlibr", quietly = TRUE) && nzchar(Sys.which("plink2"))) {
    prefix <- sub("\\.bed$", "", fs$bed)
    run_plink2("--bfile", prefix, "--make-pgen", "--out", paste0(prefix, "_2"))
    readers$pgen <- pgen_fileset(paste0(prefix, "_2"))
  }
  for (name in names(readers)) {
    expect_identical(quorvex:::neighbour_table(readers[[name]], seq_len(45), 8L, order = 2L),
                     base, label = name)
  }
  # individuals in another order: the planes are packed from the values read
  if (!is.null(readers$pgen)) {
    ids <- rev(seq_len(ncol(x)))
    shuffled <- list(bed = plink_fileset(sub("\\.bed$", "", fs$bed), individuals = ids),
                     pgen = pgen_fileset(paste0(sub("\\.bed$", "", fs$bed), "_2"), individuals = ids))
    tables <- lapply(shuffled, quorvex:::neighbour_table, rows = seq_len(45), window = 8L,
                     order = 2L)
    expect_identical(tables$pgen, tables$bed)
    expect_identical(tables$bed$nb, base$nb)
  }
})

test_that("a counted genome's threshold is the same bits for every thread count and segment", {
  x <- count_fixture(150, 1000, 0.01, 12)
  prefix <- file.path(tempfile(), "g")
  dir.create(dirname(prefix))
  write_plink(x, prefix, chromosome = rep(c(1L, 2L), c(90, 60)))
  fs <- plink_fileset(prefix)
  threshold <- function(threads, segment = NULL) {
    old <- options(quorvex.segment = segment)
    on.exit(options(old))
    th <- suppressMessages(critical_value(fs, window = 12, threads = threads, progress = FALSE))
    th[c("crit", "bound", "table", "chromosomes")]
  }
  one <- threshold(1L)
  expect_identical(threshold(4L), one)
  expect_identical(threshold(3L, segment = 25L), one)
})

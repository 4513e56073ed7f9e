# chain_links(), chain_bound() and fwer_bound() on real chains.

chain_entry <- function(x, n, k, crit) {
  .Call("file5d5320db", x, n, k, crit, PACKAGE = "quorvex")
}

abs_cor <- function(x) {
  u <- x / sqrt(rowSums(x * x))
  abs(tcrossprod(u))
}

test_that("the links form a path through every row, each the strongest from an end", {
  cases <- list(
    line_rows(40, 30, 0.8, 1, shuffle = TRUE),
    line_rows(25, 6, 0.3, 2, shuffle = TRUE),
    matrix(rnorm(2 * 5), 2),
    # exact ties everywhere: identical rows up to sign and scale
    rbind(c(1, 2, 3), c(-2, -4, -6), c(1, 2, 3), c(0.5, 1, 1.5))
  )
  for (x in cases) {
    p <- nrow(x)
    links <- chain_links(x)
    expect_s3_class(links, "data.frame")
    expect_named(links, c("from", "to", "cor"))
    expect_identical(nrow(links), p - 1L)
    expect_type(links$from, "integer")
    expect_type(links$to, "integer")
    A <- abs_cor(x)
    diag(A) <- -Inf
    expect_equal(links$cor[1], max(A), tolerance = 1e-12)
    ends <- c(links$from[1], links$to[1])
    inside <- ends
    for (t in seq_len(p - 1)[-1]) {
      expect_true(links$from[t] %in% ends)
      expect_false(links$to[t] %in% inside)
      best <- max(A[ends, -inside])
      expect_equal(links$cor[t], best, tolerance = 1e-12)
      ends <- c(setdiff(ends, links$from[t]), links$to[t])
      inside <- c(inside, links$to[t])
    }
    expect_setequal(inside, seq_len(p))
    expect_equal(links$cor, A[cbind(links$from, links$to)], tolerance = 1e-12)
  }
})

test_that("chain_bound equals the chain bound entry bit for bit", {
  for (trial in 1:6) {
    set.seed(100 + trial)
    p <- sample(2:30, 1)
    N <- sample(1:20, 1)
    x <- line_rows(p, N, runif(1, 0, 0.95), 100 + trial, shuffle = TRUE)
    n <- sample(c(N, 1L, 3L), 1)
    crit <- runif(p, 0.2, 5)
    want <- chain_entry(x, n, p, crit)
    for (threads in c(1L, 3L)) {
      expect_identical(bits(chain_bound(x, crit, n = n, threads = threads)), bits(want))
    }
    # any number of thresholds
    expect_identical(bits(chain_bound(x, crit[1], n = n)), bits(want[1]))
    expect_identical(bits(chain_bound(x, c(crit, crit), n = n)), bits(c(want, want)))
  }
})

test_that("fwer_bound adds the first tail to the accurate exits, and lies below Bonferroni", {
  x <- line_rows(50, 40, 0.7, 7, shuffle = TRUE)
  crit <- c(0.5, 1, 2, 3, 4, 6)
  bound <- fwer_bound(x, crit, method = "chain", center = FALSE)
  links <- chain_links(x)
  # the same sum as the routines' within their absolute accuracy, about 2e-7
  # a term
  expect_lt(max(abs(bound - (2 * (1 - pnorm5(crit)) + chain_bound(x, crit)))), 50 * 2e-7)
  # and the kernel's own terms, added in chain order
  want <- vapply(crit, function(c) {
    p <- tails_probe(c, links$cor)
    Reduce(`+`, c(2 * p$Qs[1], p$Bs)) * exp(-c^2 / 2)
  }, numeric(1))
  expect_equal(bound, want, tolerance = 1e-14)
  expect_true(all(bound <= 50 * 2 * pnorm(-crit)))
  expect_true(all(diff(bound[crit >= 2]) < 0))
  # perfectly correlated rows: nothing beyond the first statistic, two-sided;
  # one-sided, a link of -1 adds a full tail
  same <- rbind(c(1, 2, 3), c(2, 4, 6), c(-1, -2, -3))
  for (method in c("tree", "chain")) {
    expect_identical(bits(fwer_bound(same, crit, method = method, center = FALSE)), bits(2 * tails_probe(crit, 0)$Q))
  }
  tails <- 1 + sum(quorvex:::chain_table(same, chain_links(same))$r < 0, na.rm = TRUE)
  expect_equal(fwer_bound(same, crit, method = "chain", alternative = "greater", center = FALSE),
               tails * pnorm(-crit), tolerance = 1e-13)
  # the tree is built on the signed correlations one-sided: the negated row
  # hangs from a row of correlation -1 and adds its full tail, the others none
  expect_equal(fwer_bound(same, crit, alternative = "greater", center = FALSE), 2 * pnorm(-crit),
               tolerance = 1e-13)
})

test_that("integer matrices and thread counts do not change a bit", {
  set.seed(3)
  ix <- matrix(sample(-3:3, 12 * 9, replace = TRUE), 12)
  ix[rowSums(ix != 0) == 0, 1] <- 1L
  x <- ix + 0
  expect_identical(chain_links(ix), chain_links(x))
  one <- chain_links(x, threads = 1L)
  expect_identical(chain_links(x, threads = 4L), one)
  old <- options(quorvex.threads = 4L)
  on.exit(options(old))
  expect_identical(chain_links(x), one)
  expect_identical(bits(fwer_bound(x, c(1, 2))), bits(fwer_bound(x, c(1, 2), threads = 1L)))
})

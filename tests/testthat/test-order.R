# The order of the tree bound through fwer_bound() and critical_value():
# recorded, checked, never loosening, and exact where each statistic keeps
# every earlier one.

# Rows whose uncentred correlations are R (to rounding): R's Cholesky factor
# times orthonormal rows.
rows_with_correlation <- function(R, n = 30L, seed = 1L) {
  set.seed(seed)
  q <- qr.Q(qr(matrix(rnorm(n * nrow(R)), n)))
  t(chol(R)) %*% t(q)
}

test_that("the order is checked, recorded and printed", {
  x <- rows_with_correlation(0.8^abs(outer(1:6, 1:6, "-")))
  expect_identical(critical_value(x)$order, 2L)
  for (k in 1:3) expect_identical(critical_value(x, order = k)$order, k)
  expect_output(print(critical_value(x, order = 3L)), "tree bound, order 3")
  for (bad in list(0, 4, 1.5, NA, "2", c(1, 2), NULL)) {
    expect_error(fwer_bound(x, 3, order = bad), class = "quorvex_argument_error")
    expect_error(critical_value(x, order = bad), class = "quorvex_argument_error")
    expect_error(adjusted_p(x, rep(1, 6), order = bad), class = "quorvex_argument_error")
  }
  # the chain keeps one neighbour: order 1 is accepted, others refused
  expect_identical(fwer_bound(x, 3, method = "chain", order = 1),
                   fwer_bound(x, 3, method = "chain"))
  expect_error(critical_value(x, method = "chain", order = 2), class = "quorvex_argument_error")
})

test_that("a higher order never loosens the bound, and every order bounds P(max |Z| >= c)", {
  # a check against simulation or exact values that takes seconds: heavy tier
  skip_unless_heavy()
  crit <- c(2, 2.6, 3.2)
  for (R in small_structures(9L)) {
    x <- rows_with_correlation(R)
    b <- sapply(1:3, function(k) fwer_bound(x, crit, order = k))
    expect_true(all(b[, 2] <= b[, 1] * (1 + 1e-12)))
    expect_true(all(b[, 3] <= b[, 2] * (1 + 1e-12)))
    # adjusted p-values follow the bound
    z <- c(3.1, -2.4, 0.5, 2.9, -3.3, 1, 2, -2.7, 0)
    p <- sapply(1:3, function(k) adjusted_p(x, z, order = k))
    expect_true(all(p[, 2] <= p[, 1] * (1 + 1e-12)) && all(p[, 3] <= p[, 2] * (1 + 1e-12)))
    # the exit-term kernel and the straightforward sum of the same terms
    tab <- quorvex:::genome_tables(x, window = 100L, center = FALSE, chromosome = NULL,
                                   order = 3L, signed = FALSE, threads = 1L,
                                   progress = FALSE)$table
    expect_equal(quorvex:::bound_from_table(tab, crit), quorvex:::table_bound(tab, crit),
                 tolerance = 1e-14)
    set.seed(2)
    exact <- vapply(crit, function(c) {
      p <- mvtnorm::pmvnorm(rep(-c, 9), rep(c, 9), corr = R,
                            algorithm = mvtnorm::GenzBretz(maxpts = 2e5, abseps = 1e-6))
      1 - p[1] - 4 * attr(p, "error")
    }, numeric(1))
    expect_true(all(b[, 3] >= exact))
  }
})

test_that("on 3 rows at order 2 and on 4 at order 3 the bound is the exact probability", {
  R3 <- matrix(c(1, 0.5, -0.6, 0.5, 1, -0.25, -0.6, -0.25, 1), 3)
  x3 <- rows_with_correlation(R3)
  crit <- c(1, 2.5, 4)
  exact3 <- vapply(crit, function(c) 1 - box_tvpack(c, R3), numeric(1))
  # the rows' correlations match R3 to about 1e-15, which moves the
  # probability by less than 1e-13
  expect_equal(fwer_bound(x3, crit, center = FALSE), exact3, tolerance = 1e-10)
  s <- c(1, -1, 1, 1)
  R4 <- 0.7^abs(outer(1:4, 1:4, "-")) * outer(s, s)
  R4[1, 4] <- R4[4, 1] <- 0.1
  x4 <- rows_with_correlation(R4)
  exact4 <- vapply(c(1, 2.5), function(c) {
    1 - mvtnorm::pmvnorm(rep(-c, 4), rep(c, 4), corr = R4,
                         algorithm = mvtnorm::Miwa(steps = 4097))[1]
  }, numeric(1))
  # Miwa's algorithm is within about 1.4e-10 here (see test-trivariate.R)
  expect_equal(fwer_bound(x4, c(1, 2.5), order = 3L, center = FALSE), exact4, tolerance = 1e-8)
  th <- critical_value(x3, alpha = 0.05, center = FALSE)
  expect_equal(1 - box_tvpack(th$crit, R3), 0.05, tolerance = 1e-9)
})

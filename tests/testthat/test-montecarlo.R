# fwer_mc(): the simulated family-wise error against exact answers and
# against a plain-R transcription of the simulation.

# Plain R, one matrix product for all simulations at once.
ref_fwer_mc <- function(x, crit, nsim) {
  e <- matrix(rnorm(ncol(x) * nsim), ncol(x), nsim)
  z <- abs((x / sqrt(rowSums(x * x))) %*% e)
  top <- apply(z, 2, max)
  vapply(crit, function(c) mean(top >= c), numeric(1))
}

test_that("the draws follow set.seed, simulation by simulation, whatever the chunking", {
  set.seed(11)
  x <- matrix(rnorm(3 * 5), 3)
  crit <- c(0.5, 1.5, 2.5)
  set.seed(5)
  got <- fwer_mc(x, crit, nsim = 300)
  set.seed(5)
  expect_equal(got$fwer, ref_fwer_mc(x, crit, 300))
  set.seed(5)
  expect_identical(fwer_mc(x, crit, nsim = 300), got)
  # 2000 observations make chunks of 2000 simulations: 2500 take two chunks
  x <- matrix(rnorm(2 * 2000), 2)
  set.seed(6)
  got <- fwer_mc(x, crit, nsim = 2500)
  set.seed(6)
  expect_equal(got$fwer, ref_fwer_mc(x, crit, 2500))
})

test_that("the estimate and its error agree with exact answers", {
  c <- c(1, 2, 2.5)
  one <- 2 * pnorm(-c)
  cases <- list(
    # independent statistics: orthogonal rows
    list(diag(c(1, 2, 3, 4)), 1 - (1 - one)^4),
    # one statistic repeated, with sign and scale changes
    list(rbind(c(1, 2, 3), c(-2, -4, -6), c(0.5, 1, 1.5)), one),
    # two blocks of identical rows, orthogonal to each other
    list(rbind(c(1, 1, 0, 0), c(2, 2, 0, 0), c(0, 0, 1, -1)), 1 - (1 - one)^2)
  )
  set.seed(20261222)
  for (case in cases) {
    mc <- fwer_mc(case[[1]], c, nsim = 20000)
    expect_identical(mc$crit, c)
    expect_identical(mc$nsim, rep(20000L, 3))
    expect_equal(mc$se, sqrt(mc$fwer * (1 - mc$fwer) / 20000))
    expect_true(all(abs(mc$fwer - case[[2]]) <= 4 * sqrt(case[[2]] * (1 - case[[2]]) / 20000)))
  }
})

test_that("n and the scale of the rows do not change the result", {
  set.seed(3)
  x <- matrix(rnorm(4 * 6), 4)
  set.seed(9)
  a <- fwer_mc(x, c(1, 2), nsim = 500)
  set.seed(9)
  b <- fwer_mc(x * c(1, 10, 0.1, 3), c(1, 2), nsim = 500, n = 17)
  expect_equal(a$fwer, b$fwer)
})

test_that("the simulated error at the chain threshold stays within alpha and its noise", {
  # genotype-like rows: blocks of neighbours that share most of their signal
  set.seed(8)
  p <- 150
  N <- 120
  x <- matrix(rnorm(p * N), p)
  for (i in 2:p) x[i, ] <- 0.85 * x[i - 1, ] + sqrt(1 - 0.85^2) * x[i, ]
  for (alpha in c(0.05, 0.2)) {
    th <- critical_value(x, alpha = alpha)
    mc <- fwer_mc(x, c(th$single, th$crit, th$bonferroni), nsim = 5000)
    expect_lte(mc$fwer[2], alpha + 4 * mc$se[2])
    # the bound is not loose either: the single-test threshold errs far more
    expect_gt(mc$fwer[1], alpha + 4 * mc$se[1])
    expect_true(all(mc$fwer <= fwer_bound(x, mc$crit) + 4 * mc$se))
  }
})

# Limits and correlations that cross the 6-, 12- and 20-point rules and both
# branches, each sign of the correlation.
bvnd_grid <- function() {
  r <- c(0.05, 0.2, 0.3, 0.5, 0.74, 0.75, 0.8, 0.9, 0.925, 0.95, 0.99, 0.9999)
  expand.grid(h = c(-3, -1.2, -0.3, 0, 0.45, 1, 2.5), k = c(-2.2, -0.6, 0, 0.8, 1.9),
              r = c(-1, -rev(r), 0, r, 1))
}

test_that("bvnd stays within 1.6e-7 of mvtnorm, |rho| >= 1 as the degenerate pair", {
  skip_if_not_installed("mvtnorm")
  g <- bvnd_grid()
  exact <- mapply(mvt_upper, g$h, g$k, g$r)
  expect_lt(max(abs(bvnd(g$h, g$k, g$r) - exact)), 1.6e-7)
  beyond <- abs(g$r) == 1
  for (stretch in c(1.5, 10, Inf)) {
    expect_lt(max(abs(bvnd(g$h[beyond], g$k[beyond], stretch * g$r[beyond]) -
                        exact[beyond])), 1.6e-7)
  }
})

test_that("bvnd at |rho| >= 1 and NaN is the degenerate closed form", {
  g <- expand.grid(h = c(-2, -0.5, 0, 0.5, 2), k = c(-1.5, 0, 0.5, 3))
  one <- pnorm(-pmax(g$h, g$k))
  minus_one <- pmax(pnorm(-g$k) - pnorm(g$h), 0)
  for (r in c(1, 1.5, Inf)) expect_lt(max(abs(bvnd(g$h, g$k, r) - one)), 7.5e-8)
  for (r in c(-1, -2, -10, -Inf)) {
    expect_lt(max(abs(bvnd(g$h, g$k, r) - minus_one)), 1.5e-7)
  }
  # exactly the values of the final combination, -0 on the empty side
  expect_identical(bits(bvnd(g$h, g$k, 1)), bits(pnorm5(-pmax(g$h, g$k))))
  empty <- !(-g$k > g$h)
  expect_identical(bits(bvnd(g$h, g$k, -1)[empty]), bits(rep(-0, sum(empty))))
  expect_identical(bvnd(g$h, g$k, -1)[!empty],
                   pnorm5(-g$k[!empty]) - pnorm5(g$h[!empty]))
  nan_side <- g$k > g$h
  expect_identical(bits(bvnd(g$h, g$k, NaN)),
                   bits(ifelse(nan_side, pnorm5(g$k) - pnorm5(g$h), -0)))
})

test_that("bvnd agrees bit for bit with the transcription", {
  set.seed(21)
  n <- 3000
  h <- c(rnorm(n, sd = 2.5), 0, -0, 0, 1, Inf, -Inf, NaN, 1, 12, -12)
  k <- c(rnorm(n, sd = 2.5), -0, 0, 0, 1, 0.5, 1, 1, NaN, 12, 3)
  r <- c(runif(n, -1.2, 1.2), 0.5, -0.95, 0, -0.93, 0.2, 0.99, 0.4, -0.8, 0.96, -0.97)
  special <- sample(n, 300)
  r[special] <- sample(c(0, -0, 0.3, -0.3, 0.75, -0.75, 0.925, -0.925, 1, -1,
                         NaN, 2, -10), 300, replace = TRUE)
  # the routine itself: bvnd() answers infinite limits before it
  expect_same_bits(.Call("quorvex_bvnd", h, k, r, PACKAGE = "quorvex"), mapply(ref_bvnd, h, k, r))
  finite <- is.finite(h) & is.finite(k)
  expect_same_bits(bvnd(h, k, r)[finite], mapply(ref_bvnd, h, k, r)[finite])
})

test_that("a correlation of +-0 gives the product of the univariate values", {
  h <- c(-1, 0, 0.3, 2)
  k <- c(0.5, -0, 1, -2)
  prod <- pnorm5(-h) * pnorm5(-k)
  expect_identical(bits(bvnd(h, k, 0)), bits(prod))
  expect_identical(bits(bvnd(h, k, -0)), bits(prod))
})

test_that("each rule boundary falls on its upper side", {
  cases <- data.frame(r = c(0.3, 0.75), below = c("6", "12"), above = c("12", "20"))
  h <- c(-1.1, 0.2, 0.7)
  k <- c(0.4, -0.9, 1.3)
  for (i in seq_len(nrow(cases))) {
    for (s in c(1, -1)) {
      r <- s * cases$r[i]
      just_below <- s * (cases$r[i] - cases$r[i] * 2^-52)
      at <- bvnd(h, k, r)
      expect_identical(bits(at), bits(mapply(ref_bvnd_low, h, k, r,
                                             MoreArgs = list(rule = cases$above[i]))))
      expect_false(identical(bits(at), bits(mapply(ref_bvnd_low, h, k, r,
                                                   MoreArgs = list(rule = cases$below[i])))))
      expect_identical(bits(bvnd(h, k, just_below)),
                       bits(mapply(ref_bvnd_low, h, k, just_below,
                                   MoreArgs = list(rule = cases$below[i]))))
    }
  }
  for (r in c(0.925, -0.925)) {
    at <- bvnd(h, k, r)
    expect_identical(bits(at), bits(mapply(ref_bvnd_high, h, k, r)))
    expect_false(identical(bits(at), bits(mapply(ref_bvnd_low, h, k, r))))
    below <- r - sign(r) * 2^-53
    expect_identical(bits(bvnd(h, k, below)), bits(mapply(ref_bvnd_low, h, k, below)))
  }
})

test_that("h = k = 0 gives 1/4 + asin(r) / (2 pi), shifted by pnorm5's error at 0", {
  r <- c(-0.9, -0.5, -0.1, 0.2, 0.6, 0.8, 0.93, 0.99)
  expect_equal(bvnd(0, 0, r) - (0.25 + asin(r) / (2 * pi)), rep(5.25351e-10, length(r)),
               tolerance = 1e-4)
  r <- c(-0.925, -0.95, -0.999)
  expect_lt(max(abs(bvnd(0, 0, r) - (0.25 + asin(r) / (2 * pi)))), 1e-16)
})

test_that("NaN limits give NaN and infinite limits meet inf - inf in the quadrature", {
  expect_true(all(is.nan(bvnd(c(NaN, 1), c(1, NaN), 0.5))))
  expect_true(is.nan(.Call("quorvex_bvnd", Inf, Inf, 0.5, PACKAGE = "quorvex")))
  expect_identical(bvnd(Inf, Inf, 0.5), 0)
  expect_identical(bvnd(Inf, Inf, 0), 0)
  expect_identical(bvnd(-Inf, -Inf, 0), 1)
})

test_that("band_exit stays within 1.6e-7 of P(|Z1| < a, |Z2| >= a) from mvtnorm", {
  skip_if_not_installed("mvtnorm")
  exact <- function(a, r) {
    if (abs(r) >= 1) return(0)
    inside <- mvtnorm::pmvnorm(lower = c(-a, -a), upper = c(a, a),
                               corr = matrix(c(1, r, r, 1), 2),
                               algorithm = mvtnorm::Miwa(steps = 4097))[1]
    (2 * pnorm(a) - 1) - inside
  }
  r <- c(0.1, 0.3, 0.5, 0.75, 0.8, 0.9, 0.925, 0.95, 0.99, 0.9999, 1)
  g <- expand.grid(a = c(0.05, 0.3, 0.7, 1, 1.5, 2, 2.5, 3, 4, 5, 8.5),
                   r = c(-rev(r), 0, r))
  expect_lt(max(abs(band_exit(g$a, g$r) - mapply(exact, g$a, g$r))), 1.6e-7)
})

test_that("band_exit agrees bit for bit with the transcription", {
  set.seed(31)
  n <- 1500
  a <- c(abs(rnorm(n, sd = 2.5)), rnorm(200, sd = 3), 0, -0, Inf, -Inf, NaN, NA, 8.3, 40)
  rho <- runif(length(a), -1.1, 1.1)
  special <- sample(length(a), 250)
  rho[special] <- sample(c(0, -0, 0.3, 0.75, 0.925, -0.925, 1, -1, -10, NaN, Inf),
                         250, replace = TRUE)
  expect_same_bits(band_exit(a, rho), mapply(ref_band_exit, a, rho))
})

test_that("a zero-width band gives exactly 0 for every correlation", {
  rho <- c(0, -0, 0.2, 0.5, 0.8, 0.95, -0.95, 1, -1, -10, NaN)
  expect_identical(bits(band_exit(0, rho)), bits(rep(0, length(rho))))
  expect_identical(bits(band_exit(-0, rho)), bits(rep(0, length(rho))))
})

test_that("rho = 0 gives D (1 - D) in the inclusion-exclusion grouping", {
  a <- c(0.1, 0.5, 1, 1.96, 3, 6)
  p1 <- pnorm5(a)
  p2 <- pnorm5(-a)
  expect_identical(bits(band_exit(a, 0)),
                   bits((p1 - p2) - (((p2 * p2 - p1 * p2) - p2 * p1) + p1 * p1)))
})

test_that("perfect, beyond-perfect and NaN correlations follow the degenerate values", {
  a <- c(0.2, 1, 2.5)
  twice <- 2 * (pnorm5(-a) - pnorm5(a))
  for (rho in c(1, 1.5, -1, -10, Inf, -Inf)) {
    expect_identical(bits(band_exit(a, rho)), bits(rep(0, 3)))
    expect_identical(band_exit(-a, rho), twice)
  }
  expect_identical(band_exit(a, NaN), 2 * (pnorm5(a) - pnorm5(-a)))
  expect_identical(band_exit(-a, NaN), rep(0, 3))
})

test_that("negative, infinite, NaN and far-out half-widths", {
  expect_equal(band_exit(-1, 0.5), -1.18, tolerance = 0.01)
  expect_true(all(band_exit(-c(0.3, 1, 2), c(0.2, 0.5, 0.95)) < 0))
  expect_true(is.nan(band_exit(NaN, 0.5)))
  expect_true(is.na(band_exit(NA, 0.5)))
  expect_identical(band_exit(Inf, c(0, 1, -1, 3)), rep(0, 4))
  expect_identical(band_exit(-Inf, c(0, 1, -1, 3)), rep(-2, 4))
  expect_true(all(is.nan(band_exit(c(Inf, -Inf), c(0.5, -0.95)))))
  far <- band_exit(rep(c(8.3, 9, 20), each = 4), c(0.1, 0.5, 0.9, 0.99))
  expect_true(all(far == 0 | abs(far) <= 8 * 2^-53))
})

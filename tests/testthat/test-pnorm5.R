test_that("pnorm5 stays within 7.5e-8 of the exact normal distribution function", {
  z <- seq(-12, 12, by = 1e-4)
  expect_lt(max(abs(pnorm5(z) - pnorm(z))), 7.5e-8)
})

test_that("pnorm5 agrees bit for bit with the transcription", {
  set.seed(11)
  z <- c(rnorm(2000, sd = 3), runif(500, -40, 40), rnorm(200, sd = 1e-6),
         0, -0, Inf, -Inf, NaN, NA, 8.29, -8.29, .Machine$double.xmin, 1e300)
  expect_identical(bits(pnorm5(z)), bits(vapply(z, ref_pnorm5, 0)))
})

test_that("pnorm5 handles signed zeros, infinities and NaN as the steps dictate", {
  at_zero <- 1 - 0.398942280401 * (1.330274429 - 1.821255978 + 1.781477937 -
                                     0.356563782 + 0.31938153)
  expect_identical(bits(pnorm5(0)), bits(pnorm5(-0)))
  expect_equal(pnorm5(0) - 0.5, 5.25351e-10, tolerance = 1e-5)
  expect_identical(pnorm5(0), ref_pnorm5(0))
  expect_lt(abs(pnorm5(0) - at_zero), 1e-16)
  expect_identical(pnorm5(c(Inf, -Inf)), c(1, 0))
  expect_true(is.nan(pnorm5(NaN)))
  expect_true(is.na(pnorm5(NA)))
})

test_that("the reflection is exact for every z > 0", {
  set.seed(12)
  z <- c(rexp(3000, 0.3), 1e-300, 0.72, 8.28)
  expect_identical(pnorm5(-z), 1 - pnorm5(z))
  expect_identical(pnorm5(-z) + pnorm5(z), rep(1, length(z)))
})

test_that("the upper value saturates at 1 near z = 8.29, the last lower tail being 2^-53", {
  z <- seq(8, 9, by = 1e-5)
  lower <- pnorm5(-z)
  expect_true(all(diff(lower) <= 0))
  first_zero <- z[match(0, lower)]
  expect_gt(first_zero, 8.28)
  expect_lt(first_zero, 8.30)
  expect_identical(min(lower[lower > 0]), 2^-53)
  expect_identical(pnorm5(z[z >= first_zero]), rep(1, sum(z >= first_zero)))
})

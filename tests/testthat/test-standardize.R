# file640c223a: the row-scale arithmetic, bit for bit.

test_that("reciprocal of the root is rounded before the product", {
  out <- standardize_entry(matrix(1, 1, 3), 1L, 3)
  expect_identical(out, 3 * (1 / sqrt(3)))
  expect_false(identical(out, 3 / sqrt(3)))
  # each term divided by n on its own: one ulp above the double nearest 0.3
  s <- 0.1 + 0.1 + 0.1
  expect_identical(standardize_entry(matrix(1, 1, 3), 10L, 1), 1 / sqrt(s))
  expect_false(identical(s, 0.3))
})

test_that("zero, negative and missing values follow IEEE arithmetic", {
  cases <- list(
    # x, n, stat, expected
    list(matrix(0, 3, 2), 1L, c(2, -2, 0), c(Inf, -Inf, NaN)),
    list(matrix(0, 2, 0), 1L, c(5, -5), c(Inf, -Inf)),
    list(matrix(c(1, 2, 0, 3), 2), 0L, c(2, -2), c(NaN, -0)),
    list(matrix(c(1, 2), 1), 0L, -3, -0),
    list(matrix(c(1, 2), 1), 0L, Inf, NaN),
    list(matrix(c(1, 2), 1), -1L, 1, NaN),
    list(matrix(c(1, NA, 2, 1), 2), 1L, c(1, 1), c(1 / sqrt(5), NA))
  )
  for (case in cases) {
    out <- standardize_entry(case[[1]], case[[2]], case[[3]])
    expect_identical(is.na(out), is.na(case[[4]]))
    keep <- !is.na(case[[4]])
    expect_identical(bits(out[keep]), bits(case[[4]][keep]))
  }
  # a signed zero survives
  expect_identical(1 / standardize_entry(matrix(c(1, 2), 1), 0L, -3), -Inf)
})

test_that("the loops are bounded by the rows of x, not by stat", {
  expect_identical(standardize_entry(matrix(0, 0, 3), 1L, c(7, 8)), c(7, 8))
  expect_identical(standardize_entry(matrix(0, 0, 3), 1L, numeric(0)), numeric(0))
  out <- standardize_entry(matrix(2, 1, 2), 1L, c(4, 5, 6))
  expect_identical(out, c(4 * (1 / sqrt(8)), 5, 6))
})

test_that("random matrices agree with a plain-R transcription bit for bit", {
  set.seed(20261222)
  for (trial in 1:25) {
    p <- sample(1:12, 1)
    N <- sample(0:15, 1)
    x <- matrix(rnorm(p * N, sd = 10^runif(1, -3, 3)), p, N)
    n <- sample(c(1L, 2L, 3L, 7L, N), 1)
    stat <- rnorm(p + sample(0:2, 1))
    want <- ref_standardize(x, n, stat)
    got <- standardize_entry(x, n, stat + 0)
    expect_identical(bits(got), bits(want))
  }
})

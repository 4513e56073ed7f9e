# The vector special functions of the order-2 term: against 30-digit values,
# and the same bits on every path this processor has.

special_probe <- function(x, path = -1L) {
  .Call("quorvex_special_probe", as.double(x), as.integer(path), PACKAGE = "quorvex")
}
paths <- c(portable = 0L, avx2 = 1L, avx512 = 2L)

test_that("exp, the scaled and plain normal tail, sin and cos match 30-digit values", {
  f <- utils::read.csv(test_path("fixtures", "special.csv"))
  # the stated accuracy of each (relative; cos relative to itself up to pi/2)
  tolerance <- c(exp = 4.5e-16, tail_scaled = 1e-15, tail = 1e-15, sin = 4.5e-16, cos = 4.5e-16)
  for (path in paths) {
    for (fn in names(tolerance)) {
      g <- f[f$fn == fn, ]
      got <- special_probe(g$x, path)
      if (got$available == 0L) next
      rel <- ifelse(g$value == 0, abs(got[[fn]]), abs(got[[fn]] / g$value - 1))
      worst <- which.max(rel)
      expect_lt(max(rel), tolerance[[fn]], label = sprintf(
        "%s on path %d: relative error at x = %.17g", fn, path, g$x[worst]))
    }
  }
})

test_that("every path gives the portable loop's bits, at any length and position", {
  set.seed(3)
  # lengths around whole vectors of 4 and 8, values over the ranges the
  # term uses, the pieces' ends and the switch to the series among them
  x <- list(exp = -c(0, 10^runif(200, -8, log10(708)), 708, 709, 800),
            tail = c(0, runif(200, 0, 38), 10^runif(50, -6, 6), 50, 51, Inf),
            angle = c(0, runif(200, -pi / 2, pi / 2), pi / 2, -pi / 2))
  portable <- lapply(x, special_probe, path = 0L)
  for (path in paths[-1]) {
    for (n in c(1L, 3L, 4L, 5L, 9L, 17L, 203L)) {
      got <- lapply(x, function(v) special_probe(v[seq_len(n)], path))
      if (got$exp$available == 0L) next
      expect_identical(got$exp$exp, portable$exp$exp[seq_len(n)])
      expect_identical(got$tail$tail, portable$tail$tail[seq_len(n)])
      expect_identical(got$tail$tail_scaled, portable$tail$tail_scaled[seq_len(n)])
      expect_identical(got$angle$sin, portable$angle$sin[seq_len(n)])
      expect_identical(got$angle$cos, portable$angle$cos[seq_len(n)])
    }
  }
  # the path the terms use is one of them
  best <- special_probe(x$tail, -1L)
  expect_identical(best$tail, portable$tail$tail)
})

test_that("the ends of the ranges give the limits, and NaN stays NaN", {
  for (path in paths) {
    got <- special_probe(c(-708.5, -1e300, -Inf, NaN), path)
    if (got$available == 0L) next
    expect_identical(got$exp, c(0, 0, 0, NaN))
    got <- special_probe(c(37.7, 1e300, Inf, NaN), path)
    expect_identical(got$tail, c(0, 0, 0, NaN))
    expect_identical(got$tail_scaled[3:4], c(0, NaN))
    expect_equal(got$tail_scaled[1:2], dnorm(0) / c(37.7, 1e300), tolerance = 1e-3)
    expect_identical(special_probe(0, path)$exp, 1)
  }
  expect_error(special_probe(1, 3L), "path must be -1, 0, 1 or 2")
})

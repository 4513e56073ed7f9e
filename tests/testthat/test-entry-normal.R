test_that("the R functions recycle like R's arithmetic and return empty for empty input", {
  h <- c(-1, 0.5, 2)
  expect_identical(bvnd(h, 0.3, 0.4), vapply(h, function(x) bvnd(x, 0.3, 0.4), 0))
  expect_identical(bvnd(0.2, h, c(0.1, 0.95, -0.5)),
                   c(bvnd(0.2, -1, 0.1), bvnd(0.2, 0.5, 0.95), bvnd(0.2, 2, -0.5)))
  expect_identical(band_exit(c(1, 2), c(0.1, 0.5, 0.9, 0.99)),
                   band_exit(c(1, 2, 1, 2), c(0.1, 0.5, 0.9, 0.99)))
  expect_warning(r <- band_exit(c(1, 2), c(0.1, 0.5, 0.9)), "multiple")
  expect_identical(r, band_exit(c(1, 2, 1), c(0.1, 0.5, 0.9)))
  empty <- list(pnorm5(numeric()), bvnd(numeric(), 1, 0.5), bvnd(1:3, integer(), 0.5),
                bvnd(1, 2, numeric()), band_exit(numeric(), 0.5), band_exit(1:3, double()))
  for (e in empty) expect_identical(e, double())
})

test_that("integer and logical arguments are taken as doubles", {
  expect_identical(pnorm5(1:3), pnorm5(c(1, 2, 3)))
  expect_identical(bvnd(1L, 0L, 0L), bvnd(1, 0, 0))
  expect_true(is.na(band_exit(NA, 0.5)))
})

test_that("a non-numeric argument is an R error that names it", {
  cases <- list(
    list(quote(pnorm5("1")), "q"),
    list(quote(bvnd(list(1), 0, 0.5)), "h"),
    list(quote(bvnd(1, factor(1), 0.5)), "k"),
    list(quote(bvnd(1, 0, 0.5 + 0i)), "rho"),
    list(quote(band_exit("a", 0.5)), "a"),
    list(quote(band_exit(1, sum)), "rho")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), sprintf("argument '%s' must be numeric", case[[2]]),
                 fixed = TRUE)
  }
})

# The conversions and the failure forwarding of the entry frame, seen through
# file640c223a: each failure's message and class, and the order of the checks.

frame_failures <- list(
  list("x a plain vector", 1:3, 1L, 1, "not a matrix", "Rcpp::not_compatible"),
  list("x a data frame", data.frame(a = 1, b = 2), 1L, 1, "not a matrix",
       "Rcpp::not_compatible"),
  list("x a 3-d array", array(1, c(1, 1, 1)), 1L, 1, "not a matrix",
       "Rcpp::not_compatible"),
  list("x NULL", NULL, 1L, 1, "not a matrix", "Rcpp::not_compatible"),
  list("x a character matrix", matrix("a"), 1L, 1, "not compatible with REALSXP",
       "Rcpp::not_compatible"),
  list("x a list with dim", structure(list(1, 2), dim = 1:2), 1L, 1,
       "not compatible with REALSXP", "Rcpp::not_compatible"),
  list("n of length 2", matrix(1), c(1L, 2L), 1, "expecting a single value",
       "Rcpp::not_compatible"),
  list("n of length 0", matrix(1), integer(0), 1, "expecting a single value",
       "Rcpp::not_compatible"),
  list("n NULL", matrix(1), NULL, 1, "expecting a single value", "Rcpp::not_compatible"),
  list("n a string", matrix(1), "1", 1, "not compatible with INTSXP",
       "Rcpp::not_compatible"),
  list("n a list", matrix(1), list(1L), 1, "not compatible with INTSXP",
       "Rcpp::not_compatible"),
  list("stat NULL", matrix(1), 1L, NULL, "not compatible with REALSXP",
       "Rcpp::not_compatible"),
  list("stat a string", matrix(1), 1L, "a", "not compatible with REALSXP",
       "Rcpp::not_compatible"),
  list("stat empty", matrix(1), 1L, numeric(0), "index out of bounds",
       "Rcpp::index_out_of_bounds"),
  list("stat short", matrix(1, 3, 2), 1L, c(1, 2), "index out of bounds",
       "Rcpp::index_out_of_bounds"),
  # two wrong arguments: the first in parameter order decides
  list("x and n wrong", 1:3, "a", 1, "not a matrix", "Rcpp::not_compatible"),
  list("n and stat wrong", matrix(1), 1:2, "a", "expecting a single value",
       "Rcpp::not_compatible")
)

test_that("each failure reaches R with its message and class", {
  for (case in frame_failures) {
    err <- expect_entry_error(standardize_entry(case[[2]], case[[3]], case[[4]]),
                              case[[5]], case[[6]])
  }
})

test_that("integer conversion follows R's coercion", {
  x <- matrix(c(1, 2, 3), 1)
  expect_identical(bits(standardize_entry(x, TRUE, 2)), bits(ref_standardize(x, 1, 2)))
  expect_identical(bits(standardize_entry(x, 2.9, 2)), bits(ref_standardize(x, 2, 2)))
  expect_identical(bits(standardize_entry(x, as.raw(3), 2)), bits(ref_standardize(x, 3, 2)))
  expect_identical(bits(standardize_entry(x, 4 + 0i, 2)), bits(ref_standardize(x, 4, 2)))
  # NA arrives as the most negative int: every mean square is negative
  expect_true(is.nan(standardize_entry(x, NA, 2)))
  expect_identical(bits(standardize_entry(x, NA_integer_, 2)),
                   bits(ref_standardize(x, -2147483648, 2)))
})

test_that("an R error inside a conversion arrives as R's own error", {
  x <- matrix(1, 2, 2)
  withr_warn2 <- function(expr) {
    old <- options(warn = 2)
    on.exit(options(old))
    tryCatch(expr, error = function(e) e)
  }
  err <- withr_warn2(standardize_entry(x, 3e9, c(1, 1)))
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "integer range")
  err <- withr_warn2(standardize_entry(matrix(1 + 1i, 2, 2), 1L, c(1, 1)))
  expect_match(conditionMessage(err), "imaginary parts discarded")
  err <- withr_warn2(standardize_entry(x, 1L, c(1 + 2i, 1)))
  expect_match(conditionMessage(err), "imaginary parts discarded")
  # the session is intact afterwards
  expect_identical(bits(standardize_entry(x, 2L, c(1, 1))),
                   bits(ref_standardize(x, 2, c(1, 1))))
})

test_that("a double stat is scaled in place, other types are copied", {
  x <- matrix(c(1, 2, 2, 1), 2)
  stat <- c(1, 2)
  alias <- stat
  out <- standardize_entry(x, 2L, stat)
  expect_identical(stat, out)
  expect_identical(alias, out)
  expect_identical(bits(out), bits(ref_standardize(x, 2, c(1, 2))))

  istat <- c(1L, 2L)
  out <- standardize_entry(x, 2L, istat)
  expect_identical(istat, c(1L, 2L))
  expect_type(out, "double")
  lstat <- c(TRUE, FALSE)
  out <- standardize_entry(x, 2L, lstat)
  expect_identical(lstat, c(TRUE, FALSE))
  expect_identical(bits(out), bits(ref_standardize(x, 2, c(1, 0))))

  # integer and logical matrices are converted, never changed
  ix <- matrix(c(1L, 2L, 2L, 1L), 2)
  expect_identical(bits(standardize_entry(ix, 2L, c(1, 2))), bits(out <- ref_standardize(x, 2, c(1, 2))))
  expect_identical(ix, matrix(c(1L, 2L, 2L, 1L), 2))
})

test_that("a stat shorter than the rows fails before anything is written", {
  x5x20 <- matrix(seq_len(100) / 7, 5)
  cases <- list(c(1, 2), c(3, 4, 5, 6), numeric(0))
  for (stat in cases) {
    before <- stat + 0
    expect_entry_error(standardize_entry(x5x20, 20L, stat), "index out of bounds",
                       "Rcpp::index_out_of_bounds")
    expect_identical(bits(stat), bits(before))
  }
})

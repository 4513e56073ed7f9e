# The text a user reads: the printed threshold and the main error messages,
# as snapshots (tests/testthat/_snaps/messages.md), so that a change to any of
# them shows up as a diff a reviewer can read. Snapshots are skipped on CRAN,
# and a skip ends its test, so plain expectations come first in each test.

# The Sidak row is spelt with its accents where the locale can show them.
locale_variant <- function() if (isTRUE(l10n_info()[["UTF-8"]])) "utf8" else "ascii"

test_that("a threshold prints as a table of the corrections", {
  th <- critical_value(line_rows(60, 40, 0.9, 1), alpha = 0.05)
  capture.output(res <- print(th))
  expect_identical(res, th)
  expect_snapshot(print(th), variant = locale_variant())
  expect_snapshot(print(th, digits = 2), variant = locale_variant())
})

test_that("the main argument errors read as sentences naming the argument", {
  x <- line_rows(5, 8, 0.5, 2)
  expect_snapshot(error = TRUE, {
    critical_value(1:10)
    critical_value(data.frame(a = 1:2, b = c("u", "v")))
    critical_value(x, variables = "both")
    critical_value(x[1, , drop = FALSE], method = "chain")
    critical_value(rbind(x, Inf), method = "chain")
    chain_links(rbind(x, NA))
    chain_links(rbind(x, zero = 0))
    critical_value(rbind(x, Inf))
    critical_value(x, window = 0)
    critical_value(matrix(0, 3, 4))
    critical_value(x, alpha = 1.5)
    critical_value(x, n = 0)
    critical_value(x, threads = "2")
    fwer_bound(x, crit = c(2, -1))
    chain_links(x, progress = NA)
    fwer_mc(x, 2, nsim = 0)
    standardize_stats(x, 1:3)
  })
})

test_that("errors from the native entries keep their class and message", {
  x <- line_rows(5, 8, 0.5, 2)
  classes <- function(expr) tryCatch(expr, error = function(e) class(e))
  expect_identical(classes(.Call("file5d5320db", x, 8L, 9L, 2, PACKAGE = "quorvex")),
                   c("Rcpp::index_out_of_bounds", "C++Error", "error", "condition"))
  expect_snapshot(error = TRUE, {
    .Call("file5d5320db", x, 8L, 9L, rep(2, 9), PACKAGE = "quorvex")
    .Call("file5d5320db", "x", 8L, 5L, 2, PACKAGE = "quorvex")
    .Call("file640c223a", x, 1:2, 1:5, PACKAGE = "quorvex")
  })
})

# adjusted_p(): the bound at each observed statistic, monotone, named, and
# evaluated no further than where it reaches 1.

test_that("adjusted p-values are the bound at each statistic, capped at 1 and monotone", {
  x <- line_rows(80, 50, 0.9, 1)
  set.seed(2)
  z <- c(rnorm(70), 3.5, -4, 4.5, 5, -6, 7.5, 9, 12, 25, -38)
  for (alternative in c("two.sided", "greater", "less")) {
    adj <- adjusted_p(x, z, alternative = alternative)
    stat <- switch(alternative, two.sided = abs(z), greater = z, less = -z)
    up <- stat > 0
    expect_equal(adj[up], pmin(1, fwer_bound(x, stat[up], alternative = alternative)),
                 tolerance = 1e-14)
    expect_true(all(adj[!up] == 1))
    o <- order(stat)
    expect_true(all(diff(adj[o]) <= 0))
    expect_true(all(adj >= 0 & adj <= 1))
  }
  # at -38 two-sided the bound is near 1e-315: still above 0, and below every
  # other value
  two <- adjusted_p(x, z)
  expect_gt(two[80], 0)
  expect_identical(which.min(two), 80L)
})

test_that("the bound is evaluated only until it reaches 1", {
  x <- line_rows(600, 30, 0.5, 3)
  set.seed(4)
  z <- c(8, 6, rnorm(598, sd = 0.5))
  asked <- new.env()
  asked$n <- 0
  count <- bquote(assign("n", get("n", envir = .(asked)) + length(crit), envir = .(asked)))
  suppressMessages(trace(quorvex:::bound_from_table, count, print = FALSE,
                         where = asNamespace("quorvex")))
  on.exit(suppressMessages(untrace(quorvex:::bound_from_table, where = asNamespace("quorvex"))))
  adj <- adjusted_p(x, z)
  # the first batch of 64 already reaches 1 (the rest were never asked for)
  expect_identical(asked$n, 64)
  expect_lt(adj[1], adj[2])
  expect_lt(adj[2], 1)
  expect_identical(sum(adj == 1), 598L)
})

test_that("names, missing values and wrong statistics", {
  x <- line_rows(5, 20, 0.5, 5)
  z <- c(a = 1, b = NA, c = 3, d = 0, e = Inf)
  adj <- adjusted_p(x, z)
  expect_identical(names(adj), names(z))
  expect_identical(adj[c("b", "d", "e")], c(b = NA, d = 1, e = 0))
  rownames(x) <- paste0("rs", 1:5)
  expect_identical(names(adjusted_p(x, unname(z))), rownames(x))
  cases <- list(
    list(1:4, "z must hold one statistic per row of x (5); it has 4."),
    list("a", "z must be a numeric vector, one statistic per row of x; it is the string \"a\"."),
    list(matrix(1, 5, 2), "z must be a numeric vector, one statistic per row of x")
  )
  for (case in cases) {
    expect_error(adjusted_p(x, case[[1]]), case[[2]], fixed = TRUE,
                 class = "quorvex_argument_error")
  }
})

test_that("a genotype fileset gets one adjusted p-value per marker", {
  prefix <- tempfile()
  .Call("quorvex_simulate_plink", prefix, c(300, 100, 2, 0, 0, 1, 5, 20, 1, 7), 1L, FALSE,
        PACKAGE = "quorvex")
  f <- plink_fileset(prefix)
  set.seed(8)
  z <- c(7, rnorm(299))
  adj <- adjusted_p(f, z, alternative = "greater")
  expect_length(adj, 300)
  expect_equal(adj[1], fwer_bound(f, 7, alternative = "greater"), tolerance = 1e-14)
  expect_error(adjusted_p(f, z[-1]), "z must hold one statistic per marker of x (300); it has 299.",
               fixed = TRUE, class = "quorvex_argument_error")
})

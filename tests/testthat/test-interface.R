# The user-level functions: argument errors, and standardize_stats().

fixture <- rbind(c(1, 2, 0, 1), c(2, 1, 1, 0), c(0, 1, 3, 1))

expect_argument_error <- function(expr, pattern) {
  err <- tryCatch({
    expr
    NULL
  }, error = function(e) e)
  expect_s3_class(err, "quorvex_argument_error")
  expect_match(conditionMessage(err), pattern, fixed = TRUE)
}

# every bad value of x, with the words its message must contain: first
# those of its type and shape, then those of its values, which only the
# fixed entries refuse (the rest take NA as the row mean and leave rows
# without variation out)
bad_x <- list(
  list(data.frame(a = 1:2, b = c("u", "v")), "data frame"),
  list(1:4, "x must be a numeric matrix (rows are variables, columns observations); it is an integer vector of length 4"),
  list(NULL, "it is NULL"),
  list(matrix("a", 2, 2), "it is a character matrix"),
  list(matrix(TRUE, 2, 2), "it is a logical matrix"),
  list(matrix(1i, 2, 2), "it is a complex matrix"),
  list(array(1, c(2, 2, 2)), "it is a double array of dimensions 2 x 2 x 2."),
  list(function(x) x, "it is an object of class \"function\"."),
  list(new.env(), "it is an object of class \"environment\"."),
  list(factor(c("a", "b")), "it is a factor."),
  list(matrix(1, 1, 3), "x must have at least 2 rows (variables); it has 1."),
  list(matrix(1, 0, 3), "x must have at least 2 rows (variables); it has 0."),
  list(matrix(1, 2, 0), "x must have at least 1 column (observations); it has none.")
)
bad_x_values <- list(
  list(rbind(c(1, 2), c(NA, 1)), "x must contain only finite values; row 2, column 1 is NA."),
  list(rbind(c(1, 2), c(3, Inf), c(NaN, 1)),
       "row 3, column 1 is NaN (1 more are not finite)."),
  list(rbind(c(1, 2), c(0, 0), c(0, 0)),
       "x must have no all-zero row; row 2 is zero in every column (and 1 more rows are)."),
  list(rbind(a = c(1, 2), snp7 = c(0, 0)), "row 2 ('snp7') is zero in every column.")
)

bad_n <- list(
  list(0, "n must be a positive whole number; it is 0."),
  list(-2L, "it is -2."),
  list(2.5, "it is 2.5."),
  list(NA, "it is NA."),
  list(Inf, "it is Inf."),
  list(3e9, "it is 3e+09."),
  list(c(1, 2), "it is a double vector of length 2."),
  list("4", "it is the string \"4\"."),
  list(NULL, "it is NULL.")
)

bad_crit <- list(
  list(numeric(0), "crit must be a numeric vector of thresholds; it is an empty double vector."),
  list("2", "crit must be a numeric vector of thresholds"),
  list(list(2), "it is a list."),
  list(c(2, -1), "crit must hold finite, positive thresholds; element 2 is -1."),
  list(c(0, 1), "element 1 is 0."),
  list(c(1, NA), "element 2 is NA."),
  list(Inf, "element 1 is Inf.")
)

test_that("a wrong x is named in a sentence by every function", {
  calls <- list(
    function(x) standardize_stats(x, 1:2),
    function(x) chain_links(x),
    function(x) chain_bound(x, 2),
    function(x) fwer_bound(x, 2, method = "chain"),
    function(x) critical_value(x, method = "chain"),
    function(x) fwer_mc(x, 2, nsim = 10)
  )
  for (f in calls) {
    for (case in bad_x) expect_argument_error(f(case[[1]]), case[[2]])
  }
  for (f in calls[1:3]) {
    for (case in bad_x_values) expect_argument_error(f(case[[1]]), case[[2]])
  }
  # the user path names an infinite value in the same words
  for (f in calls[4:6]) {
    expect_argument_error(f(rbind(c(1, 2), c(3, Inf))),
                          "x must contain only finite values or NA; row 2, column 2 is Inf.")
  }
})

test_that("wrong n, crit, alpha, nsim, threads and progress are named", {
  x <- fixture
  n_calls <- list(
    function(n) standardize_stats(x, 1:3, n = n),
    function(n) chain_links(x, n = n),
    function(n) chain_bound(x, 2, n = n),
    function(n) fwer_bound(x, 2, n = n),
    function(n) critical_value(x, n = n),
    function(n) fwer_mc(x, 2, nsim = 10, n = n)
  )
  for (f in n_calls) {
    for (case in bad_n) expect_argument_error(f(case[[1]]), case[[2]])
  }
  crit_calls <- list(
    function(crit) chain_bound(x, crit),
    function(crit) fwer_bound(x, crit),
    function(crit) fwer_mc(x, crit, nsim = 10)
  )
  for (f in crit_calls) {
    for (case in bad_crit) expect_argument_error(f(case[[1]]), case[[2]])
  }
  # below 1e-300 (5e-324 is the smallest double), above 0.5 (1 - 1e-16 is
  # the largest double below 1), or not a probability at all
  for (alpha in list(0, 1, -0.1, 1.5, NA, c(0.05, 0.1), "0.05", NULL, 5e-324, 1e-301,
                     1 - 1e-16, 0.5000001, NaN)) {
    expect_argument_error(critical_value(x, alpha = alpha),
                          "alpha must be a single number from 1e-300 to 0.5; it is ")
  }
  for (nsim in list(0, -1, 10.5, NA, "100", c(10, 20))) {
    expect_argument_error(fwer_mc(x, 2, nsim = nsim), "nsim must be a positive whole number; it is ")
  }
  expect_argument_error(fwer_mc(x, 2, nsim = 0), "nsim must be a positive whole number; it is 0.")
  for (threads in list(0L, -1, 1.5, NA, "2")) {
    expect_argument_error(chain_links(x, threads = threads),
                          "threads must be a positive whole number (the default comes from options(quorvex.threads = ...))")
    expect_argument_error(critical_value(x, threads = threads), "threads must be")
  }
  old <- options(quorvex.threads = 0)
  on.exit(options(old))
  expect_argument_error(chain_bound(x, 2), "threads must be a positive whole number")
  options(old)
  for (progress in list(NA, 1, "yes", c(TRUE, FALSE))) {
    expect_argument_error(chain_links(x, progress = progress), "progress must be TRUE or FALSE")
  }
})

test_that("an error is attributed to the function the user called", {
  err <- tryCatch(chain_bound(fixture, -1), error = function(e) e)
  expect_identical(conditionCall(err)[[1]], as.name("chain_bound"))
  err <- tryCatch(fwer_mc(fixture, 1, nsim = 0), error = function(e) e)
  expect_identical(conditionCall(err)[[1]], as.name("fwer_mc"))
})

test_that("standardize_stats scales like the entry and never touches the caller's vector", {
  x <- fixture
  cases <- list(
    # stat, n
    list(c(1.5, -2, 0.25), 4L),
    list(c(1.5, -2, 0.25), 7),
    list(c(3L, -1L, 2L), 4L),
    list(c(-0, 1, 2), 1L)
  )
  for (case in cases) {
    stat <- case[[1]]
    keep <- stat * 1
    alias <- stat
    got <- standardize_stats(x, stat, n = case[[2]])
    want <- standardize_entry(x, as.integer(case[[2]]), as.double(keep) * 1)
    expect_identical(bits(got), bits(want))
    expect_identical(bits(stat), bits(keep))
    expect_identical(bits(alias), bits(keep))
  }
  # the default n is the number of columns; an integer matrix is read as double
  stat <- c(1, 2, 3)
  expect_identical(standardize_stats(x, stat), standardize_stats(x, stat, n = 4))
  ix <- x
  storage.mode(ix) <- "integer"
  expect_identical(standardize_stats(ix, stat), standardize_stats(x, stat))
  expect_identical(ix, `storage.mode<-`(x, "integer"))
})

test_that("standardize_stats keeps names and checks stat", {
  x <- fixture
  rownames(x) <- c("a", "b", "c")
  expect_named(standardize_stats(x, 1:3), c("a", "b", "c"))
  expect_named(standardize_stats(x, c(u = 1, v = 2, w = 3)), c("u", "v", "w"))
  expect_argument_error(standardize_stats(x, 1:2),
                        "stat must hold one statistic per row of x (3); it has 2.")
  expect_argument_error(standardize_stats(x, 1:4), "it has 4.")
  expect_argument_error(standardize_stats(x, c("1", "2", "3")),
                        "stat must be a numeric vector, one statistic per row of x")
  expect_argument_error(standardize_stats(x, NULL), "it is NULL.")
  expect_argument_error(standardize_stats(x, matrix(1, 3, 2)), "stat must be a numeric vector")
})

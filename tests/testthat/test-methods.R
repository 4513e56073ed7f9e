# The methods as objects: the strings are shorthand for them, every user
# function dispatches on them alike, and every method's threshold has the
# one set of fields.

test_that("a method object gives what its shorthand gives, in every function", {
  set.seed(1)
  x <- apply(matrix(rnorm(100 * 30), 100), 1, cumsum)
  z <- seq(-3, 4, length.out = 30)
  cases <- list(
    list(tree_method(window = 5, order = 1), list(method = "tree", window = 5, order = 1)),
    list(tree_method(), list(method = "tree")),
    list(chain_method(), list(method = "chain"))
  )
  for (case in cases) {
    by_object <- critical_value(x, method = case[[1]])
    by_string <- do.call(critical_value, c(list(x), case[[2]]))
    expect_identical(by_object, by_string)
    expect_identical(fwer_bound(x, c(2.5, 3), method = case[[1]]),
                     do.call(fwer_bound, c(list(x, c(2.5, 3)), case[[2]])))
    expect_identical(adjusted_p(x, z, method = case[[1]]),
                     do.call(adjusted_p, c(list(x, z), case[[2]])))
  }
})

test_that("every method's threshold has the same fields", {
  set.seed(2)
  x <- apply(matrix(rnorm(100 * 20), 100), 1, cumsum)
  fields <- lapply(list(tree_method(), chain_method(), sampling_method(nsim = 2000)),
                   function(m) names(critical_value(x, method = m)))
  expect_identical(fields[[2]], fields[[1]])
  expect_identical(setdiff(fields[[3]], "sampling"), fields[[1]])
})

test_that("a method's settings are checked where it is made", {
  cases <- list(
    list(function() tree_method(order = 4), "order must be 1, 2 or 3; it is 4."),
    list(function() tree_method(window = -1), "window must be a positive whole number"),
    list(function() critical_value(matrix(1:6, 2), method = "chain", order = 2),
         "order applies to method = \"tree\""),
    list(function() fwer_bound(matrix(1:6, 2), 2, method = sampling_method()),
         "use fwer_is()")
  )
  for (case in cases) {
    expect_error(case[[1]](), case[[2]], fixed = TRUE, class = "quorvex_argument_error")
  }
  expect_output(print(tree_method(window = 10)), "window of 10, order 2")
})

# file5d5320db: conversions and failures in their order, the summation over
# the chain's links, and random problems against the plain-R transcription.

rho08 <- 0.8 - 2 * 2^-53

test_that("the worked example sums the one link", {
  x <- rbind(c(1, 2), c(2, 1))
  out <- chain_bound_entry(x, 2L, 2L, c(1, 2))
  expect_identical(bits(out), bits(probfun_probe(c(1, 2), c(rho08, rho08))))
  expect_null(attributes(out))
  # the band-exit probability of that correlation, within pnorm5's error
  exact <- function(a, r) {
    s <- matrix(c(1, r, r, 1), 2)
    2 * mvtnorm::pmvnorm(c(-a, a), c(a, Inf), sigma = s)[1]
  }
  skip_if_not_installed("mvtnorm")
  expect_equal(out, c(exact(1, rho08), exact(2, rho08)), tolerance = 2e-6)
})

test_that("failures arrive in the order of the steps", {
  x <- rbind(c(1, 2), c(2, 1), c(3, 5))
  oob <- "Rcpp::index_out_of_bounds"
  nc <- "Rcpp::not_compatible"
  overflow <- rbind(c(1, 9), c(2, 5), c(5, 6), c(4, 7))  # global maximum at view row 5
  cases <- list(
    # x, n, k, crit, message, class
    list(1:4, 1L, 2L, 1, "not a matrix", nc),
    list(data.frame(a = 1:2), 1L, 2L, 1, "not a matrix", nc),
    list(matrix("a", 2, 2), 1L, 2L, 1, "not compatible with REALSXP", nc),
    list(x, 1:2, "a", "a", "expecting a single value", nc),
    list(x, "a", 2L, 1, "not compatible with INTSXP", nc),
    list(x, 1L, integer(0), 1, "expecting a single value", nc),
    list(x, 1L, list(2L), 1, "not compatible with INTSXP", nc),
    list(x, 1L, 2L, "a", "not compatible with REALSXP", nc),
    list(x, 1L, 2L, NULL, "not compatible with REALSXP", nc),
    list(x, 1L, NA_integer_, "a", "not compatible with REALSXP", nc),
    list(x, 1L, NA_integer_, 1, "k is NA: the chain needs a count of rows",
         "std::invalid_argument"),
    list(x, 1L, 4L, 1, "index out of bounds", oob),
    list(x, 1L, 2e9, 1, "index out of bounds", oob),  # refused before allocating
    list(x, 1L, .Machine$integer.max, 1, "index out of bounds", oob),
    list(matrix(0, 0, 2), 1L, 1L, 1, "index out of bounds", oob),
    list(x, 1L, 0L, 1, "negative length vectors are not allowed", NULL),
    list(x, 1L, -5L, 1, "negative length vectors are not allowed", NULL),
    list(x, 1L, 1L, 1, "index out of bounds", oob),
    list(matrix(1, 1, 2), 1L, 1L, 1, "index out of bounds", oob),
    list(matrix(0, 3, 2), 1L, 3L, 1:3, "index out of bounds", oob),
    list(x, 0L, 2L, 1:3, "index out of bounds", oob),
    list(x, -2L, 3L, 1:3, "index out of bounds", oob),
    list(overflow, 2L, 3L, 1:3, "index out of bounds", oob),
    list(x, 1L, 3L, c(1, 2), "index out of bounds", oob)
  )
  # a count beyond the integers arrives as NA
  suppressWarnings(expect_entry_error(chain_bound_entry(x, 1L, 3e9, 1),
                                      "k is NA: the chain needs a count of rows",
                                      "std::invalid_argument"))
  for (case in cases) {
    err <- expect_entry_error(chain_bound_entry(case[[1]], case[[2]], case[[3]], case[[4]]),
                              case[[5]], case[[6]])
    if (is.null(case[[6]])) expect_false(inherits(err, "C++Error"))
  }
})

test_that("edge cases of the summation", {
  # N = 0: every link is +0.0
  out <- chain_bound_entry(matrix(0, 3, 0), 1L, 3L, c(1, 2, 3))
  want <- numeric(3)
  for (i in 1:3) for (j in 1:2) want[i] <- probfun_probe(i, 0) + want[i]
  expect_identical(bits(out), bits(want))
  # a single row of zeros stores a marker link, which adds exactly 0
  x <- rbind(c(1, 2), c(2, 1), c(0, 0), c(1, 1))
  out <- chain_bound_entry(x, 2L, 4L, c(1, 2, 3, 4))
  expect_identical(bits(out), bits(ref_chain_bound(x, 2L, 4L, c(1, 2, 3, 4))))
  # crit longer than k is cut; an integer crit is converted, a double one
  # is left as it was
  crit <- c(1, 1.5, 2, 9)
  out <- chain_bound_entry(rbind(c(1, 2), c(2, 1)), 2L, 2L, crit)
  expect_length(out, 2)
  expect_identical(crit, c(1, 1.5, 2, 9))
  int_crit <- 1:2
  expect_identical(chain_bound_entry(rbind(c(1, 2), c(2, 1)), 2L, 2L, int_crit),
                   chain_bound_entry(rbind(c(1, 2), c(2, 1)), 2L, 2L, c(1, 2)))
  expect_identical(int_crit, 1:2)
  # an integer matrix is taken as its doubles
  expect_identical(chain_bound_entry(rbind(1:2, 2:1), 2L, 2L, c(1, 1.5)), out)
})

test_that("random problems agree with the transcription bit for bit", {
  set.seed(9)
  for (trial in 1:20) {
    p <- sample(2:8, 1)
    N <- sample(1:6, 1)
    x <- matrix(round(rnorm(p * N), sample(0:2, 1)), p, N)
    if (trial %% 2 == 0) x[sample(p, 1), ] <- x[sample(p, 1), ]
    if (trial %% 5 == 0) x[sample(p, 1), ] <- 0
    k <- if (trial %% 3 == 0) sample(2:p, 1) else p
    crit <- runif(k + 1, 0.5, 4)
    want <- tryCatch(ref_chain_bound(x, N, k, crit), error = function(e) conditionMessage(e))
    got <- tryCatch(chain_bound_entry(x, N, k, crit), error = function(e) conditionMessage(e))
    if (is.character(want)) expect_identical(got, want) else expect_same_bits(got, want)
  }
})

test_that("sizes that cannot work are refused before anything is allocated", {
  # Each of these would first ask for gigabytes if the refusal came late.
  huge <- .Machine$integer.max
  x <- matrix(c(1, 2, 2, 1), 2)
  refused <- list(
    list(quote(.Call("file5d5320db", x, 2L, 2e9, c(1, 2), PACKAGE = "quorvex")),
         "index out of bounds"),
    list(quote(.Call("quorvex_chain_bound_reference", x, 2L, huge, c(1, 2),
                     PACKAGE = "quorvex")), "index out of bounds"),
    list(quote(chain_probe(c(1, 0.5, 0.5, 1), huge, 0L)), "index out of bounds"),
    list(quote(.Call("quorvex_parallel_probe", huge, 1L, 1L, 0L, FALSE,
                     PACKAGE = "quorvex")), "n must be at most 1e7"),
    list(quote(.Call("quorvex_division_probe", huge, PACKAGE = "quorvex")),
         "reps must be from 1 to 1e7")
  )
  for (case in refused) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "C++Error")
    expect_identical(conditionMessage(err), case[[2]])
  }
})

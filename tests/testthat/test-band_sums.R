band_sums <- function(cor, crit, threads = 1L) {
  .Call("quorvex_band_sums", cor, crit, threads, PACKAGE = "quorvex")
}
band_sums_plain <- function(cor, crit) {
  .Call("quorvex_band_sums_plain", cor, crit, PACKAGE = "quorvex")
}

# The straightforward order: +0, then each link's band-exit probability in
# increasing link order, added one at a time (never sum()).
ref_band_sums <- function(cor, crit) {
  out <- numeric(length(crit))
  for (i in seq_along(crit)) {
    terms <- band_exit(crit[i], cor)
    acc <- 0
    for (v in terms) acc <- acc + v
    out[i] <- acc
  }
  out
}

adversarial_thresholds <- c(0, -0, Inf, -Inf, NaN, NA, 1e-300, 5e-324, -1e-300, 0.5, -0.5,
                            8.29, 8.3, -8.3, 40, 1e10, 1e149, -1e149, 1e150, 1e154, 2e154,
                            .Machine$double.xmax)
adversarial_cors <- c(0, -0, 5e-324, 0.3, -0.3, 0.75, -0.75, 0.925, -0.925, 1, -1, -10,
                      NaN, NA, Inf, -Inf, 0.3 * (1 - 2^-53), 0.925 * (1 - 2^-53),
                      1 - 2^-53, -1 + 2^-53, 0.5, 0.99, -0.999999)

test_that("L(-a, a) and L(a, -a) are the same bits unless the correlation is NaN", {
  set.seed(41)
  a <- c(rnorm(2000, sd = 3), runif(300, -1e-3, 1e-3), rnorm(200, sd = 1e6),
         setdiff(adversarial_thresholds, c(NaN, NA)))
  rho <- c(runif(length(a) - 300, -1.2, 1.2), rep_len(setdiff(adversarial_cors, c(NaN, NA)), 300))
  grid <- expand.grid(a = setdiff(adversarial_thresholds, c(NaN, NA)),
                      rho = setdiff(adversarial_cors, c(NaN, NA)))
  a <- c(a, grid$a)
  rho <- c(rho, grid$rho)
  expect_same_bits(bvnd(-a, a, rho), bvnd(a, -a, rho))
  # a NaN correlation: pnorm5(k) - pnorm5(h) on the side where k > h, -0 on the other
  a <- c(0.2, 1, 3, -0.4, -2)
  up <- bvnd(-a, a, NaN)
  down <- bvnd(a, -a, NaN)
  expect_identical(up, ifelse(a > 0, pnorm5(a) - pnorm5(-a), -0))
  expect_identical(down, ifelse(a < 0, pnorm5(-a) - pnorm5(a), -0))
  expect_true(all(up != down))
})

test_that("the fast sums equal the straightforward loop bit for bit", {
  set.seed(42)
  # enough thresholds for several chunks, so that threads share the work
  crit <- sample(c(abs(rnorm(500, sd = 2)), rnorm(100, sd = 3), adversarial_thresholds))
  cor <- c(runif(40, -1.05, 1.05), abs(runif(30)), adversarial_cors)
  expected <- ref_band_sums(cor, crit)
  expect_same_bits(band_sums_plain(cor, crit), expected)
  for (threads in c(1L, 2L, 3L, 8L)) {
    expect_same_bits(band_sums(cor, crit, threads), expected)
  }
})

test_that("every single threshold and link is right, alone and in a chain's shape", {
  # One link and one threshold at a time isolates each pair of the table.
  grid <- expand.grid(a = adversarial_thresholds, rho = adversarial_cors)
  one <- mapply(function(a, rho) band_sums(rho, a), grid$a, grid$rho)
  expect_same_bits(one, 0 + band_exit(grid$a, grid$rho))
  # thresholds and links of a chain of 300 markers, several thread counts
  set.seed(43)
  cor <- sort(runif(299, 0.2, 1), decreasing = TRUE)
  cor[c(17, 150)] <- -10
  crit <- seq(0.5, 5, length.out = 300)
  expected <- band_sums_plain(cor, crit)
  for (threads in c(1L, 2L, 4L, 7L)) {
    expect_same_bits(band_sums(cor, crit, threads), expected)
  }
})

test_that("empty inputs, coercion and odd thread counts", {
  expect_identical(band_sums(numeric(), c(1, 2)), c(0, 0))
  expect_identical(band_sums(c(0.5, 0.9), numeric()), double())
  expect_identical(band_sums(c(0L, 1L), 2L), band_sums(c(0, 1), 2))
  expected <- band_sums(c(0.5, 0.95), c(1, 2, 3))
  for (threads in list(0L, -2L, NA_integer_, 2.7, 1000L)) {
    expect_identical(band_sums(c(0.5, 0.95), c(1, 2, 3), threads), expected)
  }
  expect_entry_error(band_sums("a", 1, 1L), "not compatible with REALSXP",
                     "Rcpp::not_compatible")
  expect_entry_error(band_sums(0.5, 1, 1:2), "expecting a single value",
                     "Rcpp::not_compatible")
})

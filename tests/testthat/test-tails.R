# The accurate normal tail and band-exit kernel against 60-digit values.

fixture <- read.csv(test_path("fixtures", "tails.csv"))

test_that("the tails and band exits are accurate to 1e-12 on the whole grid", {
  got <- tails_probe(fixture$c, fixture$r)
  # scaled by exp(c^2 / 2): normal doubles on the whole grid, c = 40 included
  expect_lt(max(rel_error(got$Qs, fixture$Qs)), 1e-13)
  expect_lt(max(rel_error(got$Bs, fixture$Bs)), 1e-12)
  expect_lt(max(rel_error(got$Es, fixture$Es)), 1e-12)
  # the probabilities themselves: relative while they are normal doubles,
  # within a subnormal's spacing below that
  tiny <- .Machine$double.xmin
  for (v in c("Q", "B", "E")) {
    normal <- fixture[[v]] >= tiny | fixture[[v]] == 0
    limit <- if (v == "Q") 1e-13 else 1e-12
    expect_lt(max(rel_error(got[[v]], fixture[[v]])[normal]), limit)
    expect_true(all(abs(got[[v]] - fixture[[v]])[!normal] <= limit * fixture[[v]][!normal] + 2^-1073))
  }
})

test_that("the tail agrees with R's at random thresholds, and the edges are exact", {
  set.seed(1)
  c <- c(runif(2000, 0, 37.5), runif(2000, 0, 8))
  expect_lt(max(rel_error(tails_probe(c, 0)$Q, pnorm(c, lower.tail = FALSE))), 1e-13)
  cases <- data.frame(
    c = c(0, 0, 2, 2, 2, 2, Inf, Inf, 1e300),
    r = c(0.3, -0.7, 1, -1, 1, -1, 0.5, -0.5, 0.2),
    B = c(0, 0, 0, 0, 0, 0, 0, 0, 0),
    E = c(atan(sqrt(0.7 / 1.3)) / pi, atan(sqrt(1.7 / 0.3)) / pi, 0, pnorm(-2), 0,
          pnorm(-2), 0, 0, 0))
  got <- tails_probe(cases$c, cases$r)
  expect_identical(got$B, cases$B)
  expect_equal(got$E, cases$E, tolerance = 1e-15)
  # the two-sided exit does not see the sign of r
  r <- c(0.1, 0.5, 0.99, 1 - 1e-12)
  expect_identical(tails_probe(3, r)$Bs, tails_probe(3, -r)$Bs)
  # uncorrelated, the one-sided exit is P(Z1 < c) Q(c)
  expect_equal(tails_probe(c[1:50], 0)$Es, pnorm(c[1:50]) * tails_probe(c[1:50], 0)$Qs,
               tolerance = 1e-13)
})

# The order-2 and order-3 exit terms: against 20-digit values, against exact
# reductions to lower orders, and as parts of the bound, where on few enough
# statistics they make the bound exact.

test_that("order-2 terms match the high-precision fixture to a relative 1e-9", {
  f <- utils::read.csv(test_path("fixtures", "trivariate.csv"))
  for (one in c(FALSE, TRUE)) {
    g <- f[f$one_sided == one, ]
    got <- quorvex:::exit_term2(g$c, g$r_ja, g$r_jb, g$r_ab, one_sided = one, scaled = TRUE)
    zero <- g$scaled == 0
    expect_identical(got[zero], rep(0, sum(zero)))
    rel <- abs(got[!zero] / g$scaled[!zero] - 1)
    worst <- which.max(rel)
    expect_lt(max(rel), 1e-9, label = sprintf(
      "relative error at c = %g, r = (%.10g, %.10g, %.10g), one-sided = %s",
      g$c[!zero][worst], g$r_ja[!zero][worst], g$r_jb[!zero][worst],
      g$r_ab[!zero][worst], one))
  }
  # the unscaled term is the scaled one times the density, down to c = 37
  got <- quorvex:::exit_term2(f$c, f$r_ja, f$r_jb, f$r_ab, one_sided = FALSE)
  want <- quorvex:::exit_term2(f$c, f$r_ja, f$r_jb, f$r_ab, scaled = TRUE) * dnorm(f$c)
  expect_equal(got, want, tolerance = 1e-13)
})

test_that("the fixed order-2 rule matches the fixture where it gives a term, and gives a tree's terms", {
  f <- utils::read.csv(test_path("fixtures", "trivariate.csv"))
  for (one in c(FALSE, TRUE)) {
    g <- f[f$one_sided == one & f$scaled > 0, ]
    got <- quorvex:::exit_term2_fixed(g$c, g$r_ja, g$r_jb, g$r_ab, one_sided = one)
    given <- !is.nan(got)
    expect_true(any(given))
    expect_lt(max(abs(got[given] / g$scaled[given] - 1)), 1e-9)
  }
  # Rows the way a genome's tree gives them (neighbours correlated 0.3 to
  # 0.999 with j and with each other, correlations given j from -0.6 to
  # 0.99, and a neighbour that nearly copies j, deviation 0.005 and 0.002
  # given j, beside one that does not): the fixed rule takes them, else the
  # bound stays right but several times slower (a hundred times for the
  # near copies). The reference is the adaptive order-3 term with an
  # independent third neighbour, which is the order-2 term times P(|Z| < c).
  rows <- data.frame(r_ja = c(0.8, 0.99, 0.995, 0.5, 0.9, 0.996, 0.35, 0.999987, 0.999998),
                     r_jb = c(0.7, 0.95, 0.99, -0.4, 0.9, 0.995, 0.3, 0.88882, 0.760489),
                     r_ab = c(0.6, 0.96, 0.999, -0.1, 0.7, 0.9955, 0.95, 0.888953, 0.760493))
  for (c in c(2, 3.5, 5)) for (one in c(FALSE, TRUE)) {
    got <- quorvex:::exit_term2_fixed(c, rows$r_ja, rows$r_jb, rows$r_ab, one_sided = one)
    expect_false(any(is.nan(got)), label = sprintf("fixed rule declines at c = %g", c))
    inside <- if (one) pnorm(c) else 1 - 2 * pnorm(-c)
    want <- vapply(seq_len(nrow(rows)), function(i) {
      quorvex:::exit_term3(c, c(rows$r_ja[i], rows$r_jb[i], 0, rows$r_ab[i], 0, 0),
                           one_sided = one, scaled = TRUE)
    }, numeric(1)) / inside
    expect_lt(max(abs(got / want - 1)), 1e-9)
  }
  # random triples, from nearly independent to nearly duplicated neighbours:
  # wherever the rule's error estimate accepts a term, the term is right
  set.seed(11)
  unit <- function(v) v / sqrt(sum(v^2))
  triples <- t(replicate(40, {
    j <- unit(rnorm(3))
    s <- sample(c(1, 0.3, 0.1, 0.03), 1)
    a <- unit(j + rnorm(3, sd = s))
    b <- unit(j + rnorm(3, sd = s)) * sample(c(-1, 1), 1)
    c(sum(j * a), sum(j * b), sum(a * b), sample(c(0.5, 2, 4, 7), 1), sample(0:1, 1))
  }))
  got <- vapply(seq_len(nrow(triples)), function(i) {
    quorvex:::exit_term2_fixed(triples[i, 4], triples[i, 1], triples[i, 2], triples[i, 3],
                               one_sided = triples[i, 5] == 1)
  }, numeric(1))
  given <- which(!is.nan(got))
  expect_gt(length(given), 20L)
  want <- vapply(given, function(i) {
    c <- triples[i, 4]
    one <- triples[i, 5] == 1
    quorvex:::exit_term3(c, c(triples[i, 1:2], 0, triples[i, 3], 0, 0), one_sided = one,
                         scaled = TRUE) / (if (one) pnorm(c) else 1 - 2 * pnorm(-c))
  }, numeric(1))
  expect_lt(max(abs(got[given] / want - 1)), 1e-9)
  # where the rule cannot vouch for a term it says so, and the adaptive rule
  # gives it: a neighbour nearly determined by j, an invalid matrix, two near
  # copies of j, a near copy whose partner it nearly determines given j
  given_j <- function(r, s, rho) r * s + rho * sqrt((1 - r^2) * (1 - s^2))
  expect_true(all(is.nan(quorvex:::exit_term2_fixed(
    3, c(1 - 1e-9, 0.9, 1.2, 0.99999, 0.99999), c(0.5, 0.9, 0, 0.99998, 0.6),
    c(0.5, -0.9, 0, given_j(0.99999, 0.99998, 0.5), given_j(0.99999, 0.6, 0.995))))))
})

test_that("the rough order-2 rule that ranks candidates keeps its stated error", {
  # at the threshold the second neighbour is chosen at, rows over the fixed
  # rule's whole domain: deviations given j from 1e-3 to 1, either sign,
  # correlations given j up to 1 - 1e-6, both sides, against the term the
  # bound sums (the fixed rule's, or the adaptive one's where the fixed one
  # declines on its estimate): measured at most 2.3e-3 over 2 x 10^5 such
  # rows; the choice's comments state 5e-3
  set.seed(12)
  n <- 3000
  sa <- 10^runif(n, -3, 0)
  sb <- 10^runif(n, -3, 0)
  ra <- sample(c(-1, 1), n, TRUE) * sqrt(1 - sa^2)
  rb <- sample(c(-1, 1), n, TRUE) * sqrt(1 - sb^2)
  rho <- sample(c(-1, 1), n, TRUE) * (1 - 10^runif(n, -6, 0))
  rab <- ra * rb + rho * sa * sb
  for (one in c(FALSE, TRUE)) {
    fixed <- quorvex:::exit_term2_fixed(4.5, ra, rb, rab, one_sided = one)
    rough <- quorvex:::exit_term2_rough(4.5, ra, rb, rab, one_sided = one)
    # it declines only rows the fixed rule declines
    expect_true(all(is.nan(fixed[is.nan(rough)])))
    given <- !is.nan(rough)
    expect_gt(sum(given & is.nan(fixed)), 10)
    term <- quorvex:::exit_term2(4.5, ra[given], rb[given], rab[given], one_sided = one,
                                 scaled = TRUE)
    expect_lt(max(abs(rough[given] / term - 1)), 5e-3)
  }
  # outside the domain: a neighbour nearly determined by j, an invalid matrix
  expect_true(all(is.nan(quorvex:::exit_term2_rough(4.5, c(1 - 1e-9, 1.2), c(0.5, 0),
                                                    c(0.5, 0)))))
  # rows the way a genome's tree gives them, where the choice is the terms'
  # own when the rough values are within half its margin of 1e-5
  rows <- data.frame(r_ja = c(0.8, 0.99, 0.995, 0.5, 0.9, 0.996, 0.35, 0.88, 0.99),
                     r_jb = c(0.7, 0.95, 0.99, -0.4, 0.9, 0.995, 0.3, 0.875, 0.97),
                     r_ab = c(0.6, 0.96, 0.999, -0.1, 0.7, 0.9955, 0.95, 0.993, 0.985))
  for (one in c(FALSE, TRUE)) {
    fixed <- quorvex:::exit_term2_fixed(4.5, rows$r_ja, rows$r_jb, rows$r_ab, one_sided = one)
    rough <- quorvex:::exit_term2_rough(4.5, rows$r_ja, rows$r_jb, rows$r_ab, one_sided = one)
    expect_lt(max(abs(rough / fixed - 1)), 5e-6)
    # summed over a table (the solver's first step), they replace the rows
    # of two neighbours alone: a row of one and a root keep their terms
    r <- rbind(c(NA, NA, NA), c(0.6, NA, NA), as.matrix(rows))
    q <- c(0L, 1L, rep(2L, nrow(rows)))
    crit <- c(3, 4.5, 6)
    exact <- exit_sums(2L, q, r, crit, one)$scaled
    est <- exit_sums(2L, q, r, crit, one, rough = TRUE)$scaled
    at <- exit_sums(2L, q[-(3:11)], r[1:2, ], crit, one)$scaled
    terms <- vapply(crit, function(c) {
      sum(quorvex:::exit_term2(c, rows$r_ja, rows$r_jb, rows$r_ab, one_sided = one, scaled = TRUE))
    }, 0) / sqrt(2 * pi)
    expect_equal(exact, at + terms, tolerance = 1e-12)
    expect_lt(max(abs((est - at) / terms - 1)), 1e-5)
    expect_false(identical(est, exact))
  }
})

test_that("order-3 terms match the high-precision fixture to a relative 1e-9", {
  f <- utils::read.csv(test_path("fixtures", "quadrivariate.csv"))
  r <- as.matrix(f[, c("r_ja", "r_jb", "r_jd", "r_ab", "r_ad", "r_bd")])
  got <- vapply(seq_len(nrow(f)), function(i) {
    quorvex:::exit_term3(f$c[i], r[i, , drop = FALSE], one_sided = f$one_sided[i] == 1,
                         scaled = TRUE)
  }, numeric(1))
  expect_lt(max(abs(got / f$scaled - 1)), 1e-9)
})

test_that("a neighbour that is independent, duplicated or sign-flipped reduces the order exactly", {
  cases <- data.frame(c = c(0.5, 2, 5, 20, 37, 3),
                      r = c(0.3, -0.8, 0.95, 0.5, -0.999, 0.9999999),
                      s = c(0.6, 0.1, -0.7, 0.9, 0.2, 0.3))
  for (i in seq_len(nrow(cases))) {
    c <- cases$c[i]; r <- cases$r[i]; s <- cases$s[i]
    inside <- 1 - 2 * pnorm(-c)
    t1 <- quorvex:::exit_term2(c, r, 0, 0, scaled = TRUE) / inside
    # a duplicate of the neighbour leaves the first-order term
    expect_equal(quorvex:::exit_term2(c, r, r, 1, scaled = TRUE), t1, tolerance = 1e-10)
    expect_equal(quorvex:::exit_term2(c, r, -r, -1, scaled = TRUE), t1, tolerance = 1e-10)
    # a duplicate of j leaves nothing: it is outside the band whenever j is
    expect_identical(quorvex:::exit_term2(c, 1, s, s), 0)
    expect_identical(quorvex:::exit_term2(c, s, -1, -s), 0)
    # flipping a neighbour's sign changes nothing in the two-sided term
    rab <- r * s + 0.5 * sqrt((1 - r^2) * (1 - s^2))
    expect_equal(quorvex:::exit_term2(c, -r, s, -rab, scaled = TRUE),
                 quorvex:::exit_term2(c, r, s, rab, scaled = TRUE), tolerance = 1e-10)
    # order 3 with an independent third neighbour, or a duplicate of the first
    t2 <- quorvex:::exit_term2(c, r, s, rab, scaled = TRUE)
    expect_equal(quorvex:::exit_term3(c, c(r, s, 0, rab, 0, 0), scaled = TRUE),
                 t2 * inside, tolerance = 1e-10)
    expect_equal(quorvex:::exit_term3(c, c(r, s, r, rab, 1, rab), scaled = TRUE),
                 t2, tolerance = 1e-10)
  }
  # one-sided: an independent neighbour multiplies by P(Z < c)
  t1 <- quorvex:::exit_term2(2, 0.7, 0, 0, one_sided = TRUE, scaled = TRUE) / pnorm(2)
  expect_equal(quorvex:::exit_term2(2, 0.7, 0.7, 1, one_sided = TRUE, scaled = TRUE),
               t1, tolerance = 1e-10)
})

test_that("thresholds and correlations outside the domain give the limits or NaN", {
  # NaN where the correlations are not a correlation matrix
  bad <- quorvex:::exit_term2(2, c(1.2, NaN, 0.9, 0.5), c(0, 0, 0.9, 0.5), c(0, 0, -0.9, NA))
  expect_true(all(is.nan(bad) | is.na(bad)))
  expect_true(is.nan(quorvex:::exit_term3(2, c(0.9, 0.9, 0, -0.9, 0, 0))))
  # the band is empty for c <= 0 and the tail for c = Inf; huge c does not overflow
  expect_identical(quorvex:::exit_term2(c(0, -1, Inf, 1e300), 0.5, 0.5, 0.25), c(0, 0, 0, 0))
  expect_identical(quorvex:::exit_term2(c(0, -1, Inf, 1e300), 0.5, 0.5, 0.25, scaled = TRUE),
                   c(0, 0, 0, 0))
  expect_true(is.nan(quorvex:::exit_term2(NaN, 0.5, 0.5, 0.25)))
  # one-sided terms are defined for negative thresholds as well
  R <- matrix(c(1, 0.5, 0.3, 0.5, 1, 0.2, 0.3, 0.2, 1), 3)
  for (c in c(-1, 0, 1.5)) {
    want <- box_tvpack(c, R[2:3, 2:3], one_sided = TRUE) - box_tvpack(c, R, one_sided = TRUE)
    expect_equal(quorvex:::exit_term2(c, 0.5, 0.3, 0.2, one_sided = TRUE), want,
                 tolerance = 1e-12)
  }
  expect_identical(quorvex:::exit_term2(-60, 0.5, 0.3, 0.2, one_sided = TRUE), 0)
})

test_that("terms and table bounds are the same bits for every thread count", {
  set.seed(5)
  n <- 64
  c <- runif(n, 0.5, 6)
  a <- runif(n, -0.99, 0.99)
  b <- runif(n, -0.5, 0.5)
  ab <- a * b + runif(n, -0.3, 0.3) * sqrt((1 - a^2) * (1 - b^2))
  one <- quorvex:::exit_term2(c, a, b, ab, threads = 1L)
  expect_identical(quorvex:::exit_term2(c, a, b, ab, threads = 4L), one)
  tab <- plain_neighbour_table(small_structures(10)$field, 2L)
  crit <- c(2, 2.5, 3)
  expect_identical(quorvex:::table_bound(tab, crit, threads = 3L),
                   quorvex:::table_bound(tab, crit, threads = 1L))
})

test_that("with every earlier statistic in S_j the bound is the exact probability", {
  R3 <- matrix(c(1, 0.5, -0.6, 0.5, 1, -0.25, -0.6, -0.25, 1), 3)
  tab <- plain_neighbour_table(R3, 2L)
  for (alt in c("two.sided", "greater")) {
    one <- alt != "two.sided"
    for (c in c(0.5, 2, 3, 4)) {
      # TVPACK's orthants are exact to about 1e-15 each; inclusion-exclusion
      # adds eight of them
      exact <- 1 - box_tvpack(c, R3, one_sided = one)
      expect_equal(quorvex:::table_bound(tab, c, alt), exact, tolerance = 1e-10 / exact)
    }
  }
  # four statistics, order 3: Miwa's algorithm at its finest grid is off by
  # about 1.4e-10 here (against a 20-digit value of the order-3 term of the
  # same matrix), so the comparison is to a relative 1e-8
  s <- c(1, -1, 1, 1)
  R4 <- 0.7^abs(outer(1:4, 1:4, "-")) * outer(s, s)
  R4[1, 4] <- R4[4, 1] <- 0.1
  tab <- plain_neighbour_table(R4, 3L)
  for (c in c(1, 2.5)) {
    exact <- 1 - mvtnorm::pmvnorm(rep(-c, 4), rep(c, 4), corr = R4,
                                  algorithm = mvtnorm::Miwa(steps = 4097))[1]
    expect_equal(quorvex:::table_bound(tab, c), exact, tolerance = 1e-8)
  }
})

test_that("every order bounds P(max |Z| >= c) and a higher order never loosens it", {
  # a check against simulation or exact values that takes seconds: heavy tier
  skip_unless_heavy()
  exact_max <- function(R, crit) {
    set.seed(1)
    vapply(crit, function(c) {
      p <- mvtnorm::pmvnorm(rep(-c, nrow(R)), rep(c, nrow(R)), corr = R,
                            algorithm = mvtnorm::GenzBretz(maxpts = 2e5, abseps = 1e-6))
      1 - p[1] - 4 * attr(p, "error")
    }, numeric(1))
  }
  # orders 1 and 2 on 12 statistics; order 3 (tenths of a second a term) on 7
  for (size in list(list(p = 12L, orders = 1:2, crit = c(2.2, 2.8, 3.4)),
                    list(p = 7L, orders = 1:3, crit = c(2.2, 3)))) {
    for (name in names(small_structures())) {
      R <- small_structures(size$p)[[name]]
      bounds <- sapply(size$orders, function(k) {
        quorvex:::table_bound(plain_neighbour_table(R, k), size$crit)
      })
      exact <- exact_max(R, size$crit)
      label <- paste(name, "on", size$p)
      for (k in size$orders) expect_true(all(bounds[, k] >= exact), label = paste(label, k))
      for (k in size$orders[-1]) {
        expect_true(all(bounds[, k] <= bounds[, k - 1] * (1 + 1e-12)), label = paste(label, k))
      }
    }
  }
})

# Bounds summed over neighbour tables: the kernel's sums, the exact cases,
# one-sided tests against simulation, and the bits across threads.

bound_from_table <- quorvex:::bound_from_table

test_that("a table's bound is its terms added in order, the same bits on any thread count", {
  set.seed(2)
  # a few thousand rows span several blocks; signed correlations of every size
  r <- c(runif(1500, -1, 1), 1 - 10^-runif(500, 1, 12), -1, 1, 0)
  table <- line_table(r)
  crit <- c(0.3, 1, 2.5, 4, 6, 9, 20, 37)
  for (alternative in c("two.sided", "greater")) {
    one <- bound_from_table(table, crit, alternative, threads = 1L)
    for (threads in c(2L, 5L)) {
      expect_identical(bits(bound_from_table(table, crit, alternative, threads)), bits(one))
    }
    # as many thresholds as a plot or adjusted p-values ask for, in groups
    many <- rep(crit, 200)
    expect_identical(bits(bound_from_table(table, many, alternative, threads = 3L)),
                     bits(rep(one, 200)))
    # one block: the terms added in table order, each the kernel's own
    small <- line_table(r[1:200])
    scaled <- vapply(crit, function(c) {
      p <- tails_probe(c, r[1:200])
      terms <- if (alternative == "two.sided") c(2 * p$Qs[1], p$Bs) else c(p$Qs[1], p$Es)
      Reduce(`+`, terms, accumulate = FALSE)
    }, numeric(1))
    got <- quorvex:::table_sums(small, crit, alternative, 1L)
    expect_identical(bits(got$scaled), bits(scaled))
    expect_equal(got$log_bound, log(scaled) - crit^2 / 2, tolerance = 1e-14)
  }
})

test_that("segments sum as tables of their own, and small tables of every order share out", {
  set.seed(7)
  R <- small_structures(12)$field
  for (order in 1:3) {
    tab <- plain_neighbour_table(R, order)
    # a table of 60 rows: five copies of the 12, as five chromosomes
    big <- list(order = tab$order, stat = rep(tab$stat, 5),
                nb = do.call(rbind, rep(list(tab$nb), 5)),
                r = do.call(rbind, rep(list(tab$r), 5)))
    crit <- if (order == 3) 2.5 else c(2, 3)
    for (alternative in c("two.sided", "greater")) {
      one <- quorvex:::table_sums(big, crit, alternative, 1L, segments = rep(12, 5))
      # the few rows of a small table are shared over the threads, with the
      # same bits
      for (threads in c(2L, 4L)) {
        many <- quorvex:::table_sums(big, crit, alternative, threads, segments = rep(12, 5))
        expect_identical(bits(unlist(many)), bits(unlist(one)))
      }
      # each segment is the table on its own, and the total adds them in order
      alone <- quorvex:::table_sums(tab, crit, alternative, 1L)
      for (g in 1:5) expect_identical(bits(one$segment_bound[g, ]), bits(alone$bound))
      expect_identical(bits(one$scaled), bits(Reduce(`+`, rep(list(alone$scaled), 5))))
      # empty segments take no rows and bound nothing
      gaps <- quorvex:::table_sums(big, crit, alternative, 3L, segments = c(0, 24, 0, 36))
      two <- quorvex:::table_sums(big, crit, alternative, 1L, segments = c(24, 36))
      expect_identical(gaps$segment_bound[c(1, 3), , drop = FALSE], matrix(0, 2, length(crit)))
      expect_identical(bits(gaps$segment_bound[c(2, 4), ]), bits(two$segment_bound))
      expect_identical(bits(gaps$scaled), bits(two$scaled))
    }
  }
  tab <- plain_neighbour_table(R, 2L)
  expect_error(exit_sums(2L, quorvex:::table_counts(tab), tab$r, 2, segments = c(5, 5)),
               "the segments' lengths add up to 10 rows in a table of 12")
  expect_error(exit_sums(2L, quorvex:::table_counts(tab), tab$r, 2, segments = c(12.5, -0.5)),
               "segments must hold whole numbers of rows")
})

test_that("for two statistics, and for orthogonal rows, the bound is the exact formula", {
  crit <- c(1, 2, 3.5, 5, 8, 12, 20, 30, 37)
  Q <- pnorm(crit, lower.tail = FALSE)
  P <- pnorm(crit)
  # orthogonal rows: every link has correlation 0
  x <- diag(c(1, 2, 3, 4, 5))
  expect_equal(fwer_bound(x, crit, order = 1L, center = FALSE), 2 * Q + 4 * 2 * Q * (1 - 2 * Q),
               tolerance = 1e-12)
  expect_equal(fwer_bound(x, crit, alternative = "greater", order = 1L, center = FALSE), Q + 4 * Q * P,
               tolerance = 1e-12)
  # at order 2 the third row on keeps two neighbours
  expect_equal(fwer_bound(x, crit, center = FALSE), 2 * Q + 2 * Q * (1 - 2 * Q) + 3 * 2 * Q * (1 - 2 * Q)^2,
               tolerance = 1e-12)
  expect_equal(fwer_bound(x, crit, alternative = "greater", center = FALSE), Q + Q * P + 3 * Q * P^2,
               tolerance = 1e-12)
  # two orthogonal rows: the bound is the probability itself
  expect_equal(fwer_bound(diag(2), crit, alternative = "less", center = FALSE), -expm1(2 * pnorm(crit, log.p = TRUE)),
               tolerance = 1e-12)
  # two correlated rows of either sign: P(max Z >= c) = 1 - P(Z1 < c, Z2 < c)
  for (rho in c(-0.95, -0.3, 0.4, 0.9)) {
    x <- rbind(c(1, 0), c(rho, sqrt(1 - rho^2)))
    below <- function(h, k) {
      mvtnorm::pmvnorm(upper = c(h, k), corr = matrix(c(1, rho, rho, 1), 2),
                       algorithm = mvtnorm::TVPACK(abseps = 1e-14))[1]
    }
    for (c in c(1, 2, 3)) {
      both <- below(c, c)
      inside <- both - below(c, -c) - below(-c, c) + below(-c, -c)
      expect_equal(fwer_bound(x, c, alternative = "greater", center = FALSE), 1 - both, tolerance = 1e-10)
      expect_equal(fwer_bound(x, c, center = FALSE), 1 - inside, tolerance = 1e-10)
    }
  }
})

test_that("the one-sided bound holds against a one-sided simulation", {
  set.seed(4)
  # a line of rows whose neighbours correlate with alternating sign
  p <- 30
  x <- matrix(rnorm(p * 40), p)
  for (i in 2:p) x[i, ] <- (-1)^i * 0.8 * x[i - 1, ] + 0.6 * x[i, ]
  crit <- c(2, 2.5, 3)
  for (alternative in c("greater", "less")) {
    bound <- fwer_bound(x, crit, alternative = alternative)
    set.seed(5)
    mc <- fwer_mc(x, crit, nsim = 20000, alternative = alternative)
    expect_true(all(mc$fwer <= bound + 4 * mc$se))
    # and the one-sided error is about half the two-sided one, not all of it
    expect_true(all(mc$fwer < fwer_mc(x, crit, nsim = 20000)$fwer))
  }
  expect_identical(fwer_bound(x, crit, alternative = "less"),
                   fwer_bound(x, crit, alternative = "greater"))
  # two rows: the bound is exact, so the simulation must find it
  x2 <- rbind(c(1, 0), c(-0.6, 0.8))
  mc <- fwer_mc(x2, crit, nsim = 40000, alternative = "greater")
  expect_true(all(abs(mc$fwer - fwer_bound(x2, crit, alternative = "greater")) < 4 * mc$se))
})

test_that("huge and infinite thresholds have bound 0, and bad alternatives are named", {
  x <- rbind(c(1, 2, 3), c(1, 0, 1), c(0, 1, 1))
  expect_identical(fwer_bound(x, c(1e300, 40)), c(0, 0))
  expect_identical(bound_from_table(line_table(c(0.5, -0.5)), c(Inf, 1e300)), c(0, 0))
  for (alternative in list("two-sided", "g", NA, 1, c("greater", "less"))) {
    expect_error(fwer_bound(x, 2, alternative = alternative),
                 "alternative must be one of \"two.sided\" (the default), \"greater\" or \"less\"",
                 fixed = TRUE, class = "quorvex_argument_error")
  }
})

test_that("a table of higher order never bounds above its first-order part", {
  set.seed(6)
  m <- 40
  r1 <- runif(m - 1, -0.95, 0.95)
  one <- line_table(r1)
  # a second, weaker neighbour two rows back, as the tree would list it
  nb2 <- c(NA, NA, seq_len(m - 2))
  r2 <- c(NA, NA, r1[-1] * 0.5)
  two <- list(order = 2L, stat = one$stat, nb = cbind(one$nb[, 1], nb2),
              r = cbind(one$r[, 1], r2, c(NA, NA, runif(m - 2, -0.5, 0.5))))
  crit <- c(1, 2.5, 4, 8)
  for (alternative in c("two.sided", "greater")) {
    expect_true(all(bound_from_table(two, crit, alternative) <=
                      bound_from_table(one, crit, alternative) * (1 + 1e-12)))
  }
  # a second neighbour that duplicates the first (or, two-sided, is its
  # negative) adds nothing: the first-order part to the bit
  dup <- two
  dup$nb[, 2] <- ifelse(is.na(nb2), NA, dup$nb[, 1])
  dup$r[, 2] <- ifelse(is.na(nb2), NA, dup$r[, 1])
  dup$r[, 3] <- ifelse(is.na(nb2), NA, 1)
  flipped <- dup
  flipped$r[, 2] <- -dup$r[, 2]
  flipped$r[, 3] <- ifelse(is.na(nb2), NA, -1)
  for (alternative in c("two.sided", "greater")) {
    expect_identical(bound_from_table(dup, crit, alternative),
                     bound_from_table(one, crit, alternative))
  }
  expect_identical(bound_from_table(flipped, crit), bound_from_table(one, crit))
  bad <- two
  bad$order <- 1L
  bad$r <- bad$r[, 1, drop = FALSE]
  expect_error(bound_from_table(bad, crit), "a neighbour table of order 1 has 1 columns of neighbours")
})

# fwer_perm() and perm_threshold(): the permutation maxima against a plain-R
# loop over the same permutations, the permutations themselves, and the
# arguments.

perm_key <- function(seed) {
  set.seed(seed)
  floor(runif(2) * 2^32)
}
perms_of <- function(key, count, N) {
  d <- .Call("quorvex_sim_draws", key, 1L, 0, as.integer(count), as.integer(N),
             PACKAGE = "quorvex")$draws
  matrix(d, N, count)
}

# The statistic as documented, one permutation at a time.
ref_perm_maxima <- function(x, y, perms, center, side) {
  N <- ncol(x)
  if (center) {
    x <- x - rowMeans(x)
    y <- y - mean(y)
  }
  scale <- sqrt(if (center) N - 1 else N) / sqrt(sum(y^2))
  apply(perms, 2, function(pi) {
    z <- scale * drop(x %*% y[pi]) / sqrt(rowSums(x^2))
    switch(side, two.sided = max(abs(z)), greater = max(z), less = max(-z))
  })
}

native_perm_maxima <- function(x, y, nperm, seed, center, side, threads = 1L,
                               plan = c(0, 0, 0, 0, 0)) {
  set.seed(seed)
  s <- match(side, c("two.sided", "greater", "less")) - 1L
  quorvex:::simulate_native(x, y, 1, nperm, center, s, threads, FALSE, TRUE, plan)$maxima
}

test_that("the maxima are those of a plain-R loop over the same permutations", {
  set.seed(21)
  x <- matrix(rpois(7 * 12, 2), 7)
  y <- rnorm(12) + 3
  perms <- perms_of(perm_key(8), 400, 12)
  for (center in c(TRUE, FALSE)) {
    for (side in c("two.sided", "greater", "less")) {
      want <- ref_perm_maxima(x, y, perms, center, side)
      expect_equal(native_perm_maxima(x, y, 400, 8, center, side), want, tolerance = 1e-13,
                   info = paste(center, side))
    }
  }
  # the user functions count those maxima
  want <- ref_perm_maxima(x, y, perms, TRUE, "two.sided")
  crit <- c(1.5, 2.5, 3.2)
  set.seed(8)
  got <- fwer_perm(x, y, crit, nperm = 400)
  expect_identical(got$fwer, vapply(crit, function(c) sum(want >= c), numeric(1)) / 400)
  expect_identical(got$nperm, rep(400L, 3))
  set.seed(8)
  th <- perm_threshold(x, y, alpha = 0.1, nperm = 400)
  expect_identical(th$crit, sort(want)[ceiling(0.9 * 400)])
  expect_lte(mean(want > th$crit), 0.1)
})

test_that("each permutation is a shuffle and all shuffles are equally likely", {
  perms <- perms_of(c(3, 4), 2000, 50)
  expect_true(all(apply(perms, 2, function(p) identical(sort(p), 1:50))))
  # the 24 orders of four items, 24,000 times
  small <- perms_of(c(5, 6), 24000, 4)
  counts <- table(apply(small, 2, paste, collapse = ""))
  expect_length(counts, 24)
  expect_gt(chisq.test(as.vector(counts))$p.value, 1e-4)
  # N = 1 and N = 2 are edge cases of the shuffle's first step
  expect_identical(as.vector(perms_of(c(1, 2), 3, 1)), c(1L, 1L, 1L))
  two <- perms_of(c(1, 2), 4000, 2)
  expect_true(abs(mean(two[1, ] == 1) - 0.5) < 4 * sqrt(0.25 / 4000))
})

test_that("the permutation maxima do not depend on threads or the cut of the work", {
  set.seed(22)
  x <- matrix(rnorm(31 * 40), 31)
  y <- rnorm(40)
  want <- native_perm_maxima(x, y, 700, 3, TRUE, "two.sided")
  for (cut in list(list(4L, c(0, 0, 0, 0, 0)), list(3L, c(100, 7, 8, 5, 0)),
                   list(2L, c(1, 0, 16, 0, 0)))) {
    expect_identical(native_perm_maxima(x, y, 700, 3, TRUE, "two.sided", cut[[1]], cut[[2]]),
                     want)
  }
})

test_that("a permutation threshold sits where the Gaussian bound puts it", {
  # statistics of a regression on independent markers are nearly Gaussian
  set.seed(23)
  x <- matrix(rnorm(30 * 400), 30)
  y <- rnorm(400)
  th <- perm_threshold(x, y, alpha = 0.05, nperm = 4000, threads = 2)
  expect_lt(abs(th$crit - critical_value(x, alpha = 0.05)$crit), 0.15)
})

test_that("wrong outcomes and options are named", {
  x <- rbind(c(1, 2, 0, 1), c(2, 1, 1, 0), c(0, 1, 3, 1))
  y <- c(1, 3, 2, 5)
  cases <- list(
    list(quote(fwer_perm(x, 1:3, 2)), "y must hold one value per column of x (4); it has 3."),
    list(quote(fwer_perm(x, c(1, NA, 2, 3), 2)), "y must contain only finite values; element 2 is NA."),
    list(quote(fwer_perm(x, "a", 2)), "y must be a numeric vector, one value per column of x"),
    list(quote(fwer_perm(x, rep(2, 4), 2)), "y must not be constant; every value is 2."),
    list(quote(fwer_perm(x, y, 2, nperm = 0)), "nperm must be a positive whole number; it is 0."),
    list(quote(fwer_perm(x, y, 2, center = NA)), "center must be TRUE or FALSE; it is NA."),
    list(quote(fwer_perm(x, y, 2, alternative = "both")),
         "alternative must be one of \"two.sided\", \"greater\" or \"less\"; it is the string \"both\"."),
    list(quote(perm_threshold(x, y, alpha = 1)), "alpha must be a single number from 1e-300 to 0.5"),
    list(quote(fwer_mc(x, 2, center = "yes")), "center must be TRUE or FALSE"),
    list(quote(fwer_mc(x, 2, alternative = c("less", "greater"))), "alternative must be one of")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "quorvex_argument_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
  }
  # a constant row is a variable of its own when nothing is centred; centred,
  # it has no variation, and is left out as the bound leaves it out
  expect_silent(fwer_perm(rbind(x, 7), y, 2, nperm = 10, center = FALSE))
  forget_reports()
  expect_message(out <- fwer_perm(rbind(x, 7), y, 2, nperm = 10),
                 "1 row has no variation and was left out.", fixed = TRUE)
  expect_identical(attr(out, "dropped"), 1)
})

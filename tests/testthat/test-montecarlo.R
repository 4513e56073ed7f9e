# fwer_mc(): the simulated family-wise error against exact answers and
# against a plain-R transcription of the simulation.

# The key a call draws from R's generator after set.seed(seed), and the
# draws of simulations first + 1, ..., first + count for it (N x count).
sim_key <- function(seed) {
  set.seed(seed)
  floor(runif(2) * 2^32)
}
sim_draws <- function(key, kind, first, count, N) {
  d <- .Call("quorvex_sim_draws", key, kind, first, as.integer(count), as.integer(N),
             PACKAGE = "quorvex")$draws
  matrix(d, N, count)
}

# Plain R, one matrix product for all simulations at once.
ref_maxima <- function(x, e, center = FALSE, side = "two.sided") {
  if (center) x <- x - rowMeans(x)
  z <- (x / sqrt(rowSums(x * x))) %*% e
  if (side == "less") z <- -z
  if (side == "two.sided") z <- abs(z)
  apply(z, 2, max)
}

native_maxima <- function(x, nsim, seed, threads = 1L, plan = c(0, 0, 0, 0, 0),
                          center = FALSE, side = 0L) {
  set.seed(seed)
  quorvex:::simulate_native(x, NULL, 1, nsim, center, side, threads, FALSE, TRUE, plan)$maxima
}

test_that("Philox gives the published answers", {
  hex <- function(w) sprintf("%04x%04x", w %/% 65536, w %% 65536)
  word <- function(h) strtoi(substr(h, 1, 4), 16L) * 65536 + strtoi(substr(h, 5, 8), 16L)
  cases <- list(
    list(c("00000000", "00000000"), rep("00000000", 4),
         c("6627e8d5", "e169c58d", "bc57ac4c", "9b00dbd8")),
    list(c("ffffffff", "ffffffff"), rep("ffffffff", 4),
         c("408f276d", "41c83b0e", "a20bc7c6", "6d5451fd")),
    list(c("a4093822", "299f31d0"), c("243f6a88", "85a308d3", "13198a2e", "03707344"),
         c("d16cfe09", "94fdcceb", "5001e420", "24126ea1"))
  )
  for (case in cases) {
    for (portable in c(FALSE, TRUE)) {
      got <- .Call("quorvex_philox", word(case[[1]]), word(case[[2]]), portable,
                   PACKAGE = "quorvex")
      expect_identical(hex(got$words[1:4]), case[[3]])
    }
  }
  # four blocks at once are the four blocks one by one, across the wrap of
  # the counting word too
  for (first in c(0, 2^32 - 2)) {
    ctr <- c(first, 7, 2^31, 12345)
    wide <- .Call("quorvex_philox", c(3, 4), ctr, FALSE, PACKAGE = "quorvex")$words
    one <- .Call("quorvex_philox", c(3, 4), ctr, TRUE, PACKAGE = "quorvex")$words
    expect_identical(wide, one)
    ctr[1] <- (first + 1) %% 2^32
    expect_identical(.Call("quorvex_philox", c(3, 4), ctr, TRUE, PACKAGE = "quorvex")$words[1:4],
                     one[5:8])
  }
})

test_that("simulation j uses the j-th draws of the key set.seed gives", {
  set.seed(11)
  x <- matrix(rnorm(7 * 13), 7)
  for (side in c("two.sided", "greater", "less")) {
    for (center in c(FALSE, TRUE)) {
      got <- native_maxima(x, 300, 5, center = center, side = match(side, c("two.sided", "greater", "less")) - 1L)
      e <- sim_draws(sim_key(5), 0L, 0, 300, ncol(x))
      expect_equal(got, ref_maxima(x, e, center, side), tolerance = 1e-13)
    }
  }
  # the result follows from the maxima, and a call takes two uniforms of R's
  crit <- c(0.5, 1.5, 2.5)
  set.seed(5)
  mc <- fwer_mc(x, crit, nsim = 300, center = FALSE)
  after <- runif(1)
  top <- ref_maxima(x, e)
  expect_identical(mc$fwer, vapply(crit, function(c) sum(top >= c), numeric(1)) / 300)
  set.seed(5)
  expect_identical(after, runif(3)[3])
  # a longer run repeats the shorter one first
  expect_identical(native_maxima(x, 1000, 5)[1:300], native_maxima(x, 300, 5))
})

test_that("the maxima are the same bits for every thread count and cut of the work", {
  set.seed(2)
  x <- matrix(rnorm(53 * 70), 53)
  want <- native_maxima(x, 1100, 9)
  # plan: simulations per round, rows per block, simulations per task,
  # observations per pass
  cuts <- list(
    list(1L, c(0, 0, 0, 0, 0)),
    list(3L, c(0, 0, 0, 0, 0)),
    list(4L, c(100, 0, 0, 0, 0)),
    list(2L, c(0, 7, 0, 0, 0)),
    list(3L, c(333, 12, 8, 0, 0)),
    list(2L, c(0, 0, 24, 9, 0)),
    list(5L, c(257, 6, 16, 64, 0)),
    list(1L, c(1, 53, 8, 1, 0))
  )
  for (cut in cuts) {
    expect_identical(native_maxima(x, 1100, 9, cut[[1]], cut[[2]]), want,
                     info = paste(cut[[1]], paste(cut[[2]], collapse = " ")))
  }
  # past a thousand observations the default runs tasks in slices of them
  wide <- matrix(rnorm(13 * 1100), 13)
  sliced <- native_maxima(wide, 150, 9, 2L)
  expect_identical(native_maxima(wide, 150, 9, 1L, c(0, 5, 8, 1100, 0)), sliced)
  expect_identical(native_maxima(wide, 150, 9, 3L, c(40, 0, 16, 7, 0)), sliced)
  # the portable product rounds separately, so it agrees only to rounding
  expect_equal(native_maxima(x, 1100, 9, plan = c(0, 0, 0, 0, 1)), want, tolerance = 1e-13)
  set.seed(4)
  a <- fwer_mc(x, c(2, 3), nsim = 3000, center = TRUE, alternative = "greater", threads = 1)
  set.seed(4)
  expect_identical(fwer_mc(x, c(2, 3), nsim = 3000, center = TRUE, alternative = "greater",
                           threads = 4), a)
})

test_that("rows of any finite size give the same result", {
  # at 1e153 the sum of a row's 400 squares overflows, its mean does not
  set.seed(3)
  x <- matrix(rnorm(3 * 400), 3)
  set.seed(7)
  want <- fwer_mc(x, c(1, 2, 3), nsim = 2000)
  expect_gt(want$fwer[3], 0)
  for (scale in c(1e153, 1e-150)) {
    set.seed(7)
    expect_identical(fwer_mc(x * scale, c(1, 2, 3), nsim = 2000), want, info = format(scale))
  }
  # one row huge, one tiny, one as it was
  set.seed(7)
  expect_identical(fwer_mc(x * c(1e153, 1e-150, 1), c(1, 2, 3), nsim = 2000), want)
})

test_that("the estimate and its error agree with exact answers", {
  c <- c(1, 2, 2.5)
  one <- 2 * pnorm(-c)
  cases <- list(
    # independent statistics: orthogonal rows
    list(diag(c(1, 2, 3, 4)), 1 - (1 - one)^4),
    # one statistic repeated, with sign and scale changes
    list(rbind(c(1, 2, 3), c(-2, -4, -6), c(0.5, 1, 1.5)), one),
    # two blocks of identical rows, orthogonal to each other
    list(rbind(c(1, 1, 0, 0), c(2, 2, 0, 0), c(0, 0, 1, -1)), 1 - (1 - one)^2)
  )
  set.seed(20261222)
  for (case in cases) {
    mc <- fwer_mc(case[[1]], c, nsim = 20000, center = FALSE)
    expect_identical(mc$crit, c)
    expect_identical(mc$nsim, rep(20000L, 3))
    expect_equal(mc$se, sqrt(mc$fwer * (1 - mc$fwer) / 20000))
    expect_true(all(abs(mc$fwer - case[[2]]) <= 4 * sqrt(case[[2]] * (1 - case[[2]]) / 20000)))
  }
})

test_that("independent statistics reach the exact error on either side, centred or not", {
  # rows orthonormal and orthogonal to the constant vector: independent
  # statistics whether or not the rows are centred; the offsets added to
  # each row matter only when they are not
  set.seed(12)
  p <- 40
  q <- qr.Q(qr(cbind(1, matrix(rnorm(60 * p), 60))))[, -1]
  x <- t(q)
  c <- c(2.5, 3, 3.5)
  nsim <- 20000
  cases <- list(
    list(x, FALSE, "two.sided", 1 - (1 - 2 * pnorm(-c))^p),
    list(x + 5 * (1:p), TRUE, "two.sided", 1 - (1 - 2 * pnorm(-c))^p),
    list(x, FALSE, "greater", 1 - (1 - pnorm(-c))^p),
    list(x - 3, TRUE, "less", 1 - (1 - pnorm(-c))^p)
  )
  set.seed(20261222)
  for (case in cases) {
    mc <- fwer_mc(case[[1]], c, nsim = nsim, center = case[[2]], alternative = case[[3]],
                  threads = 2)
    exact <- case[[4]]
    expect_true(all(abs(mc$fwer - exact) <= 4 * sqrt(exact * (1 - exact) / nsim)),
                info = paste(case[[2]], case[[3]], paste(mc$fwer, collapse = " ")))
  }
  # uncentred, the offsets make the statistics nearly one
  set.seed(1)
  mc <- fwer_mc(x + 5 * (1:p), c, nsim = 5000, center = FALSE)
  expect_true(all(mc$fwer < 2 * 2 * pnorm(-c)))
})

test_that("n and the scale of the rows do not change the result", {
  set.seed(3)
  x <- matrix(rnorm(4 * 6), 4)
  set.seed(9)
  a <- fwer_mc(x, c(1, 2), nsim = 500)
  set.seed(9)
  b <- fwer_mc(x * c(1, 10, 0.1, 3), c(1, 2), nsim = 500, n = 17)
  expect_equal(a$fwer, b$fwer)
})

test_that("the simulated error at the chain threshold stays within alpha and its noise", {
  # genotype-like rows: blocks of neighbours that share most of their signal
  set.seed(8)
  p <- 150
  N <- 120
  x <- matrix(rnorm(p * N), p)
  for (i in 2:p) x[i, ] <- 0.85 * x[i - 1, ] + sqrt(1 - 0.85^2) * x[i, ]
  for (alpha in c(0.05, 0.2)) {
    th <- critical_value(x, alpha = alpha)
    mc <- fwer_mc(x, c(th$single, th$crit, th$bonferroni), nsim = 5000)
    expect_lte(mc$fwer[2], alpha + 4 * mc$se[2])
    # the bound is not loose either: the single-test threshold errs far more
    expect_gt(mc$fwer[1], alpha + 4 * mc$se[1])
    expect_true(all(mc$fwer <= fwer_bound(x, mc$crit) + 4 * mc$se))
  }
})

test_that("a long simulation stops at an interrupt and the session goes on", {
  skip_unless_heavy()
  lines <- interrupt_child(c(
    "library(quorvex)",
    "set.seed(1)",
    "x <- matrix(rnorm(2000 * 500), 2000)",
    "cat('ready\\n')",
    "t0 <- Sys.time()",
    "r <- tryCatch(fwer_mc(x, 4, nsim = 1e8, threads = 2), error = function(e) e,",
    "              interrupt = function(e) e)",
    "cat(class(r)[1], '\\n')",
    "cat('seconds', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "cat('after', nrow(fwer_mc(x[1:5, ], c(1, 2), nsim = 10)), '\\n')"
  ), delay = 1, ready = "ready")
  expect_true(any(grepl("^(quorvex::interrupted|interrupt)", lines)), info = paste(lines, collapse = "\n"))
  secs <- as.numeric(sub("seconds ", "", grep("^seconds", lines, value = TRUE)))
  expect_lt(secs, 4)  # the whole call would take over an hour
  expect_true(any(grepl("^after 2", lines)))
})

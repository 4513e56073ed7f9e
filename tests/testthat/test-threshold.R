# critical_value(): the solver, the comparison thresholds, and the object.

solve_threshold <- quorvex:::solve_log_threshold

test_that("the solver stops within its tolerance in few evaluations, inside its bracket", {
  log_bonf <- quorvex:::log_bonferroni
  # a bound whose log ratio to Bonferroni's is a + b (c - 3) + q (c - 3)^2
  bound <- function(tests, a, b = 0, q = 0) {
    function(c) list(log_bound = log_bonf(c, tests, 2) + a + b * (c - 3) + q * (c - 3)^2)
  }
  cases <- data.frame(
    alpha = c(0.05, 0.05, 0.05, 1e-8, 1e-300, 0.05, 0.05),
    tests = c(100, 100, 100, 1e6, 2e9, 100, 1),
    a = c(log(0.3), log(0.3), log(0.3), log(0.01), log(0.2), log(1e-6), log(1.5)),
    b = c(0, -0.2, -0.2, 0.1, -0.3, 0, 0),
    q = c(0, 0, 0.05, -0.02, 0.01, 0, 0),
    # the slope and curvature a guide hands on, near the ratio's own at the
    # root (the solver starts from 0 without one)
    slope = c(0, 0, -0.18, -0.07, -0.29, 0, 0),
    curvature = c(0, 0, 0.09, -0.035, 0.02, 0, 0),
    # without a start the first evaluation is at Bonferroni's threshold; a
    # ratio constant in c is the model itself, and the root comes next
    evaluations = c(2, 3, 4, 4, 3, 2, 1),
    # the bound never falls to alpha above the single-test threshold, or is
    # above it at Bonferroni's: that end is the answer
    clamped = c(NA, NA, NA, NA, NA, "lower", "upper")
  )
  for (i in seq_len(nrow(cases))) {
    k <- cases[i, ]
    f <- bound(k$tests, k$a, k$b, k$q)
    single <- quorvex:::single_threshold(k$alpha)
    bonf <- quorvex:::bonferroni_threshold(k$alpha, k$tests)
    got <- solve_threshold(f, log(k$alpha), k$tests, 2, single, bonf, slope = k$slope,
                           curvature = k$curvature)
    label <- paste("case", i)
    expect_lte(got$evaluations, k$evaluations, label = label)
    expect_identical(got$value, f(got$crit), label = label)
    if (is.na(k$clamped)) {
      expect_lte(abs(got$value$log_bound - log(k$alpha)), quorvex:::log_tolerance, label = label)
      root <- uniroot(function(c) f(c)$log_bound - log(k$alpha), c(single, bonf),
                      tol = 1e-14)$root
      expect_lt(abs(got$crit - root), 1e-9 / root, label = label)
    } else {
      expect_identical(got$crit, if (k$clamped == "lower") single else bonf, label = label)
    }
  }
  expect_error(solve_threshold(function(c) list(log_bound = NaN), log(0.05), 10, 2, 1.96, 3),
               "not a number")
})

test_that("an estimate of the bound takes the solver's first step, never its answer", {
  log_bonf <- quorvex:::log_bonferroni
  # the bound's log ratio to Bonferroni's is log(0.3) - 0.2 (c - 3) + 0.05 (c - 3)^2;
  # the estimate's is off by `off`, the guide's ratio by a tenth (the start
  # and the slope and curvature it hands on are a guide's, near the root)
  f <- function(c) list(log_bound = log_bonf(c, 1e6, 2) + log(0.3) - 0.2 * (c - 3) +
                          0.05 * (c - 3)^2)
  single <- quorvex:::single_threshold(0.05)
  bonf <- quorvex:::bonferroni_threshold(0.05, 1e6)
  root <- uniroot(function(c) f(c)$log_bound - log(0.05), c(single, bonf), tol = 1e-14)$root
  cases <- data.frame(
    off = c(1e-7, -1e-7, 1e-2, -1.5, 3, 1e-12),
    # from the guide's root, or from the root itself
    from = c(0.01, 0.01, 0.01, 0.01, 0.01, 0),
    # close estimates leave one evaluation to reach the tolerance and one
    # there; far ones cost more, on either side of alpha, but the answer
    # stays the bound's, even where the estimate already meets alpha
    evaluations = c(2, 2, 4, 4, 4, 1)
  )
  for (i in seq_len(nrow(cases))) {
    k <- cases[i, ]
    seen <- numeric(0)
    estimate <- function(c) list(log_bound = f(c)$log_bound + k$off)
    bound <- function(c) {
      seen <<- c(seen, c)
      f(c)
    }
    got <- solve_threshold(bound, log(0.05), 1e6, 2, single, bonf, start = root + k$from,
                           slope = 1.1 * (-0.2 + 0.1 * (root - 3)), curvature = 0.11,
                           guide_d = 1.1 * (log(0.3) - 0.2 * (root - 3) + 0.05 * (root - 3)^2),
                           estimate = estimate)
    label <- paste("off", k$off)
    expect_identical(got$evaluations, length(seen), label = label)
    expect_lte(got$evaluations, k$evaluations, label = label)
    expect_identical(got$value, f(got$crit), label = label)
    expect_identical(got$crit, seen[length(seen)], label = label)
    expect_lte(abs(got$value$log_bound - log(0.05)), quorvex:::log_tolerance, label = label)
    expect_lt(abs(got$crit - root), 1e-9 / root, label = label)
  }
})

test_that("critical_value evaluates the order-2 bound two or three times after a rough step, once at the threshold", {
  x <- line_rows(300, 50, 0.97, 4)
  chromosome <- rep(c("1", "2", "3"), each = 100)
  seen <- new.env()
  count <- bquote(assign("calls", c(get("calls", envir = .(seen)),
                                    list(list(order = table$order, crit = crit,
                                              rough = rough))),
                         envir = .(seen)))
  suppressMessages(trace(quorvex:::table_sums, count, print = FALSE,
                         where = asNamespace("quorvex")))
  on.exit(suppressMessages(untrace(quorvex:::table_sums, where = asNamespace("quorvex"))))
  for (alt in c("two.sided", "greater")) {
    seen$calls <- list()
    th <- critical_value(x, alpha = 0.05, order = 2L, chromosome = chromosome,
                         alternative = alt, center = FALSE)
    orders <- vapply(seen$calls, `[[`, 1L, "order")
    rough <- vapply(seen$calls, `[[`, TRUE, "rough")
    # one step on the rough terms, then two evaluations of the bound on a
    # genome's tables (10^5 and 10^6 markers: 2.9e-6 and 5.7e-6 from alpha
    # after the step, 6e-12 and 1e-11 after the next); here three one-sided,
    # the curve differing more from its guide's
    expect_identical(sum(rough), 1L)
    expect_true(rough[orders == 2L][1])
    expect_lte(sum(orders == 2L & !rough), if (alt == "two.sided") 2L else 3L)
    # the order-1 guide of the same table: cheap, and only a few
    expect_lte(sum(orders == 1L), 5L)
    last <- seen$calls[[length(seen$calls)]]
    expect_identical(last$order, 2L)
    expect_identical(last$crit, th$crit)
    expect_lte(abs(log(th$bound / 0.05)), quorvex:::log_tolerance)
    # the chromosomes' bounds come from the same evaluation and add up to it
    expect_equal(Reduce(`+`, th$chromosomes$bound), th$bound, tolerance = 1e-15)
    for (chr in c("1", "2", "3")) {
      one <- fwer_bound(x[chromosome == chr, ], th$crit, order = 2L, alternative = alt, center = FALSE)
      expect_equal(th$chromosomes$bound[th$chromosomes$chromosome == chr], one,
                   tolerance = 1e-14)
    }
  }
})

test_that("m_eff is the Bonferroni-equivalent count, and the corrections are ordered", {
  for (alpha in c(1e-300, 1e-30, 1e-8, 0.001, 0.05, 0.2, 0.5)) {
    for (m in c(1, 2, 37, 5000, 1e9)) {
      for (sides in 1:2) {
        sidak <- quorvex:::sidak_threshold(alpha, m, sides)
        bonferroni <- quorvex:::bonferroni_threshold(alpha, m, sides)
        # at Bonferroni's threshold, m tests exactly; never more than m, not
        # even at Sidak's lower threshold (the Sidak inverse gave more)
        expect_equal(quorvex:::effective_tests(bonferroni, alpha, sides, m), m, tolerance = 1e-9)
        expect_lte(quorvex:::effective_tests(sidak, alpha, sides, m), m)
        expect_equal(log(sides * m) + pnorm(bonferroni, lower.tail = FALSE, log.p = TRUE),
                     log(alpha), tolerance = 1e-13)
        expect_lte(sidak, bonferroni)
      }
    }
  }
  # the Sidak level itself, where 1 - (1 - alpha)^(1 / m) can be formed
  expect_equal(quorvex:::sidak_threshold(0.2, 37), qnorm((1 + (1 - 0.2)^(1 / 37)) / 2),
               tolerance = 1e-12)
})

test_that("critical_value solves the bound between the single-test and Bonferroni thresholds", {
  cases <- list(
    # x, alpha
    list(line_rows(60, 40, 0.9, 1), 0.05),
    list(line_rows(60, 40, 0.2, 2), 0.01),
    list(line_rows(2, 5, 0.5, 3), 0.2),
    list(line_rows(300, 50, 0.97, 4), 0.05)
  )
  for (case in cases) for (method in c("tree", "chain")) {
    x <- case[[1]]
    alpha <- case[[2]]
    th <- critical_value(x, alpha = alpha, method = method, center = FALSE)
    expect_s3_class(th, "quorvex_threshold")
    expect_identical(th$method, method)
    expect_identical(th$alpha, alpha)
    expect_identical(th$tests, nrow(x))
    links <- if (method == "tree") tree_links(x, center = FALSE) else chain_links(x)
    expect_identical(th$links, links)
    expect_identical(bits(th$bound), bits(fwer_bound(x, th$crit, method = method, center = FALSE)))
    expect_lt(abs(th$bound / alpha - 1), 1e-9)
    # the bound crosses alpha within the solver's tolerance of crit
    step <- quorvex:::log_tolerance / th$crit
    expect_gt(fwer_bound(x, th$crit - step, method = method, center = FALSE), alpha)
    expect_lt(fwer_bound(x, th$crit + step, method = method, center = FALSE), alpha)
    expect_gt(th$crit, th$single)
    expect_lt(th$crit, th$bonferroni)
    expect_equal(th$single, qnorm(1 - alpha / 2), tolerance = 1e-14)
    expect_equal(th$bonferroni, qnorm(1 - alpha / (2 * nrow(x))), tolerance = 1e-12)
    expect_equal(th$sidak, qnorm((1 + (1 - alpha)^(1 / nrow(x))) / 2), tolerance = 1e-8)
    expect_gt(th$m_eff, 1)
    expect_lte(th$m_eff, nrow(x))
    expect_equal(th$m_eff, min(nrow(x), alpha / th$p_threshold), tolerance = 1e-12)
  }
  # stronger correlation, fewer effective tests
  weak <- critical_value(cases[[2]][[1]], alpha = 0.05, center = FALSE)
  strong <- critical_value(cases[[1]][[1]], alpha = 0.05, center = FALSE)
  expect_lt(strong$m_eff, weak$m_eff)
})

test_that("rows that are one statistic give the single-test threshold", {
  x <- rbind(c(1, 2, 3), c(2, 4, 6), c(-1, -2, -3), c(3, 6, 9))
  for (alpha in c(0.05, 1e-12, 1e-300)) {
    th <- critical_value(x, alpha = alpha)
    # the solver stops once the bound is within its tolerance of alpha, here
    # a few rounding steps above the single-test threshold, never below it
    expect_gte(th$crit, th$single)
    expect_lt(th$crit - th$single, quorvex:::log_tolerance / th$crit)
    expect_lt(abs(log(th$bound / alpha)), quorvex:::log_tolerance)
    # one-sided, a link of correlation -1 adds a full tail and one of +1 none
    th <- critical_value(x, alpha = alpha, alternative = "greater")
    tails <- 1 + sum(th$table$r[, 1] < 0, na.rm = TRUE)
    expect_equal(th$bound, tails * pnorm(th$crit, lower.tail = FALSE), tolerance = 1e-12)
    expect_equal(th$bound, alpha, tolerance = 1e-9)
  }
})

test_that("print gives the per-test p-value and its -log10 beside each threshold", {
  th <- critical_value(line_rows(60, 40, 0.9, 1), alpha = 0.05)
  out <- capture.output(print(th))
  row <- function(label) out[startsWith(out, label)]
  # threshold, per-test p, -log10 p, tests
  cell <- function(crit, tests) {
    p <- 2 * pnorm(-crit)
    sprintf("%.4f +%s +%.2f +%s$", crit, formatC(p, digits = 3, format = "g"), -log10(p), tests)
  }
  expect_match(row("tree bound"), cell(th$crit, sprintf("%.1f", th$m_eff)))
  expect_match(row("Bonferroni"), cell(th$bonferroni, 60))
  expect_match(row("single test"), cell(th$single, 1))
  # one-sided at the smallest alpha: the levels print below the doubles' range
  one <- capture.output(print(critical_value(line_rows(60, 40, 0.9, 1), 1e-300, alternative = "less")))
  expect_match(one[1], "at alpha = 1e-300, one-sided tests (less)", fixed = TRUE)
  expect_match(one[startsWith(one, "single test")], "1e-300 +300.00 +1$")
})

# What print shows is a snapshot in test-messages.R.
test_that("plot draws the bound", {
  for (method in c("tree", "chain")) {
    th <- critical_value(line_rows(60, 40, 0.9, 1), alpha = 0.05, method = method)
    path <- tempfile(fileext = ".png")
    grDevices::png(path)
    expect_identical(plot(th, npoints = 50), th)
    grDevices::dev.off()
    expect_gt(file.size(path), 1000)
    expect_error(plot(th, npoints = 0), "npoints must be a positive whole number")
  }
})

test_that("every alpha from 0.5 to 1e-300 gives a threshold between single test and Bonferroni", {
  set.seed(7)
  rows <- list(correlated = line_rows(80, 40, 0.95, 5),
               independent = matrix(rnorm(300 * 400), 300))
  for (name in names(rows)) {
    x <- rows[[name]]
    for (alternative in c("two.sided", "greater")) {
      sides <- if (alternative == "two.sided") 2 else 1
      for (alpha in c(0.5, 0.05, 5e-8, 1e-12, 1e-20, 1e-50, 1e-100, 1e-200, 1e-300)) {
        th <- critical_value(x, alpha = alpha, alternative = alternative)
        info <- paste(name, alternative, alpha)
        expect_gte(th$crit, th$single)
        expect_lte(th$crit, th$bonferroni)
        if (th$crit < th$bonferroni) {
          expect_lt(abs(th$bound / alpha - 1), 1e-9, label = info)
        } else {
          expect_lte(th$bound, alpha * (1 + 1e-9), label = info)
        }
        expect_equal(th$p_threshold, sides * pnorm(th$crit, lower.tail = FALSE), tolerance = 1e-15)
        # m_eff from the log forms: at least one test, never more than the tests
        expect_gte(th$m_eff, 1 - 1e-9)
        expect_lte(th$m_eff, th$tests)
      }
    }
  }
  # independent rows: nearly Bonferroni, never above it (the routines put it
  # above at small alpha)
  th <- critical_value(rows$independent, alpha = 1e-12)
  expect_lt(th$bonferroni - th$crit, 1e-2)
})

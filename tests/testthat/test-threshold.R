# critical_value(): the solver, the comparison thresholds, and the object.

solve_threshold <- quorvex:::solve_threshold

test_that("the solver finds the root of a falling bound to 1e-10", {
  alpha <- 0.05
  cases <- list(
    # bound, lower, upper, exact root
    list(function(c) 2 * 100 * pnorm(-c), qnorm(1 - alpha / 2), qnorm(1 - alpha / 200),
         qnorm(1 - alpha / 200)),
    list(function(c) 2 * 7.5 * pnorm(-c), qnorm(1 - alpha / 2), qnorm(1 - alpha / 200),
         qnorm(1 - alpha / 15)),
    list(function(c) 2 * pnorm(-c), qnorm(1 - alpha / 2), qnorm(1 - alpha / 200),
         qnorm(1 - alpha / 2)),
    # roots just outside the bracket, as a bound with approximate tails can
    # put them: the bracket widens
    list(function(c) 2 * pnorm(-c) * (1 - 1e-6), qnorm(1 - alpha / 2), 3,
         qnorm(1 - alpha / 2 / (1 - 1e-6))),
    list(function(c) 2 * 10 * pnorm(-c) * (1 + 1e-6), 2, qnorm(1 - alpha / 20),
         qnorm(1 - alpha / 20 / (1 + 1e-6)))
  )
  for (case in cases) {
    root <- solve_threshold(case[[1]], alpha, case[[2]], case[[3]])
    expect_lt(abs(root - case[[4]]), 1e-10)
  }
})

test_that("a bound that never reaches alpha is reported, not returned", {
  expect_error(solve_threshold(function(c) rep(1, length(c)), 0.05, 1, 2),
               "the bound does not fall through alpha = 0.05")
})

test_that("m_eff inverts the Sidak threshold, and the corrections are ordered", {
  for (alpha in c(0.001, 0.05, 0.2)) {
    for (m in c(1, 2, 37, 5000)) {
      sidak <- quorvex:::sidak_threshold(alpha, m)
      bonferroni <- quorvex:::bonferroni_threshold(alpha, m)
      expect_equal(quorvex:::effective_tests(sidak, alpha), m, tolerance = 1e-9)
      expect_equal(2 * m * pnorm(-bonferroni), alpha, tolerance = 1e-12)
      expect_lte(sidak, bonferroni)
    }
  }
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
    th <- critical_value(x, alpha = alpha, method = method)
    expect_s3_class(th, "quorvex_threshold")
    expect_identical(th$method, method)
    expect_identical(th$alpha, alpha)
    expect_identical(th$tests, nrow(x))
    links <- if (method == "tree") tree_links(x) else chain_links(x)
    expect_identical(th$links, links)
    expect_identical(bits(th$bound), bits(fwer_bound(x, th$crit, method = method)))
    expect_lt(abs(th$bound - alpha), 1e-8)
    # the bound crosses alpha within 1e-10 of crit
    expect_gt(fwer_bound(x, th$crit - 1e-10, method = method), alpha)
    expect_lt(fwer_bound(x, th$crit + 1e-10, method = method), alpha)
    expect_gt(th$crit, th$single)
    expect_lt(th$crit, th$bonferroni)
    expect_equal(th$single, qnorm(1 - alpha / 2), tolerance = 1e-14)
    expect_equal(th$bonferroni, qnorm(1 - alpha / (2 * nrow(x))), tolerance = 1e-12)
    expect_equal(th$sidak, qnorm((1 + (1 - alpha)^(1 / nrow(x))) / 2), tolerance = 1e-8)
    expect_gt(th$m_eff, 1)
    expect_lt(th$m_eff, nrow(x))
    expect_equal(1 - (1 - 2 * pnorm(-th$crit))^th$m_eff, alpha, tolerance = 1e-10)
  }
  # stronger correlation, fewer effective tests
  weak <- critical_value(cases[[2]][[1]], alpha = 0.05)
  strong <- critical_value(cases[[1]][[1]], alpha = 0.05)
  expect_lt(strong$m_eff, weak$m_eff)
})

test_that("rows that are one statistic give the single-test threshold", {
  x <- rbind(c(1, 2, 3), c(2, 4, 6), c(-1, -2, -3), c(3, 6, 9))
  th <- critical_value(x, alpha = 0.05, order = 1L)
  # the first order's normal tails are within 7.5e-8 of the exact ones
  expect_lt(abs(th$crit - qnorm(0.975)), 1e-5)
  expect_lt(abs(2 * (1 - pnorm5(th$crit)) - 0.05), 1e-9)
  # the higher orders' are exact
  for (order in 2:3) {
    expect_lt(abs(critical_value(x, alpha = 0.05, order = order)$crit - qnorm(0.975)), 1e-9)
  }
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

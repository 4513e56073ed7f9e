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

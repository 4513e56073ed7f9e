# A threshold as data: as.data.frame() and summary() of critical_value()'s
# result, which must agree with the fields they are read from.

test_that("as.data.frame has one row per method, its levels from the thresholds", {
  cases <- list(
    # x, alpha, method, its label
    list(line_rows(60, 40, 0.9, 1), 0.05, "tree", "tree bound, order 2"),
    list(line_rows(30, 20, 0.3, 2), 1e-8, "tree", "tree bound, order 2"),
    list(line_rows(30, 20, 0.6, 3), 0.01, "chain", "chain bound")
  )
  for (case in cases) {
    th <- critical_value(case[[1]], alpha = case[[2]], method = case[[3]])
    df <- as.data.frame(th)
    expect_identical(names(df), c("method", "threshold", "p_threshold", "log10_p", "tests"))
    expect_identical(df$method, c(case[[4]], "Bonferroni", "Sidak", "single test"))
    expect_identical(df$threshold, c(th$crit, th$bonferroni, th$sidak, th$single))
    expect_equal(df$p_threshold, 2 * pnorm(-df$threshold), tolerance = 1e-12)
    expect_equal(df$log10_p, -log10(df$p_threshold), tolerance = 1e-12)
    expect_identical(df$tests, c(th$m_eff, th$tests, th$tests, 1))
    # Bonferroni's level is alpha over the tests, the single test's alpha
    expect_equal(df$p_threshold[c(2, 4)], case[[2]] / c(th$tests, 1), tolerance = 1e-9)
  }
  # one-sided levels, and -log10 p where the level itself is below the doubles
  x <- line_rows(30, 20, 0.6, 3)
  greater <- as.data.frame(critical_value(x, alternative = "greater"))
  expect_equal(greater$p_threshold, pnorm(-greater$threshold), tolerance = 1e-12)
  tiny <- as.data.frame(critical_value(x, alpha = 1e-300))
  expect_equal(tiny$log10_p[c(2, 4)], c(300 + log10(30), 300), tolerance = 1e-12)
  expect_true(all(is.finite(tiny$log10_p)))
  # results of several analyses bind into one table
  both <- do.call(rbind, lapply(cases, function(case) as.data.frame(critical_value(case[[1]]))))
  expect_identical(nrow(both), 12L)
})

test_that("format gives the printed lines, digits and all", {
  th <- critical_value(line_rows(60, 40, 0.9, 1), chromosome = rep(1:2, each = 30))
  for (digits in c(2, 4, 7)) {
    lines <- format(th, digits = digits)
    expect_type(lines, "character")
    expect_identical(capture.output(print(th, digits = digits)), lines)
  }
  expect_true(any(grepl("Per chromosome", format(th))))
  expect_error(format(th, digits = "a"), "digits", class = "quorvex_argument_error")
})

test_that("summary holds the table and the strength of the links", {
  x <- line_rows(60, 40, 0.9, 1)
  th <- critical_value(x)
  s <- summary(th)
  expect_s3_class(s, "summary.quorvex_threshold")
  expect_identical(s$thresholds, as.data.frame(th))
  expect_identical(s$links, nrow(th$links))
  expect_identical(s$link_cor[c(1, 5)], range(th$links$cor))
  out <- capture.output(res <- print(s))
  expect_identical(res, s)
  expect_snapshot(print(s))
})

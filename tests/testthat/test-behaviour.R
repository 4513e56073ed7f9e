# What used to differ from function to function, each case the fault it
# shows: a silent wrong answer or a trap.

walk_rows <- function(p, N, seed) {
  set.seed(seed)
  apply(matrix(rnorm(N * p), N), 1, cumsum)
}

test_that("a chromosome label that is empty or NA is refused, naming its row", {
  x <- walk_rows(40, 100, 1)
  for (labels in list(rep(c("", "b"), each = 20), rep(c(NA, "b"), each = 20))) {
    expect_error(critical_value(x, chromosome = labels),
                 "element 1 (for row 1 of x) is", fixed = TRUE,
                 class = "quorvex_argument_error")
  }
})

test_that("the bound of a threshold object is for the tests asked for", {
  x <- walk_rows(30, 100, 2)
  th <- critical_value(x)
  two <- fwer_bound(th, 3)
  one <- fwer_bound(th, 3, alternative = "greater")
  expect_identical(one, quorvex:::bound_from_table(th$table, 3, "greater"))
  expect_lt(one, two)
  # a one-sided threshold gives its own bound unless told otherwise
  th1 <- critical_value(x, alternative = "greater")
  expect_identical(fwer_bound(th1, 3), fwer_bound(x, 3, alternative = "greater"))
})

test_that("perm_threshold says when nperm cannot resolve alpha", {
  x <- walk_rows(10, 30, 3)
  y <- rnorm(30)
  expect_warning(perm_threshold(x, y, alpha = 1e-8, nperm = 100),
                 "nperm = 100 permutations cannot resolve alpha = 1e-08", fixed = TRUE)
  expect_no_warning(perm_threshold(x, y, alpha = 0.05, nperm = 100))
})

test_that("a window larger than the chromosome costs the chromosome, not the window", {
  x <- walk_rows(40, 60, 4)
  # without the cap the kernel would ask for 2e9 x 40 doubles
  expect_identical(critical_value(x, window = 2e9)$crit, critical_value(x, window = NULL)$crit)
  expect_identical(tree_links(x, window = 2e9), tree_links(x, window = 39))
})

test_that("m_eff never exceeds the number of tests, and is alpha / p per test", {
  set.seed(5)
  x <- matrix(rnorm(300 * 50), 300)
  for (alpha in c(0.05, 0.5)) {
    th <- critical_value(x, alpha = alpha)
    expect_lte(th$m_eff, 300)
    expect_equal(th$m_eff, min(300, alpha / th$p_threshold), tolerance = 1e-12)
  }
})

test_that("a threshold over thousands of contigs prints a summary, not every contig", {
  set.seed(6)
  x <- matrix(rnorm(4000 * 8), 4000)
  th <- critical_value(x, chromosome = rep(seq_len(2000), each = 2), order = 1)
  out <- capture.output(print(th))
  expect_lt(length(out), 60)
  expect_true(any(grepl("1,970 more chromosomes", out, fixed = TRUE)))
  expect_identical(nrow(th$chromosomes), 2000L)
})

test_that("the plot costs a few evaluations of a higher-order bound", {
  th <- critical_value(walk_rows(40, 100, 7), order = 2)
  grid <- seq(th$single, th$bonferroni + 0.6, length.out = 200)
  curve <- quorvex:::bound_curve(th, grid, 3L, 1L)
  exact <- fwer_bound(th, grid)
  drawn <- exact < 1
  expect_lt(max(abs(curve[drawn] / exact[drawn] - 1)), 2e-3)
  # the order-2 terms are summed at 3 thresholds for the whole plot
  seen <- new.env()
  seen$order2 <- 0
  trace("table_sums", where = asNamespace("quorvex"), print = FALSE,
        tracer = bquote(if (identical(as.integer(table$order), 2L)) {
          assign("order2", get("order2", envir = .(seen)) + length(crit), envir = .(seen))
        }))
  on.exit(untrace("table_sums", where = asNamespace("quorvex")))
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  plot(th)
  grDevices::dev.off()
  expect_identical(seen$order2, 3)
})

test_that("every function takes missing values and constant rows as the tree does", {
  x <- walk_rows(20, 40, 8)
  x[3, c(2, 9)] <- NA
  x[7, ] <- 4
  imputed <- x
  imputed[3, c(2, 9)] <- mean(x[3, ], na.rm = TRUE)
  imputed <- imputed[-7, ]
  calls <- list(
    chain = function(x) critical_value(x, method = "chain", center = TRUE)$crit,
    adjusted = function(x) {
      z <- seq_len(20) / 5
      adjusted_p(x, if (nrow(x) == 20) z else z[-7], method = "chain", center = TRUE)
    },
    mc = function(x) {
      set.seed(9)
      fwer_mc(x, c(2.5, 3), nsim = 400, center = TRUE)$fwer
    },
    perm = function(x) {
      set.seed(10)
      perm_threshold(x, rnorm(40), alpha = 0.1, nperm = 400)$crit
    }
  )
  for (name in names(calls)) {
    forget_reports()
    expect_message(got <- calls[[name]](x), "1 row has no variation and was left out.",
                   fixed = TRUE)
    want <- calls[[name]](imputed)
    # the row left out still gets the bound at its statistic
    if (name == "adjusted") got <- got[-7]
    expect_equal(got, want, tolerance = 1e-12, label = name)
  }
})

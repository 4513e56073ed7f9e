# variables = "rows" or "columns" on every function taking x, and data frames
# of numeric columns: the same answers as the matrix with variables in rows.

test_that("variables in columns give the answers of the transposed matrix", {
  x <- line_rows(12, 30, 0.8, 3)
  rownames(x) <- sprintf("v%02d", 1:12)
  tx <- t(x)
  df <- as.data.frame(tx)
  crit <- c(2, 3)
  same <- list(
    # name, on x, on t(x) with variables = "columns", on the data frame
    list("critical_value", function(x, ...) critical_value(x, ...)$crit),
    list("fwer_bound", function(x, ...) fwer_bound(x, crit, ...)),
    list("chain_bound", function(x, ...) chain_bound(x, crit, ...)),
    list("chain_links", function(x, ...) chain_links(x, ...)),
    list("adjusted_p", function(x, ...) adjusted_p(x, seq(-3, 3, length.out = 12), ...)),
    list("standardize_stats", function(x, ...) standardize_stats(x, 1:12, ...)),
    list("fwer_mc", function(x, ...) {
      set.seed(5)
      fwer_mc(x, crit, nsim = 200, ...)
    })
  )
  for (case in same) {
    f <- case[[2]]
    want <- f(x)
    expect_identical(f(tx, variables = "columns"), want, info = case[[1]])
    expect_identical(f(df), want, info = case[[1]])
    expect_identical(f(x, variables = "rows"), want, info = case[[1]])
  }
})

test_that("the tree, the simulations and the written fileset follow variables too", {
  x <- line_rows(12, 30, 0.8, 3)
  rownames(x) <- sprintf("v%02d", 1:12)
  y <- rnorm(30)
  calls <- list(
    list("tree_links", function(x, ...) tree_links(x, window = 4, ...)),
    list("fwer_perm", function(x, ...) {
      set.seed(6)
      fwer_perm(x, y, 3, nperm = 200, ...)
    }),
    list("perm_threshold", function(x, ...) {
      set.seed(6)
      perm_threshold(x, y, nperm = 200, ...)
    })
  )
  for (case in calls) {
    f <- case[[2]]
    expect_identical(f(t(x), variables = "columns"), f(x), info = case[[1]])
    expect_identical(f(as.data.frame(t(x))), f(x), info = case[[1]])
  }
  g <- matrix(c(0, 1, 2, NA, 2, 2, 1, 0, 1), 3, dimnames = list(c("a", "b", "c"), NULL))
  by_rows <- file.path(tempfile(), "rows")
  by_columns <- file.path(tempfile(), "columns")
  dir.create(dirname(by_rows))
  dir.create(dirname(by_columns))
  write_plink(g, by_rows)
  write_plink(as.data.frame(t(g)), by_columns)
  expect_identical(unname(tools::md5sum(paste0(by_columns, c(".bed", ".bim")))),
                   unname(tools::md5sum(paste0(by_rows, c(".bed", ".bim")))))
})

test_that("a transposed matrix is taken as given, and the printed counts show it", {
  x <- line_rows(5, 30, 0.5, 4)
  wrong <- critical_value(t(x))
  expect_identical(wrong$tests, 30L)
  expect_match(capture.output(print(wrong))[2], "30 variables, 5 observations", fixed = TRUE)
  expect_match(capture.output(print(critical_value(x)))[2], "5 variables, 30 observations",
               fixed = TRUE)
})

test_that("a threshold hands its links and bound on without rebuilding them", {
  x <- line_rows(40, 30, 0.7, 5)
  rownames(x) <- paste0("m", 1:40)
  for (method in c("tree", "chain")) {
    th <- critical_value(x, method = method, center = FALSE)
    links <- if (method == "tree") tree_links(x, center = FALSE) else chain_links(x)
    expect_identical(if (method == "tree") tree_links(th) else chain_links(th), links)
    expect_identical(links$from_name, rownames(x)[links$from])
    expect_identical(links$to_name, rownames(x)[links$to])
    crit <- c(2.5, 3, th$crit)
    expect_identical(fwer_bound(th, crit), fwer_bound(x, crit, method = method, center = FALSE))
    z <- setNames(seq(-4, 4, length.out = 40), rownames(x))
    expect_identical(adjusted_p(th, z), adjusted_p(x, z, method = method, center = FALSE))
  }
  # a threshold's links are of the one kind it was built from
  expect_error(chain_links(critical_value(x, center = FALSE)), "call tree_links(x)", fixed = TRUE,
               class = "quorvex_argument_error")
  # links of unnamed variables stay as they were
  expect_named(tree_links(unname(x), center = FALSE), c("from", "to", "cor"))
})

test_that("a wrong variables argument, or one a genotype source cannot take, is refused", {
  x <- line_rows(5, 8, 0.5, 2)
  prefix <- file.path(tempfile(), "g")
  dir.create(dirname(prefix))
  simulate_plink(prefix, markers = 20, individuals = 10, chromosomes = 1, seed = 2)
  fs <- plink_fileset(prefix)
  cases <- list(
    list(function() critical_value(x, variables = "col"), "variables must be \"rows\" or \"columns\""),
    list(function() fwer_mc(x, 2, variables = NA), "variables must be"),
    list(function() tree_links(fs, variables = "rows"), "x is a PLINK fileset, whose markers are its variables"),
    list(function() chain_links(data.frame(a = 1:3, f = factor(1:3))), "column 2 ('f') is a factor"),
    list(function() chain_links(cbind(t(x), 0), variables = "columns"),
         "x must have no all-zero column; column 6 is zero in every row"),
    list(function() critical_value(cbind(t(x), Inf), variables = "columns", method = "chain"),
         "x must contain only finite values or NA; column 6, row 1 is Inf."),
    list(function() chain_links(t(x)[, 1, drop = FALSE], variables = "columns"),
         "x must have at least 2 columns (variables); it has 1.")
  )
  for (case in cases) {
    expect_error(case[[1]](), case[[2]], fixed = TRUE, class = "quorvex_argument_error")
  }
  # the fileset's own layout is individuals by markers
  expect_identical(suppressMessages(tree_links(fs, variables = "columns")),
                   suppressMessages(tree_links(fs)))
})

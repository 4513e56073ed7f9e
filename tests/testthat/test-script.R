# inst/scripts/threshold.R, run as `make demo` runs it: its messages for bad
# input, and its table and plot for a CSV file.

run_script <- function(args) {
  script <- system.file("scripts", "threshold.R", package = "quorvex")
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c(shQuote(script), args),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  ))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), output = out)
}

write_lines <- function(lines) {
  path <- tempfile(fileext = ".csv")
  writeLines(lines, path)
  path
}

test_that("bad files and options end with a clear message and status 1", {
  cases <- list(
    list("no-such-file.csv", "cannot find the file 'no-such-file.csv'."),
    list(write_lines(character(0)), "is empty."),
    list(write_lines(c("a,b,c", "1,2,x", "3,4,5")),
         "row 2, data column 3 holds 'x', which is not a finite number."),
    list(write_lines(c("id,o1,o2,o3", "g1,1,2,3", "g2,1,,3")), "row 3, data column 2 is empty."),
    list(write_lines(c("1,2,3", "4,5")), "row 2, data column 3 is empty."),
    list(write_lines("1,2,3"), "has only 1 data row; a threshold needs at least 2 variables"),
    list(write_lines("o1,o2,o3"), "has no data rows"),
    list(c("--plot", "/no/such/folder/out.png"),
         "the folder '/no/such/folder' does not exist."),
    list(write_lines(c("id,o1,o2", "g1,1,2", "g2,0,0")), "row 2 ('g2') is zero in every column."),
    list(c("--alpha", "1.5"), "--alpha must lie from 1e-300 to 0.5."),
    list(c("--alpha", "1e-310"), "--alpha must lie from 1e-300 to 0.5."),
    list("--alpha", "--alpha needs a value."),
    list(c("--nsim", "ten"), "--nsim needs a number; got 'ten'."),
    list("--frobnicate", "unknown option '--frobnicate'."),
    list(c("a.csv", "b.csv"), "only one data file can be given")
  )
  for (case in cases) {
    res <- run_script(case[[1]])
    expect_identical(res$status, 1L)
    expect_true(any(grepl(case[[2]], res$output, fixed = TRUE)),
                info = paste(c(case[[1]], res$output), collapse = "\n"))
  }
})

test_that("a CSV gives the table of thresholds, the plot and the timings", {
  set.seed(4)
  # 30 variables with neighbours correlated, 40 observations
  x <- matrix(rnorm(30 * 40), 30)
  for (i in 2:30) x[i, ] <- 0.8 * x[i - 1, ] + 0.6 * x[i, ]
  path <- tempfile(fileext = ".csv")
  write.csv(data.frame(id = sprintf("v%02d", 1:30), x), path, row.names = FALSE)
  png <- tempfile(fileext = ".png")
  res <- run_script(c(shQuote(path), "--alpha", "0.1", "--nsim", "400", "--threads", "2",
                      "--plot", shQuote(png)))
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  th <- critical_value(x, alpha = 0.1)
  expect_true(any(grepl(sprintf("chain threshold \\(alpha = 0.1\\) +%.4f$", th$crit), res$output)))
  expect_true(any(grepl(sprintf("Bonferroni threshold +%.4f$", th$bonferroni), res$output)))
  expect_true(any(grepl(sprintf("%.1f of 30$", th$m_eff), res$output)))
  expect_true(any(grepl("Monte Carlo FWER at the chain threshold +0\\.[0-9]{4} \\(se 0\\.[0-9]{4}\\)",
                        res$output)))
  expect_true(any(grepl("plot written to", res$output, fixed = TRUE)))
  expect_true(any(grepl("^  chain and threshold +[0-9.]+ s$", res$output)))
  expect_identical(readBin(png, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
})

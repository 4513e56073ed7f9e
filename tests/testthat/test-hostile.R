# Every entry, called thousands of times with arguments of every kind, gives
# its documented result or a documented R error, never changes an argument
# it has no right to change, and never takes R down. The calls run in a
# child R process, so that a crash shows here as a failing test with the
# child's last words instead of ending the whole run.

test_that("hostile arguments give documented results or errors, and R survives", {
  calls <- 3000L
  out <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  script <- tempfile(fileext = ".R")
  code <- function(x) paste(deparse(x), collapse = "")
  # the child loads the very build under test, from the same library
  writeLines(c(
    sprintf(".libPaths(%s)", code(.libPaths())),
    sprintf("suppressPackageStartupMessages(library(quorvex, lib.loc = %s))",
            code(dirname(find.package("quorvex")))),
    sprintf("source(%s)", code(normalizePath(test_path("helper-reliability.R")))),
    sprintf("res <- hostile_run(%dL)", calls),
    sprintf("saveRDS(res, %s)", code(out))
  ), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    stdout = log, stderr = log)
  expect_identical(status, 0L, info = paste(tail(readLines(log), 30), collapse = "\n"))
  expect_true(file.exists(out), info = "the child R process left no results")
  if (!file.exists(out)) return()
  res <- readRDS(out)
  cat(sprintf("\nhostile calls: %d\n", res$calls))
  cat(sprintf("  %6d  %s\n", res$counts, names(res$counts)), sep = "")
  expect_identical(sum(res$counts), res$calls)
  expect_identical(res$problems, character(),
                   info = paste(head(res$problems, 20), collapse = "\n"))
  # the draws reach every outcome that matters, not only the first check
  kinds <- sub("^.* \\| ", "", names(res$counts))
  expect_true(all(c("value", "Rcpp::not_compatible", "Rcpp::index_out_of_bounds",
                    "R: warning made an error", "R: negative length") %in% kinds))
})

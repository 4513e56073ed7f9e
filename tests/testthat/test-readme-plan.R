# The README's way to a multisession plan: the project library put on
# .libPaths() before library(quorvex), in a session that knows no other way
# to the package, reaches the workers; lib.loc alone does not.

# Heavy tier: it starts R sessions and their workers.
skip_unless_heavy()

test_that("the documented library setup runs a multisession plan, and lib.loc alone fails", {
  skip_if_not_installed("future")
  lib <- dirname(system.file(package = "quorvex"))
  run <- function(setup) {
    code <- c(setup,
              "set.seed(1)",
              "x <- apply(matrix(rnorm(100 * 40), 100), 1, cumsum)",
              "chr <- rep(c('a', 'b'), each = 20)",
              "future::plan(future::multisession, workers = 2)",
              "th <- critical_value(x, chromosome = chr)",
              "future::plan(future::sequential)",
              "cat(sprintf('%a', th$crit), identical(th$crit, critical_value(x, chromosome = chr)$crit), '\\n')")
    file <- tempfile(fileext = ".R")
    writeLines(code, file)
    # no R_LIBS: the session finds the package only the way the code says
    suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(file), stdout = TRUE,
                             stderr = TRUE, env = "R_LIBS="))
  }
  documented <- run(c(sprintf(".libPaths(c('%s', .libPaths()))", lib), "library(quorvex)"))
  expect_null(attr(documented, "status"), info = paste(documented, collapse = "\n"))
  expect_match(tail(documented, 1), " TRUE $")
  alone <- run(sprintf("library(quorvex, lib.loc = '%s')", lib))
  expect_false(is.null(attr(alone, "status")))
  expect_true(any(grepl("there is no package called", alone)))
})

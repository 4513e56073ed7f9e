# Runs the testthat suite against the package installed in .lib/ and ends with
# the line "N passed, N failed" counted from testthat's own results.
suppressPackageStartupMessages(library(testthat))
# A developer's run: the snapshots run too (they are skipped on CRAN).
Sys.setenv(NOT_CRAN = "true")
# every failure of a run, not the first few
options(testthat.progress.max_fails = Inf)
results <- test_dir("tests/testthat", package = "quorvex", load_package = "installed",
                    reporter = ProgressReporter$new(show_praise = FALSE),
                    stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)

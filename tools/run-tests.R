# Runs the testthat suite against the package installed in .lib/ and ends with
# the line "N passed, N failed" counted from testthat's own results.
#
# The test files run in QUORVEX_TEST_JOBS separate R processes (default: up
# to 4, never more than the cores), each with its own temporary folder, so
# that files that write fixed names there cannot meet; each file's report is
# printed as it would be alone, failures in full.
suppressPackageStartupMessages(library(testthat))
# A developer's run: the snapshots run too (they are skipped on CRAN).
Sys.setenv(NOT_CRAN = "true")
# every failure of a run, not the first few
options(testthat.progress.max_fails = Inf)

jobs <- suppressWarnings(as.integer(Sys.getenv("QUORVEX_TEST_JOBS", "")))
if (is.na(jobs)) jobs <- min(4L, max(1L, parallel::detectCores(), na.rm = TRUE))
files <- list.files("tests/testthat", "^test-.*\\.R$", full.names = TRUE)

run_file <- function(file) {
  suppressPackageStartupMessages(library(testthat))
  Sys.setenv(NOT_CRAN = "true")
  options(testthat.progress.max_fails = Inf)
  start <- proc.time()[["elapsed"]]
  out <- utils::capture.output(
    results <- testthat::test_file(file, package = "quorvex", load_package = "installed",
                                   reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                                   stop_on_failure = FALSE, stop_on_warning = FALSE),
    type = "output")
  df <- as.data.frame(results)
  list(file = basename(file), out = out, seconds = proc.time()[["elapsed"]] - start,
       passed = sum(df$passed), failed = sum(df$failed) + sum(df$error),
       skipped = sum(df$skipped))
}

if (jobs > 1L && length(files) > 1L) {
  cl <- parallel::makePSOCKcluster(jobs)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # the longest files first, so that the last to finish are short ones
  sizes <- file.size(files)
  done <- parallel::parLapplyLB(cl, files[order(-sizes)], run_file)
} else {
  done <- lapply(files, run_file)
}
done <- done[order(vapply(done, `[[`, "", "file"))]
for (d in done) {
  mark <- if (d$failed > 0) "x" else "ok"
  cat(sprintf("%-2s %5d passed %3d failed %3d skipped  %-32s %6.1f s\n", mark, d$passed,
              d$failed, d$skipped, sub("^test-(.*)\\.R$", "\\1", d$file), d$seconds))
  if (d$failed > 0) cat(d$out, sep = "\n")
}
passed <- sum(vapply(done, `[[`, 0, "passed"))
failed <- sum(vapply(done, `[[`, 0, "failed"))
skipped <- sum(vapply(done, `[[`, 0, "skipped"))
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)

# The genome demo: threshold.R without a file simulates a genome as a PLINK
# fileset and runs the genome path on it.

test_that("the demo without a file prints the per-chromosome table and the timings", {
  script <- system.file("scripts", "threshold.R", package = "quorvex")
  png <- tempfile(fileext = ".png")
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c(shQuote(script), "--window", "50", "--threads", "2", "--plot", shQuote(png)),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  ))
  expect_null(attr(out, "status"), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("6000 markers on 4 chromosomes, 600 individuals", out)))
  expect_true(any(grepl("12 rows have no variation", out)))
  chromosome_rows <- grep("^ +[1-4] +1497 +3 ", out, value = TRUE)
  expect_length(chromosome_rows, 4)
  expect_true(any(grepl("^genome-wide threshold [0-9.]+ .* Bonferroni [0-9.]+ over 5988 markers; window 50",
                        out)))
  expect_true(any(grepl("^  trees and threshold +[0-9.]+ s$", out)))
  expect_gt(file.size(png), 1000)
})

# The genome demo: threshold.R without a file simulates a genome as a PLINK
# fileset and runs the genome path on it, then a study on it; given a .bed
# it reads that.

# Heavy tier: each test runs the demo on a simulated genome.
skip_unless_heavy()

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
  expect_true(any(grepl("8000 markers on 4 chromosomes, 600 individuals", out)))
  dropped <- as.integer(sub(" markers have.*", "", grep("markers have no variation", out, value = TRUE)))
  expect_gt(dropped, 0)
  study <- grep("^== A study on this genome", out)
  expect_length(study, 1)
  genome <- out[seq_len(study - 1)]
  chromosome_rows <- grep("^ +[1-4] +[0-9]+ +[0-9]+ +[0-9.]+e-0[0-9] +[0-9.]+$", genome, value = TRUE)
  expect_length(chromosome_rows, 4)
  markers <- as.integer(sub("^ +[1-4] +([0-9]+) .*", "\\1", chromosome_rows))
  expect_identical(sum(markers), 8000L - dropped)
  expect_true(any(grepl(sprintf("^genome-wide threshold [0-9.]+ .* Bonferroni [0-9.]+ over %d markers; window 50",
                                8000L - dropped), out)))
  expect_true(any(grepl("^  trees and threshold +[0-9.]+ s$", out)))
  expect_gt(file.size(png), 1000)
  # the study: its results read back, every tested marker matched, the
  # planted markers among the hits, and both plots written
  planted <- strsplit(sub("^planted at ([^;]+);.*", "\\1", grep("^planted at", out, value = TRUE)),
                      ", ")[[1]]
  expect_length(planted, 3)
  expect_true(any(grepl(sprintf("^markers: [0-9,]+ results with a p-value; %s matched in the panel",
                                format(8000L - dropped, big.mark = ",")), out)))
  hit_rows <- out[grep("markers? beyond the threshold", out) + 1 + seq_along(planted)]
  expect_true(sum(vapply(planted, function(id) any(startsWith(trimws(hit_rows), id)), TRUE)) >= 2,
              info = paste(out, collapse = "\n"))
  stem <- sub("[.]png$", "", png)
  for (f in paste0(stem, c("-manhattan.png", "-qq.png"))) expect_gt(file.size(f), 1000)
  expect_true(any(grepl("^genomic inflation lambda = [0-9.]+$", out)))
})

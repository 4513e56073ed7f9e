# The counting window kernel of hard calls on one thread against its own
# peak, and against a baseline build of the package (another commit) in the
# same run (both the kernel's users' pass and its peak, in the same child):
#
#   R_LIBS=.lib Rscript bench/counts.R
#   QUORVEX_BASELINE_LIB=/path/lib R_LIBS=.lib Rscript bench/counts.R [rounds]
#
# Each round runs every build once in a child R process, in turn, so that the
# builds share the machine's load; each child times the window pairs of
# 3,000 random markers (window 100) at N = 5,000 and 20,000, with and without
# 1% missing calls, three times, each right after the peak loop of the same
# steps (an
# intersection, its count and an addition in independent chains on
# register-resident data). Reported: the best time over the rounds, the rate
# in 64-bit words intersected per second, and its fraction of the best peak
# of the same child's rounds; a baseline's row gives its time over this
# build's (above 1: this build is faster).
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 5L
load_avg <- function() scan("/proc/loadavg", quiet = TRUE, what = "")[1]
builds <- list(this = .libPaths())
base <- Sys.getenv("QUORVEX_BASELINE_LIB", "")
if (nzchar(base)) builds$baseline <- c(base, .libPaths())
cases <- expand.grid(missing = c(0, 0.01), N = c(5000L, 20000L))

one_round <- function(libs) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste0("'", libs, "'", collapse = ", ")),
    "suppressMessages(library(quorvex))",
    sprintf("cases <- readRDS('%s')", tmp_cases),
    "res <- lapply(seq_len(nrow(cases)), function(k) {",
    "  peak <- 0; seconds <- Inf",
    "  for (i in 1:3) {",
    "    pk <- .Call('quorvex_count_peak', 100L, 0L, PACKAGE = 'quorvex')",
    "    r <- .Call('quorvex_count_probe', 3000L, cases$N[k], cases$missing[k], 1L, 100L, 1L,",
    "               0L, PACKAGE = 'quorvex')",
    "    peak <- max(peak, pk$intersections / pk$seconds)",
    "    seconds <- min(seconds, r$count_seconds)",
    "  }",
    "  c(peak = peak, seconds = seconds, words = r$intersections, isa = r$isa)",
    "})",
    sprintf("saveRDS(do.call(rbind, res), '%s')", out)), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script)
  if (status != 0) stop("a benchmark child failed")
  readRDS(out)
}
tmp_cases <- tempfile(fileext = ".rds")
saveRDS(cases, tmp_cases)

best <- lapply(builds, function(b) NULL)
loads <- character(0)
for (i in seq_len(rounds)) {
  loads <- c(loads, load_avg())
  for (b in names(builds)) {
    r <- one_round(builds[[b]])
    best[[b]] <- if (is.null(best[[b]])) r else
      cbind(peak = pmax(best[[b]][, "peak"], r[, "peak"]),
            seconds = pmin(best[[b]][, "seconds"], r[, "seconds"]),
            words = r[, "words"], isa = r[, "isa"])
  }
}
rows <- do.call(rbind, lapply(names(builds), function(b) {
  m <- best[[b]]
  peak <- max(m[, "peak"])
  data.frame(build = b, isa = c("portable", "avx2", "avx512")[m[, "isa"] + 1],
             N = cases$N, missing = cases$missing, seconds = signif(m[, "seconds"], 3),
             gwords_s = round(m[, "words"] / m[, "seconds"] / 1e9, 1),
             peak_gwords_s = round(peak / 1e9, 1),
             fraction = round(m[, "words"] / m[, "seconds"] / peak, 3),
             vs_this = round(m[, "seconds"] / best$this[, "seconds"], 2))
}))
cat(sprintf("counting kernel, one thread, window 100, best of %d rounds (load %s):\n",
            rounds, paste(loads, collapse = " ")))
print(rows, row.names = FALSE)
cat("load average at end:", load_avg(), "\n")

# Biobank-size samples from a .bed: time and peak resident memory of the
# genome-wide threshold (critical_value()) at p = 10^5 markers for N =
# 200,000 and N = 500,000 individuals (target: at most 8 GB at N = 500,000),
# each run in a fresh R process so that its peak is its own; and how the
# threshold moves when the correlations come from a random subset of n
# individuals (ld_individuals = n) on a simulated N = 50,000 fileset (target:
# within 0.002 of the full sample at n = 10,000).
#
#   Rscript bench/biobank.R                        # everything (hours of CPU, ~20 GB of disk)
#   QUORVEX_BENCH_PARTS=ld Rscript bench/biobank.R # only the ld_individuals table
#   QUORVEX_BENCH_DIR=/big/disk                    # where the filesets go (kept for reuse)
#   QUORVEX_BENCH_THREADS=8, QUORVEX_BENCH_MARKERS=100000
#
# Times are wall seconds on a machine shared with other jobs (the load is
# printed); the memory is the child's VmHWM.
suppressPackageStartupMessages(library(quorvex))

threads <- as.integer(Sys.getenv("QUORVEX_BENCH_THREADS", "8"))
markers <- as.numeric(Sys.getenv("QUORVEX_BENCH_MARKERS", "100000"))
parts <- strsplit(Sys.getenv("QUORVEX_BENCH_PARTS", "memory,ld"), ",")[[1]]
dir <- Sys.getenv("QUORVEX_BENCH_DIR", file.path(tempdir(), "bench-biobank"))
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
load <- function() paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")

fileset <- function(n) {
  prefix <- file.path(dir, sprintf("bio_%d_%d", as.integer(markers), as.integer(n)))
  if (!file.exists(paste0(prefix, ".bed"))) {
    t <- system.time(simulate_plink(prefix, markers = markers, individuals = n,
                                    chromosomes = 10, missing = 0.01, seed = 2026,
                                    threads = threads))[["elapsed"]]
    cat(sprintf("simulated %s (%.1f GB) in %.0f s\n", basename(prefix),
                file.size(paste0(prefix, ".bed")) / 1e9, t))
  }
  prefix
}

# critical_value() in a child process: its wall time, peak memory and threshold.
child <- function(prefix, ld = "NULL") {
  code <- sprintf(paste0(
    "suppressPackageStartupMessages(library(quorvex)); set.seed(7); ",
    "fs <- plink_fileset('%s', ld_individuals = %s); ",
    "t <- system.time(th <- suppressMessages(critical_value(fs, threads = %d)))[['elapsed']]; ",
    "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE); ",
    "cat(sprintf('%%.1f %%s %%.10f\\n', t, gsub('[^0-9]', '', hwm), th$crit))"),
    prefix, ld, threads)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  v <- strsplit(utils::tail(out, 1), " ")[[1]]
  list(seconds = as.numeric(v[1]), gb = as.numeric(v[2]) / 2^20, threshold = as.numeric(v[3]))
}

if ("memory" %in% parts) {
  cat(sprintf("\n== memory: p = %d markers from a .bed, %d threads\n", as.integer(markers), threads))
  rows <- lapply(c(2e5, 5e5), function(n) {
    prefix <- fileset(n)
    r <- child(prefix)
    cat(sprintf("N = %d: %.0f s, %.2f GB peak, threshold %.4f (load %s)\n", as.integer(n),
                r$seconds, r$gb, r$threshold, load()))
    data.frame(N = as.integer(n), seconds = r$seconds, peak_gb = round(r$gb, 2),
               threshold = round(r$threshold, 4))
  })
  print(do.call(rbind, rows), row.names = FALSE)
}

if ("ld" %in% parts) {
  n_all <- 50000
  cat(sprintf("\n== ld_individuals: p = %d, N = %d simulated, %d threads\n", as.integer(markers),
              as.integer(n_all), threads))
  prefix <- fileset(n_all)
  full <- child(prefix)
  rows <- lapply(c(2000, 5000, 10000, 20000), function(n) {
    r <- child(prefix, n)
    data.frame(ld_individuals = as.integer(n), threshold = round(r$threshold, 4),
               minus_full = round(r$threshold - full$threshold, 4), seconds = r$seconds,
               peak_gb = round(r$gb, 2))
  })
  rows <- c(rows, list(data.frame(ld_individuals = as.integer(n_all),
                                  threshold = round(full$threshold, 4), minus_full = 0,
                                  seconds = full$seconds, peak_gb = round(full$gb, 2))))
  print(do.call(rbind, rows), row.names = FALSE)
  cat("load:", load(), "\n")
}

# What covariates cost: critical_value() on a PLINK fileset with k covariates
# (and logistic weights) against the same call without them, in the same run.
#
#   R_LIBS=.lib Rscript bench/covariates.R                 # p = 10^6, N = 5,000, k = 10
#   R_LIBS=.lib Rscript bench/covariates.R 1e5 5000 10     # p, N, k
#   QUORVEX_BENCH_DIR=/big/tmp R_LIBS=.lib Rscript bench/covariates.R
#
# The fileset (LD blocks on 22 chromosomes, 1% missing) is simulated once into
# QUORVEX_BENCH_DIR (default: the temporary folder) and reused. Each case runs
# in a child R process, which reports the time of the call and its peak
# resident memory (VmHWM); the cases alternate, three rounds by default
# (QUORVEX_BENCH_ROUNDS), so that a change in the machine's load falls on all,
# and the ratios are given for the medians and for the fastest runs. The
# adjusted rows cost 2 N k multiply-adds each beside the window kernel's
# N * window, and the model N k doubles beside the kernel's buffers.
suppressPackageStartupMessages(library(quorvex))

args <- commandArgs(trailingOnly = TRUE)
p <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
N <- if (length(args) >= 2) as.numeric(args[2]) else 5000
k <- if (length(args) >= 3) as.integer(args[3]) else 10L
threads <- parallel::detectCores()
rscript <- file.path(R.home("bin"), "Rscript")
lib_env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
load_avg <- function() scan("/proc/loadavg", quiet = TRUE, what = "")[1]
cat(sprintf("p = %g markers, N = %g individuals, k = %d covariates, %d threads; load average %s\n",
            p, N, k, threads, load_avg()))

dir <- Sys.getenv("QUORVEX_BENCH_DIR", tempdir())
prefix <- file.path(dir, sprintf("quorvex-covariates-%gx%g", p, N))
if (!file.exists(paste0(prefix, ".bed")) ||
    file.size(paste0(prefix, ".bed")) != 3 + p * ceiling(N / 4)) {
  t <- system.time(simulate_plink(prefix, markers = p, individuals = N, chromosomes = 22,
                                  missing = 0.01, monomorphic = 0.005, seed = 1,
                                  threads = threads))[["elapsed"]]
  cat(sprintf("simulated the fileset in %.1f s\n", t))
}
set.seed(1)
covariates <- matrix(stats::rnorm(N * k), N, dimnames = list(NULL, paste0("c", seq_len(k))))
weights <- stats::runif(N, 0.1, 0.25)
saveRDS(list(covariates = covariates, weights = weights), model_file <- tempfile(fileext = ".rds"))

run <- function(model) {
  call <- switch(model,
    none = "critical_value(fs, threads = T, progress = FALSE)",
    covariates = "critical_value(fs, threads = T, progress = FALSE, covariates = m$covariates)",
    weighted = paste("critical_value(fs, threads = T, progress = FALSE,",
                     "covariates = m$covariates, weights = m$weights)"))
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(quorvex))",
               sprintf("fs <- plink_fileset('%s')", prefix),
               sprintf("m <- readRDS('%s')", model_file),
               sprintf("T <- %dL", threads),
               "t0 <- proc.time()[['elapsed']]",
               sprintf("th <- suppressMessages(%s)", call),
               "cat('\\nSECONDS', proc.time()[['elapsed']] - t0, '\\n')",
               "cat('CRIT', format(th$crit, digits = 10), '\\n')",
               "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
               "cat('HWM', as.numeric(gsub('[^0-9]', '', hwm)) / 1024^2, '\\n')"), script)
  out <- system2(rscript, shQuote(script), stdout = TRUE, stderr = TRUE, env = lib_env)
  value <- function(key) {
    as.numeric(sub(paste0("^", key, " "), "", grep(paste0("^", key, " "), out, value = TRUE)))
  }
  if (!length(value("SECONDS"))) stop(paste(out, collapse = "\n"))
  data.frame(model = model, seconds = value("SECONDS"), peak_gb = value("HWM"),
             crit = value("CRIT"), load = load_avg())
}

models <- c("none", "covariates", "weighted")
rounds <- as.integer(Sys.getenv("QUORVEX_BENCH_ROUNDS", "3"))
runs <- do.call(rbind, lapply(rep(models, rounds), run))
print(runs, row.names = FALSE)
summary <- do.call(rbind, lapply(models, function(m) {
  r <- runs[runs$model == m, ]
  data.frame(model = m, median_s = stats::median(r$seconds), fastest_s = min(r$seconds),
             peak_gb = stats::median(r$peak_gb), crit = r$crit[1])
}))
base <- summary[summary$model == "none", ]
summary$median_ratio <- summary$median_s / base$median_s
summary$fastest_ratio <- summary$fastest_s / base$fastest_s
summary$memory_ratio <- summary$peak_gb / base$peak_gb
# on a shared machine the fastest of each is the one least slowed by others
cat("\nratios to the unadjusted call of the same run (target: at most 1.3)\n")
print(format(summary, digits = 4), row.names = FALSE)

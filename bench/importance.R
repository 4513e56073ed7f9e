# The importance-sampling estimate against the native Monte Carlo truth, and
# what it costs, through the user path.
#
#   R_LIBS=.lib Rscript bench/importance.R agree [threads]   # 1. and 2.
#   R_LIBS=.lib Rscript bench/importance.R speed [threads]   # 3.
#
# 1. fwer_is() at several neighbourhoods against fwer_mc() (the same
#    thresholds, spanning family-wise errors of about 0.01 to 0.3) on
#    autoregressive rows and simulated genomes: the largest |difference| in
#    combined standard errors, and how far Lambda (the conservative
#    estimate) falls below the truth, in the truth's standard errors; the
#    default ("auto": whole chromosomes where cheap, else blocks of 200)
#    beside fixed blocks of 50 to 400 markers. Also the relative standard error
#    of the estimate at the threshold for alpha = 0.05 and 5e-8 with 10^5
#    draws, and the sampling threshold against the Monte Carlo truth's.
# 2. (in the same run) the time of each call beside fwer_mc()'s.
# 3. p = 10^6 markers, N = 5,000 individuals in a .bed (the fileset of
#    bench/genome.R, written into QUORVEX_BENCH_DIR when missing):
#    critical_value(method = "sampling") against the order-2 tree alone and
#    against fwer_mc() at 200 simulations (scaled to the 10^5 simulations its
#    standard error would need to match), on every core.
#
# The machine is shared with other jobs; the load average is printed.
suppressPackageStartupMessages(library(quorvex))
args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args) >= 1) args[1] else "agree"
threads <- if (length(args) >= 2) as.integer(args[2]) else 8L
load_avg <- function() paste(scan("/proc/loadavg", quiet = TRUE, what = "")[1:3], collapse = " ")
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

ar_rows <- function(p, N, rho, seed) {
  set.seed(seed)
  x <- matrix(stats::rnorm(p * N), p)
  for (i in 2:p) x[i, ] <- rho * x[i - 1, ] + sqrt(1 - rho^2) * x[i, ]
  x
}

genome <- function(markers, individuals, chromosomes, seed, ...) {
  prefix <- tempfile("imp")
  simulate_plink(prefix, markers = markers, individuals = individuals,
                 chromosomes = chromosomes, seed = seed, threads = threads, progress = FALSE, ...)
  plink_fileset(prefix)
}

# Thresholds where the truth runs from about 0.3 down to 0.01, from the
# Monte Carlo maxima's quantiles.
truth_grid <- function(x, center, nsim) {
  mc <- suppressMessages(fwer_mc(x, seq(1.5, 7, by = 0.005), nsim = nsim, center = center,
                                 threads = threads, progress = FALSE))
  lo <- mc$crit[which(mc$fwer <= 0.3)[1]]
  hi <- mc$crit[which(mc$fwer <= 0.01)[1]]
  seq(lo, hi, length.out = 6)
}

source(file.path("bench", "truth.R"))

agree <- function() {
  cases <- list(
    "AR(1) 0.9, p 2000, N 300" = list(x = ar_rows(2000, 300, 0.9, 1), center = FALSE),
    "AR(1) 0.99, p 2000, N 300" = list(x = ar_rows(2000, 300, 0.99, 2), center = FALSE),
    "AR(1) 0.999, p 2000, N 300" = list(x = ar_rows(2000, 300, 0.999, 3), center = FALSE),
    "genome 20000 x 1000, 5 chr" = list(x = genome(20000, 1000, 5, 4), center = TRUE),
    "mouse-like 10000 x 1500, 19 chr, long LD" =
      list(x = genome(10000, 1500, 19, 5, recombination = 0.05, block = c(20, 120)),
           center = TRUE)
  )
  nsim_mc <- 200000
  nsim_is <- 100000
  rows <- list()
  thresholds <- list()
  for (name in names(cases)) {
    x <- cases[[name]]$x
    center <- cases[[name]]$center
    grid <- truth_grid(x, center, 20000)
    set.seed(11)
    mc <- elapsed(suppressMessages(fwer_mc(x, grid, nsim = nsim_mc, center = center,
                                           threads = threads, progress = FALSE)))
    for (nb in list("auto", 50L, 100L, 200L, 400L)) {
      set.seed(12)
      is <- elapsed(suppressMessages(fwer_is(x, grid, nsim = nsim_is, neighbourhood = nb,
                                             center = center, threads = threads,
                                             progress = FALSE)))
      m <- mc$value
      e <- is$value
      z <- (e$fwer - m$fwer) / sqrt(e$se^2 + m$se^2)
      rows[[length(rows) + 1]] <- data.frame(
        case = name, neighbourhood = as.character(nb), fwer_lo = min(m$fwer), fwer_hi = max(m$fwer),
        max_abs_z = max(abs(z)), worst_z = z[which.max(abs(z))],
        lambda_below_sd = min((e$lambda - m$fwer) / m$se), rel_se = max(e$se / e$fwer),
        is_seconds = is$seconds, mc_seconds = mc$seconds, is_vs_mc = mc$seconds / is$seconds)
    }
    # the sampling threshold at alpha = 0.05 against the truth's, and the
    # relative error of the estimate there at 0.05 and 5e-8
    for (alpha in c(0.05, 5e-8)) {
      set.seed(13)
      th <- elapsed(suppressMessages(critical_value(x, alpha, method = "sampling", center = center,
                                                    threads = threads, progress = FALSE)))
      s <- th$value$sampling
      at <- suppressMessages(fwer_is(x, th$value$crit, nsim = nsim_is, center = center,
                                     threads = threads, progress = FALSE))
      truth <- if (alpha == 0.05) {
        truth_threshold(x, seq(s$tree_crit - 1, s$tree_crit + 0.1, by = 0.001), center, 1e6,
                        alpha, threads)
      } else list(t = NA, se = NA)
      thresholds[[length(thresholds) + 1]] <- data.frame(
        case = name, alpha = alpha, sampling = th$value$crit, sampling_se = s$se,
        truth = truth$t, truth_se = truth$se, difference = th$value$crit - truth$t, order2 = s$tree_crit,
        bonferroni = th$value$bonferroni, rel_se_at_crit = at$se / at$fwer,
        seconds = th$seconds)
    }
    print(format(do.call(rbind, rows[length(rows) - 4:0]), digits = 3), row.names = FALSE)
    print(format(do.call(rbind, thresholds[length(thresholds) - 1:0]), digits = 4),
          row.names = FALSE)
  }
  cat(sprintf("fwer_is (1e5 draws) against fwer_mc (%g simulations), %d threads, load %s\n",
              nsim_mc, threads, load_avg()))
  print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
  cat("\nthe sampling threshold (default neighbourhood, 1e5 draws) against the Monte Carlo",
      "truth (1e6 simulations)\n")
  print(format(do.call(rbind, thresholds), digits = 4), row.names = FALSE)
}

speed <- function() {
  dir <- Sys.getenv("QUORVEX_BENCH_DIR", tempdir())
  prefix <- file.path(dir, "quorvex-genome-1e6x5000")
  if (!file.exists(paste0(prefix, ".bed"))) {
    simulate_plink(prefix, markers = 1e6, individuals = 5000, chromosomes = 22, seed = 1,
                   missing = 0.01, monomorphic = 0.005, threads = threads, progress = FALSE)
  }
  fs <- plink_fileset(prefix)
  cat(sprintf("p = %d markers, N = %d individuals, %d threads, load at start %s\n",
              fs$markers, fs$individuals, threads, load_avg()))
  set.seed(1)
  sampled <- elapsed(suppressMessages(critical_value(fs, 0.05, method = "sampling",
                                                     threads = threads, progress = FALSE)))
  tree <- elapsed(suppressMessages(critical_value(fs, 0.05, order = 2L, threads = threads,
                                                  progress = FALSE)))
  set.seed(2)
  draws <- elapsed(suppressMessages(fwer_is(fs, sampled$value$crit, nsim = 1e5,
                                            threads = threads, progress = FALSE)))
  mc <- elapsed(suppressMessages(fwer_mc(fs, c(sampled$value$crit, tree$value$crit), nsim = 200,
                                         threads = threads, progress = FALSE)))
  s <- sampled$value$sampling
  out <- data.frame(
    call = c("critical_value(method = \"sampling\")", "critical_value(order = 2), tree alone",
             "fwer_is(), 1e5 draws, one threshold", "fwer_mc(), 200 simulations",
             "fwer_mc(), scaled to 1e5 simulations"),
    seconds = c(sampled$seconds, tree$seconds, draws$seconds, mc$seconds, mc$seconds * 500))
  print(out, row.names = FALSE)
  cat(sprintf(paste0("sampling threshold %.4f (se %.4f, relative se of the estimate %.4f), ",
                     "order-2 tree %.4f, Bonferroni %.4f; fwer_mc at them (200 simulations): ",
                     "%.3f, %.3f; load at end %s\n"),
              sampled$value$crit, s$se, draws$value$se / draws$value$fwer, s$tree_crit,
              sampled$value$bonferroni, mc$value$fwer[1], mc$value$fwer[2], load_avg()))
}

if (part == "agree") agree() else speed()

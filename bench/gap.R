# How much of the gap between Bonferroni's threshold and the true one the
# bounds of orders 1, 2 and 3 and the sampling threshold (critical_value(
# method = "sampling"), an estimate) close, on simulated genomes, on maps
# shuffled out of the order of their correlations, and on a smooth 2-D
# field, through the user path (critical_value on the fileset itself).
#
# The truth is the threshold t whose family-wise error is alpha, from the
# native Monte Carlo: one fwer_mc() call on a fine grid of thresholds (the
# same simulations are counted at every threshold, so the estimated curve is
# monotone), t where it crosses alpha, interpolated linearly. Its standard
# error is the delta method on the quantile, sqrt(alpha (1 - alpha) / nsim)
# over the curve's slope at t (taken over +-0.05); that of a gap closed
# g = (B - c) / (B - t) is g se(t) / (B - t), since B and c carry no noise;
# the orders share the truth, so their difference (c1 - c2) / (B - t) has the
# smaller error (c1 - c2) se(t) / (B - t)^2. The sampling threshold s carries
# its own error, independent of the truth's: se = sqrt(se(s)^2 + g^2
# se(t)^2) / (B - t).
#
# Shuffled maps: for those the tree is also built with window = 100 and
# window = NULL (every pair) at order 2, beside the default window ("auto"),
# to see that the default closes as much of the gap as every pair does; on
# the maps in order the default's threshold is compared with the window of
# 100's, to see that it does not move.
# Genotypes are centred in both the bound and the simulations, so both see
# the markers' ordinary correlations; markers without variation are left out
# of both (the message is silenced here, `tests` counts the markers used).
# A million simulations put the truth within about +-0.001 (one standard
# error) and take about two minutes on 8 threads.
#
# Run by hand after `make install`:  Rscript bench/gap.R [threads] [nsim] [cases]
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
nsim <- if (length(args) >= 2) as.numeric(args[2]) else 1e6
# a comma-separated subset of the cases below, by number (all by default)
pick <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else NULL
alpha <- 0.05

source(file.path("bench", "helpers.R"))
source(file.path("bench", "truth.R"))

threshold_at <- function(x, center, chromosome, ...) {
  suppressMessages(critical_value(x, alpha = alpha, center = center, chromosome = chromosome,
                                  threads = threads, progress = FALSE, ...))
}

gap_row <- function(label, x, center, window = "auto", chromosome = NULL, compare = NULL) {
  started <- proc.time()[["elapsed"]]
  th <- lapply(1:3, function(o) threshold_at(x, center, chromosome, window = window, order = o))
  sampled <- threshold_at(x, center, chromosome, window = window, method = "sampling")
  bonf <- th[[1]]$bonferroni
  truth <- truth_threshold(x, seq(th[[1]]$single, bonf, by = 0.001), center, nsim, alpha,
                           threads)
  gap <- bonf - truth$t
  closed <- vapply(th, function(h) (bonf - h$crit) / gap, 0)
  se <- closed * truth$se / gap
  closed_s <- (bonf - sampled$crit) / gap
  se_s <- sqrt(sampled$sampling$se^2 + closed_s^2 * truth$se^2) / gap
  row <- data.frame(data = label, tests = th[[1]]$tests, bonferroni = bonf,
                    order1 = th[[1]]$crit, order2 = th[[2]]$crit, order3 = th[[3]]$crit,
                    sampling = sampled$crit, sampling_se = sampled$sampling$se,
                    truth = truth$t, truth_se = truth$se,
                    closed1 = closed[1], se1 = se[1], closed2 = closed[2], se2 = se[2],
                    closed3 = closed[3], se3 = se[3], closed_sampling = closed_s,
                    se_sampling = se_s, seconds = proc.time()[["elapsed"]] - started)
  # the default window beside the fixed one and every pair, at order 2
  if (!is.null(compare)) {
    for (w in compare) {
      c2 <- threshold_at(x, center, chromosome, window = w, order = 2L)$crit
      tag <- if (is.null(w)) "all_pairs" else paste0("window", w)
      row[[paste0("order2_", tag)]] <- c2
      row[[paste0("closed2_", tag)]] <- (bonf - c2) / gap
    }
  }
  row
}

genome_row <- function(markers, individuals, chromosomes, seed, shuffled = FALSE) {
  prefix <- tempfile("gap")
  simulate_plink(prefix, markers = markers, individuals = individuals,
                 chromosomes = chromosomes, seed = seed, threads = threads, progress = FALSE)
  on.exit(unlink(paste0(prefix, c(".bed", ".bim", ".fam"))))
  fs <- plink_fileset(prefix)
  label <- sprintf("genome %d x %d, %d chr", markers, individuals, chromosomes)
  if (!shuffled) return(gap_row(label, fs, center = TRUE, compare = list(100L)))
  # the same genotypes with each chromosome's markers in a random order
  rows <- genome_rows(fs, shuffle_seed = seed)
  gap_row(paste(label, "shuffled"), rows$x, center = FALSE, chromosome = rows$chromosome,
          compare = list(100L, NULL))
}

# A 20 x 20 grid whose statistics are correlated by a Gaussian kernel of
# width `width` grid steps; x is a square root of that matrix (eigenvalues
# below zero, from rounding, set to zero), so that the rows' uncentred
# correlations are the field's and the bound and the simulations share them.
field_row <- function(width) {
  g <- expand.grid(i = 1:20, j = 1:20)
  d2 <- outer(g$i, g$i, "-")^2 + outer(g$j, g$j, "-")^2
  e <- eigen(exp(-d2 / (2 * width^2)), symmetric = TRUE)
  x <- e$vectors %*% diag(sqrt(pmax(e$values, 0)))
  gap_row(sprintf("20 x 20 field, kernel sd %g", width), x, center = FALSE, window = NULL)
}

set.seed(1)
load_start <- scan("/proc/loadavg", quiet = TRUE, what = "")[1]
cases <- list(
  function() genome_row(2000, 500, 1, 11),
  function() genome_row(2000, 1000, 1, 12),
  function() genome_row(10000, 1000, 2, 13),
  function() genome_row(1279, 500, 1, 14, shuffled = TRUE),
  function() genome_row(20000, 1000, 5, 15, shuffled = TRUE),
  # chromosomes of 6,000 markers: beyond every pair's 4,000, where the
  # default searches for links beyond the window
  function() genome_row(12000, 1000, 2, 16, shuffled = TRUE),
  function() field_row(1),
  function() field_row(2)
)
if (is.null(pick)) pick <- seq_along(cases)
rows <- lapply(cases[pick], function(f) f())
common <- Reduce(intersect, lapply(rows, names))
table <- do.call(rbind, lapply(rows, `[`, common))
cat(sprintf("alpha = %g, %g simulations, %d threads (15 cores shared; load %s at the start)\n",
            alpha, nsim, threads, load_start))
print(format(table, digits = 4), row.names = FALSE)
cat("\norder 2 by window: the default (\"auto\") beside a window of 100 and every pair\n")
for (r in rows) {
  extra <- setdiff(names(r), common)
  if (length(extra)) print(format(cbind(r[c("data", "order2", "closed2")], r[extra]), digits = 5),
                           row.names = FALSE)
}

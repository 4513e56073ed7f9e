# How much of the gap between Bonferroni's threshold and the true one the
# first- and second-order bounds close, on simulated genomes and on a smooth
# 2-D field, through the user path (critical_value on the fileset itself).
#
# The truth is the threshold t whose family-wise error is alpha, from the
# native Monte Carlo: one fwer_mc() call on a fine grid of thresholds (the
# same simulations are counted at every threshold, so the estimated curve is
# monotone), t where it crosses alpha, interpolated linearly. Its standard
# error is the delta method on the quantile, sqrt(alpha (1 - alpha) / nsim)
# over the curve's slope at t (taken over +-0.05); that of a gap closed
# g = (B - c) / (B - t) is g se(t) / (B - t), since B and c carry no noise;
# the orders share the truth, so their difference (c1 - c2) / (B - t) has the
# smaller error (c1 - c2) se(t) / (B - t)^2.
# Genotypes are centred in both the bound and the simulations, so both see
# the markers' ordinary correlations; markers without variation are left out
# of both (the message is silenced here, `tests` counts the markers used).
# A million simulations put the truth within about +-0.001 (one standard
# error) and take about two minutes on 8 threads.
#
# Run by hand after `make install`:  Rscript bench/gap.R [threads] [nsim]
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
nsim <- if (length(args) >= 2) as.numeric(args[2]) else 1e6
alpha <- 0.05

truth_threshold <- function(x, lower, upper, center) {
  grid <- seq(lower, upper, by = 0.001)
  mc <- suppressMessages(fwer_mc(x, grid, nsim = nsim, center = center, threads = threads,
                                 progress = FALSE))
  f <- mc$fwer
  k <- which(f <= alpha)[1]
  if (is.na(k) || k == 1) stop("the grid does not bracket the truth; widen it")
  t <- grid[k - 1] + (f[k - 1] - alpha) / (f[k - 1] - f[k]) * (grid[k] - grid[k - 1])
  near <- abs(grid - t) <= 0.05
  slope <- -unname(stats::coef(stats::lm(f[near] ~ grid[near]))[2])
  list(t = t, se = sqrt(alpha * (1 - alpha) / nsim) / slope)
}

gap_row <- function(label, x, center, window) {
  started <- proc.time()[["elapsed"]]
  th <- lapply(1:2, function(o) {
    suppressMessages(critical_value(x, alpha = alpha, center = center, window = window,
                                    order = o, threads = threads, progress = FALSE))
  })
  bonf <- th[[1]]$bonferroni
  truth <- truth_threshold(x, th[[1]]$single, bonf, center)
  gap <- bonf - truth$t
  closed <- vapply(th, function(h) (bonf - h$crit) / gap, 0)
  se <- closed * truth$se / gap
  data.frame(data = label, tests = th[[1]]$tests, bonferroni = bonf, order1 = th[[1]]$crit,
             order2 = th[[2]]$crit, truth = truth$t, truth_se = truth$se,
             closed1 = closed[1], closed2 = closed[2], se1 = se[1], se2 = se[2],
             gained = closed[2] - closed[1], se_gained = (closed[2] - closed[1]) * truth$se / gap,
             seconds = proc.time()[["elapsed"]] - started)
}

genome_row <- function(markers, individuals, chromosomes, seed) {
  prefix <- tempfile("gap")
  simulate_plink(prefix, markers = markers, individuals = individuals,
                 chromosomes = chromosomes, seed = seed, threads = threads, progress = FALSE)
  on.exit(unlink(paste0(prefix, c(".bed", ".bim", ".fam"))))
  fs <- plink_fileset(prefix)
  gap_row(sprintf("genome %d x %d, %d chr", markers, individuals, chromosomes), fs,
          center = TRUE, window = 100L)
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
rows <- list(
  genome_row(2000, 500, 1, 11),
  genome_row(2000, 1000, 1, 12),
  genome_row(10000, 1000, 2, 13),
  field_row(1),
  field_row(2)
)
table <- do.call(rbind, rows)
cat(sprintf("alpha = %g, %g simulations, %d threads (15 cores shared with other sessions)\n",
            alpha, nsim, threads))
print(format(table, digits = 4), row.names = FALSE)

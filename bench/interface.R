# The user-level functions against the straightforward ways of doing the same,
# timed in this one run and printed as ratios. Run by hand after
# `make install`:  Rscript bench/interface.R
#
# - critical_value() builds the chain once and then evaluates only band sums;
#   the baseline solves the same equation with the chain bound entry, which
#   rebuilds the correlation matrix and the chain at every evaluation.
# - fwer_mc() simulates in chunks through one matrix product each; the
#   baseline loops over simulations in R.
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})

best_of <- function(f, reps = 3) {
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

line_rows <- function(p, N, rho) {
  x <- matrix(rnorm(p * N), p)
  for (i in 2:p) x[i, ] <- rho * x[i - 1, ] + sqrt(1 - rho^2) * x[i, ]
  x
}

solve_by_entry <- function(x, alpha) {
  p <- nrow(x)
  bound <- function(c) {
    2 * (1 - pnorm5(c)) + .Call("file5d5320db", x, ncol(x), p, rep(c, p), PACKAGE = "quorvex")[1]
  }
  uniroot(function(c) bound(c) - alpha, c(qnorm(1 - alpha / 2), qnorm(1 - alpha / (2 * p))),
          tol = 1e-10)$root
}

mc_by_loop <- function(x, crit, nsim) {
  w <- x / sqrt(rowSums(x * x))
  hits <- 0
  for (j in seq_len(nsim)) hits <- hits + (max(abs(w %*% rnorm(ncol(x)))) >= crit)
  hits / nsim
}

set.seed(1)
rows <- list()
for (case in list(c(p = 200, N = 100), c(p = 800, N = 200))) {
  x <- line_rows(case[["p"]], case[["N"]], 0.9)
  th <- critical_value(x)
  stopifnot(abs(solve_by_entry(x, 0.05) - th$crit) < 1e-8)
  ours <- best_of(function() critical_value(x))
  base <- best_of(function() solve_by_entry(x, 0.05), reps = 1)
  rows[[length(rows) + 1]] <- data.frame(
    task = sprintf("critical_value, p = %d, N = %d", case[["p"]], case[["N"]]),
    seconds = ours, baseline = "uniroot over file5d5320db", baseline_seconds = base,
    speedup = base / ours)
  nsim <- 2000
  ours <- best_of(function() fwer_mc(x, th$crit, nsim = nsim))
  base <- best_of(function() mc_by_loop(x, th$crit, nsim), reps = 1)
  rows[[length(rows) + 1]] <- data.frame(
    task = sprintf("fwer_mc, p = %d, N = %d, nsim = %d", case[["p"]], case[["N"]], nsim),
    seconds = ours, baseline = "one simulation per R iteration", baseline_seconds = base,
    speedup = base / ours)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

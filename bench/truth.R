# The Monte Carlo truth the benchmarks measure against, in one place: the
# threshold where fwer_mc()'s curve over `grid` crosses alpha (the same
# simulations counted at every threshold, so the curve is monotone),
# interpolated linearly, and its standard error by the delta method on the
# quantile, sqrt(alpha (1 - alpha) / nsim) over the curve's slope there
# (taken over +-0.05). Sourced by bench/gap.R and bench/importance.R.
truth_threshold <- function(x, grid, center, nsim, alpha, threads) {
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

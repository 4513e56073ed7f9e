# Simulated family-wise error, to see how close the chain bound is.
#
# Simulation j draws one standard normal vector e_j of length ncol(x) and
# forms Z = x e_j / |x_i| row by row; its statistics then have exactly the
# uncentred correlations of the rows of x. Simulations are done in chunks
# through one matrix product each, and the draws for simulation j are the
# j-th block of ncol(x) normals from R's generator, so a result depends on
# set.seed() and nsim only, never on the chunk size.

#' Monte Carlo family-wise error at given thresholds
#'
#' Estimates \eqn{P(\max_i |Z_i| \ge c)}{P(max_i |Z_i| >= c)} for Gaussian
#' statistics \eqn{Z = x e / |x_i|}{Z_i = x[i, ] e / |x[i, ]|} with \eqn{e}
#' a vector of independent standard normals, the statistics whose
#' correlations are the uncentred correlations of the rows of `x`. Compare it
#' with [fwer_bound()] to see how tight the bound is. Uses R's random number
#' generator: call [set.seed()] first for a reproducible result.
#'
#' @inheritParams chain_bound
#' @param nsim Number of simulations, a positive whole number.
#' @param n Accepted for a call like the other functions'; a divisor common
#'   to all rows does not change the correlations, so it does not change
#'   the result.
#' @return A data frame with one row per threshold: `crit`, `fwer` (the
#'   fraction of simulations in which some \eqn{|Z_i|} reached the
#'   threshold), `se` (its standard error) and `nsim`.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(5 * 20), 5)
#' fwer_mc(x, c(2, 2.5), nsim = 2000)
#' @importFrom stats rnorm
#' @export
fwer_mc <- function(x, crit, nsim = 10000, n = ncol(x)) {
  x <- check_x(x)
  crit <- check_crit(crit)
  nsim <- check_nsim(nsim)
  n <- check_n(n)
  x <- check_scale(x, n)
  norms <- sqrt(rowSums(x * x))
  # N x p, so that one product gives a chunk of simulations as rows
  weights <- t(x / norms)
  N <- nrow(weights)
  chunk <- max(1L, min(nsim, as.integer(4e6 %/% max(N, ncol(weights)))))
  hits <- numeric(length(crit))
  done <- 0L
  while (done < nsim) {
    m <- min(chunk, nsim - done)
    e <- matrix(stats::rnorm(N * m), N, m)
    z <- abs(crossprod(e, weights))
    top <- z[cbind(seq_len(m), max.col(z, ties.method = "first"))]
    hits <- hits + vapply(crit, function(c) sum(top >= c), numeric(1))
    done <- done + m
  }
  fwer <- hits / nsim
  data.frame(crit = crit, fwer = fwer, se = sqrt(fwer * (1 - fwer) / nsim), nsim = nsim)
}

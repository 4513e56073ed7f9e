# Standardized statistics, the chain of strongest links and the bound along it.
#
# The chain is built once over all rows of x and handed around as its links;
# every threshold after that costs only a sum of band-exit probabilities over
# the links, done natively over (thresholds x links). That split is what lets
# critical_value() search over thresholds without rebuilding the chain.

#' Standardize statistics by the root mean square of their rows
#'
#' Multiplies each statistic by the reciprocal of the root of its row's mean
#' square, \eqn{\sum_m x_{im}^2 / n}{sum over m of x[i, m]^2 / n}. The vector
#' passed as `stat` is never changed: the scaling works on a copy.
#'
#' This is the safe way to scale statistics. The native entry beneath it,
#' `.Call("file640c223a", x, n, stat)`, writes the scaled values into the
#' double vector it is given, and R does not copy an argument for `.Call`:
#' every variable that shares that vector changes with it, so passing `pi`,
#' a literal such as `3` or a vector another variable was assigned from
#' changes those too. A row whose mean square would underflow or overflow in
#' doubles is first multiplied by a power of two and the result multiplied
#' back, so such rows give what the same row on a moderate scale gives.
#'
#' @param x Numeric matrix: rows are variables, columns observations. At
#'   least 2 rows and 1 column, all values finite, no row all zero.
#' @param stat Numeric vector with one statistic per row of `x`.
#' @param n Positive whole number dividing the squares in the mean square;
#'   the number of observations by default.
#' @return A double vector of the scaled statistics, named like `stat` (or
#'   like the rows of `x`).
#' @examples
#' x <- rbind(c(1, 2, 3), c(2, 0, 2))
#' standardize_stats(x, c(3, 4))
#' @export
standardize_stats <- function(x, stat, n = ncol(x)) {
  x <- check_x(x)
  n <- check_n(n)
  fresh <- check_stat(stat, nrow(x))
  x <- check_scale(x, n)
  out <- .Call("file640c223a", x, n, fresh, PACKAGE = "quorvex")
  scale <- attr(x, "row_scale")
  if (!is.null(scale)) out <- times_power_of_two(out, scale)
  names(out) <- if (!is.null(names(stat))) names(stat) else rownames(x)
  out
}

#' The chain of strongest correlations between the rows
#'
#' Builds the matrix of absolute uncentred correlations between the rows of
#' `x` and extracts from it, greedily, a chain visiting every row once: the
#' first link joins the two rows of the largest correlation, and each later
#' link joins one end of the chain to the row, not yet in it, that is most
#' strongly correlated with either end.
#'
#' @inheritParams standardize_stats
#' @param threads Number of threads for the native computation, capped at
#'   four per core (see [quorvex-options]).
#' @param progress Whether to show a progress bar when the computation takes
#'   more than a few seconds.
#' @return A data frame of `nrow(x) - 1` links in the order they were chosen,
#'   with columns `from` (the chain end the link leaves), `to` (the row it
#'   adds; both are row numbers of `x`) and `cor` (the link's absolute
#'   correlation).
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(5 * 20), 5)
#' chain_links(x)
#' @export
chain_links <- function(x, n = ncol(x), threads = getOption("quorvex.threads", 1L),
                        progress = interactive()) {
  x <- check_x(x)
  n <- check_n(n)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  x <- check_scale(x, n)
  native_links(x, n, threads, progress)
}

#' Chain bound on the family-wise error beyond the first statistic
#'
#' For each threshold c, the sum over the links of the chain (see
#' [chain_links()]) of \eqn{P(|Z_1| < c, |Z_2| \ge c)}{P(|Z1| < c, |Z2| >= c)}
#' for a standard bivariate normal pair with the link's correlation.
#'
#' @inheritParams chain_links
#' @param crit Numeric vector of finite, positive thresholds.
#' @return A double vector, one sum per threshold in `crit`.
#' @seealso [fwer_bound()], which adds the probability that the first
#'   statistic alone crosses the threshold.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(5 * 20), 5)
#' chain_bound(x, c(2, 2.5, 3))
#' @export
chain_bound <- function(x, crit, n = ncol(x), threads = getOption("quorvex.threads", 1L),
                        progress = interactive()) {
  args <- check_bound_args(x, crit, n, threads, progress)
  links <- native_links(args$x, args$n, args$threads, args$progress)
  band_sums(links$cor, args$crit, args$threads)
}

#' Upper bound on the family-wise error at a threshold
#'
#' An upper bound on \eqn{P(\max_i |Z_i| \ge c)}{P(max_i |Z_i| >= c)} for
#' standard Gaussian statistics \eqn{Z_i}{Z_i} whose correlations are the
#' uncentred correlations of the rows of `x`: the probability that one
#' statistic crosses c, plus the chain bound (see [chain_bound()]).
#'
#' Number the statistics along the chain, which is a path through all of
#' them. Some \eqn{|Z_i|}{|Z_i|} reaches c either at the first statistic or
#' at the first link where the path leaves the band (-c, c), so the
#' probability of that is at most the first tail plus the band-exit
#' probabilities of the links. This holds for any path and any correlations
#' (it is Hunter's bound for the path as spanning tree); the strongest links
#' make each band-exit probability small and the bound tight.
#'
#' @inheritParams chain_bound
#' @return A double vector, one bound per threshold in `crit`.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(5 * 20), 5)
#' fwer_bound(x, c(2, 2.5, 3))
#' @export
fwer_bound <- function(x, crit, n = ncol(x), threads = getOption("quorvex.threads", 1L),
                       progress = interactive()) {
  args <- check_bound_args(x, crit, n, threads, progress)
  links <- native_links(args$x, args$n, args$threads, args$progress)
  bound_from_links(links$cor, args$crit, args$threads)
}

# Arguments are checked by the callers.
native_links <- function(x, n, threads, progress) {
  links <- .Call("quorvex_chain_links", x, n, threads, progress, PACKAGE = "quorvex")
  data.frame(from = links$from, to = links$to, cor = links$cor)
}

band_sums <- function(cor, crit, threads) {
  .Call("quorvex_band_sums", as.double(cor), crit, threads, PACKAGE = "quorvex")
}

bound_from_links <- function(cor, crit, threads) {
  2 * (1 - pnorm5(crit)) + band_sums(cor, crit, threads)
}

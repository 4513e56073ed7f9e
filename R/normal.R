# Vectorized access to the library's normal probability routines. Arguments
# are checked here, so the native loops only recycle and compute.

# Returns x as a double vector, or stops naming the argument when x is not a
# numeric (or logical) vector.
check_normal_arg <- function(x, name) {
  if (!(is.numeric(x) || is.logical(x))) {
    argument_error(sprintf("argument '%s' must be numeric, not %s; it is ", name, class(x)[1L]),
                   describe_value(x), ".")
  }
  as.double(x)
}

# R's recycling warning, as arithmetic gives it, when the longest argument is
# not a whole multiple of a shorter one.
warn_partial_recycling <- function(...) {
  n <- lengths(list(...))
  if (all(n > 0L) && any(max(n) %% n != 0L)) {
    warning("longer argument not a multiple of length of shorter", call. = FALSE)
  }
}

#' Standard normal distribution function, Abramowitz and Stegun 26.2.17
#'
#' `pnorm5(q)` is the library's own normal distribution function: the
#' rational approximation 26.2.17 of Abramowitz and Stegun, with absolute error
#' below 7.5e-8 for every `q`. Every normal probability in quorvex is built
#' from it. The lower tail has absolute, not relative, accuracy: from about
#' `q = -8.29` on it is exactly 0 (and the upper value exactly 1).
#'
#' @param q Numeric vector of quantiles.
#' @return A double vector as long as `q`, with `pnorm5(q)` = P(Z <= q) for a
#'   standard normal Z; NaN where `q` is NaN or NA. Attributes are dropped.
#' @seealso [stats::pnorm()] for the full-precision function.
#' @export
#' @examples
#' pnorm5(c(-1.96, 0, 1.96))
#' pnorm5(1.5) - pnorm(1.5)   # within 7.5e-8
pnorm5 <- function(q) {
  q <- check_normal_arg(q, "q")
  .Call("quorvex_pnorm5", q, PACKAGE = "quorvex")
}

#' Bivariate normal upper-orthant probability (Genz's method)
#'
#' `bvnd(h, k, rho)` is P(X > h, Y > k) for a standard bivariate normal pair
#' (X, Y) with correlation `rho`, by Genz's BVND method: Gauss-Legendre
#' quadrature (6, 12 or 20 points as |rho| grows past 0.3 and 0.75) of the
#' Drezner-Wesolowsky integral for |rho| < 0.925, an asymptotic expansion with
#' a corrective integral for 0.925 <= |rho| < 1, and the degenerate closed
#' form for |rho| >= 1. The univariate values come from [pnorm5()], so results
#' lie within about 1.5e-7 of the exact probability.
#'
#' Infinite limits are answered here rather than by the routine, whose
#' arithmetic gives NaN for them at most correlations: a limit of `Inf` gives
#' 0, `h = -Inf` gives P(Y > k) = `pnorm5(-k)` (and `k = -Inf` likewise), and
#' both at `-Inf` give 1, for every correlation that is not NaN.
#'
#' A NaN correlation forms no integral: the result is
#' `pnorm5(k) - pnorm5(h)` when `k > h` and `-0` otherwise. A correlation
#' beyond 1 in absolute value is treated as 1 or -1.
#'
#' @param h,k Numeric vectors of lower limits for X and for Y.
#' @param rho Numeric vector of correlations.
#' @return A double vector. The arguments are recycled to the length of the
#'   longest, as R's arithmetic does; if any has length zero the result is
#'   empty.
#' @seealso [band_exit()], [pnorm5()]
#' @export
#' @examples
#' bvnd(0, 0, 0.5)          # 1/4 + asin(0.5) / (2 * pi)
#' bvnd(c(-1, 0, 1), 0.5, c(-0.3, 0.95))
bvnd <- function(h, k, rho) {
  h <- check_normal_arg(h, "h")
  k <- check_normal_arg(k, "k")
  rho <- check_normal_arg(rho, "rho")
  warn_partial_recycling(h, k, rho)
  out <- .Call("quorvex_bvnd", h, k, rho, PACKAGE = "quorvex")
  infinite_limits(out, h, k, rho)
}

# The routine's arithmetic turns an infinite limit into NaN for most
# correlations (Inf - Inf inside its integrals), though the probability is
# plain: an infinite upper limit leaves nothing, an infinite lower one leaves
# the other margin, taken from pnorm5() as the routine's own margins are.
# A NaN correlation keeps the routine's documented answer.
infinite_limits <- function(out, h, k, rho) {
  n <- length(out)
  if (n == 0) return(out)
  h <- rep_len(h, n)
  k <- rep_len(k, n)
  at <- which((is.infinite(h) | is.infinite(k)) & !is.na(rho[(seq_len(n) - 1) %% length(rho) + 1]))
  if (length(at) == 0) return(out)
  hi <- h[at]
  ki <- k[at]
  out[at] <- ifelse(hi == Inf | ki == Inf, 0,
             ifelse(hi == -Inf & ki == -Inf, 1,
             ifelse(hi == -Inf, pnorm5(-ki), pnorm5(-hi))))
  out
}

#' Band-exit probability of a bivariate normal pair
#'
#' `band_exit(a, rho)` is P(|Z1| < a, |Z2| >= a) for a standard bivariate
#' normal pair with correlation `rho`: the chance that the first component
#' lies inside the band (-a, a) and the second outside it. It is formed by
#' inclusion-exclusion from two [pnorm5()] values and four [bvnd()] values,
#' and is the term that the chain bound sums over the links of its chain.
#'
#' For `a > 0` and |rho| >= 1 the band is never left and the result is 0;
#' `a = 0` gives exactly 0. The formula is applied as it stands for `a < 0`,
#' where it gives a negative number.
#'
#' @param a Numeric vector of band half-widths (thresholds).
#' @param rho Numeric vector of correlations.
#' @return A double vector, with `a` and `rho` recycled as in R's arithmetic;
#'   empty if either is empty.
#' @seealso [bvnd()]
#' @export
#' @examples
#' band_exit(c(1, 2, 3), 0.5)
#' # the first component stays in, the second leaves:
#' band_exit(2, 0)   # equals D * (1 - D) with D = pnorm5(2) - pnorm5(-2)
band_exit <- function(a, rho) {
  a <- check_normal_arg(a, "a")
  rho <- check_normal_arg(rho, "rho")
  warn_partial_recycling(a, rho)
  .Call("quorvex_band_exit", a, rho, PACKAGE = "quorvex")
}

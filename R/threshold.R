# The threshold at which the tree or chain bound equals alpha, and how to show it.
#
# The chain is built once; the solver then sees the bound only as a function
# of the threshold, whose every evaluation is one native band sum over the
# links. The bound lies between the single-test error (no other statistic
# adds anything) and the Bonferroni sum (every link adds a full tail), so
# their thresholds bracket the root.

#' Family-wise threshold from the tree or chain bound
#'
#' Finds the threshold c at which [fwer_bound()] equals `alpha`, so that
#' rejecting every statistic with \eqn{|Z_i| \ge c}{|Z_i| >= c} keeps the
#' family-wise error at or below `alpha` for Gaussian statistics whose
#' correlations are the uncentred correlations of the rows of `x` (with
#' `center = TRUE`, the ordinary correlations).
#'
#' The tree (or chain) is built once; the threshold is found to within 1e-10
#' between the single-test threshold and the Bonferroni threshold. For
#' comparison the result also holds the Bonferroni and Sidak thresholds for
#' the number of rows used, and `m_eff`, the number of independent tests
#' whose Sidak threshold equals this threshold.
#'
#' @inheritParams fwer_bound
#' @param x Numeric matrix: rows are variables, columns observations (see
#'   [fwer_bound()] for what each method accepts). For the `print` and
#'   `plot` methods, the object `critical_value()` returned.
#' @param alpha Family-wise error rate, strictly between 0 and 1.
#' @return An object of class `quorvex_threshold`: a list with `crit` (the
#'   threshold), `alpha`, `bound` (the bound at `crit`), `single`,
#'   `bonferroni` and `sidak` (the thresholds of one test and of those
#'   corrections for `tests` tests), `m_eff`, `tests` (the number of rows
#'   used), `links` (the data frame of [tree_links()] or [chain_links()]),
#'   `method`, `order` (the tree bound's order; absent for the chain),
#'   `window` (the tree's window; `NULL` for every pair and for the
#'   chain) and `chromosomes`: for the tree, a data frame with one row per
#'   chromosome (a single one when `chromosome` is `NULL`) and columns
#'   `chromosome`, `markers` (rows used), `dropped` (rows left out for having
#'   no variation), `bound` (that chromosome's tree bound at `crit`; they add
#'   up to `bound`) and `m_eff` (the independent tests with that
#'   chromosome's error at `crit`); `NULL` for the chain.
#' @seealso [fwer_mc()] to see by simulation how close the bound is.
#' @examples
#' set.seed(1)
#' # random walks of 100 subjects over 40 time points: rows are the time
#' # points, and neighbouring ones are strongly correlated
#' x <- apply(matrix(rnorm(100 * 40), 100), 1, cumsum)
#' th <- critical_value(x, alpha = 0.05)
#' th
#' plot(th)
#' critical_value(x, chromosome = rep(c("A", "B"), each = 20))
#' @importFrom stats pnorm qnorm uniroot
#' @export
critical_value <- function(x, alpha = 0.05, n = ncol(x),
                           threads = getOption("quorvex.threads", 1L),
                           progress = interactive(), method = c("tree", "chain"),
                           window = default_window, center = FALSE, chromosome = NULL,
                           order = 2L) {
  method <- check_method(method)
  if (method == "tree") {
    alpha <- check_alpha(alpha)
    order <- check_order(order)
    if (is.matrix(x)) check_n(n)
    return(tree_threshold(x, alpha, window, center, chromosome, threads, progress,
                          order = order))
  }
  if (!missing(order)) check_chain_order(order)
  x <- chain_input(x, center, chromosome)
  x <- check_x(x)
  alpha <- check_alpha(alpha)
  n <- check_n(n)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  x <- check_scale(x, n)
  links <- native_links(x, n, threads, progress)
  tests <- nrow(x)
  single <- stats::qnorm(alpha / 2, lower.tail = FALSE)
  bonferroni <- bonferroni_threshold(alpha, tests)
  crit <- solve_threshold(function(c) bound_from_links(links$cor, c, threads),
                          alpha, single, bonferroni)
  structure(list(
    crit = crit,
    alpha = alpha,
    bound = bound_from_links(links$cor, crit, threads),
    single = single,
    bonferroni = bonferroni,
    sidak = sidak_threshold(alpha, tests),
    m_eff = effective_tests(crit, alpha),
    tests = tests,
    links = links,
    method = "chain",
    window = NULL,
    chromosomes = NULL
  ), class = "quorvex_threshold")
}

bonferroni_threshold <- function(alpha, tests) {
  stats::qnorm(alpha / (2 * tests), lower.tail = FALSE)
}

# The level per test that gives alpha over independent tests,
# 1 - (1 - alpha)^(1 / tests), formed without cancellation.
sidak_threshold <- function(alpha, tests) {
  stats::qnorm(-expm1(log1p(-alpha) / tests) / 2, lower.tail = FALSE)
}

# Inverse of sidak_threshold() in the number of tests.
effective_tests <- function(crit, alpha) {
  log1p(-alpha) / log1p(-2 * stats::pnorm(crit, lower.tail = FALSE))
}

# The threshold where bound(c) = alpha, for a bound that falls through alpha
# between lower and upper. The bracket comes from exact normal tails while the
# bound uses the library's normal approximation, so at a bracket end that
# sits on the root the two can disagree in the seventh digit; the bracket is
# then widened a little rather than the search given up.
solve_threshold <- function(bound, alpha, lower, upper, tol = 1e-10) {
  excess <- function(c) bound(c) - alpha
  step <- 1e-3
  f_lower <- excess(lower)
  while (f_lower < 0 && lower > step) {
    lower <- lower - step
    step <- 2 * step
    f_lower <- excess(lower)
  }
  step <- 1e-3
  f_upper <- excess(upper)
  while (f_upper > 0 && step < 64) {
    upper <- upper + step
    step <- 2 * step
    f_upper <- excess(upper)
  }
  if (!(f_lower >= 0 && f_upper <= 0)) {
    stop("the bound does not fall through alpha = ", format(alpha),
         " between the thresholds ", format(lower), " and ", format(upper), ".", call. = FALSE)
  }
  if (f_lower == 0) return(lower)
  if (f_upper == 0) return(upper)
  stats::uniroot(excess, c(lower, upper), f.lower = f_lower, f.upper = f_upper,
                 tol = tol, maxiter = 1000)$root
}

# The name of the Sidak correction, spelt properly where the locale can show it.
sidak_label <- function() {
  if (isTRUE(l10n_info()[["UTF-8"]])) "\u0160id\u00e1k" else "Sidak"
}

#' @describeIn critical_value Prints the thresholds as a small table.
#' @param digits Digits after the decimal point of the thresholds, a whole
#'   number from 0 to 15.
#' @param ... Further arguments: ignored by `print`; passed to
#'   [graphics::plot()] by `plot`, where they replace the defaults they name
#'   (`col`, `lwd`, `log`, `ylim`, `xlab`, `ylab`, `type`); `col` and `lwd`
#'   also mark the chain bound's threshold and legend.
#' @export
print.quorvex_threshold <- function(x, digits = 4, ...) {
  digits <- check_digits(digits)
  cat("Family-wise threshold for ", x$tests, " correlated statistics at alpha = ",
      format(x$alpha), "\n\n", sep = "")
  table <- data.frame(
    threshold = formatC(c(x$crit, x$bonferroni, x$sidak, x$single), digits = digits,
                        format = "f"),
    tests = c(formatC(x$m_eff, digits = 1, format = "f"), rep(x$tests, 2), 1),
    row.names = c(bound_label(x), "Bonferroni", sidak_label(), "single test")
  )
  names(table) <- c("threshold", "tests")
  print(table, right = TRUE)
  cat("\nFor the ", bound_label(x), ", tests is m_eff: the number of independent tests with ",
      "the same threshold.\n", sep = "")
  print_chromosomes(x, digits)
  invisible(x)
}

#' @describeIn critical_value Draws the tree or chain bound and the Bonferroni bound
#'   against the threshold on a log scale, with `alpha` and the thresholds
#'   marked.
#' @param y Unused.
#' @param npoints Number of thresholds at which the bounds are drawn.
#' @importFrom graphics abline legend lines plot points
#' @export
plot.quorvex_threshold <- function(x, y, npoints = 200,
                                   threads = getOption("quorvex.threads", 1L), ...) {
  npoints <- check_count(npoints, "npoints")
  threads <- check_threads(threads)
  # where the bound falls from 1 through alpha; for many tests the single-test
  # threshold lies far to the left of that and is left out
  from <- max(x$single - 0.3, x$crit - 1.2, 0.05)
  grid <- seq(from, x$bonferroni + 0.6, length.out = max(npoints, 2))
  chain <- threshold_bound(x, grid, threads)
  bonf <- 2 * x$tests * stats::pnorm(grid, lower.tail = FALSE)
  # a bound above 1 says nothing; below the plot it is clipped by the region.
  # Arguments in ... replace these defaults rather than collide with them.
  args <- utils::modifyList(
    list(type = "l", log = "y", lwd = 2, col = "black", ylim = c(x$alpha / 20, 1),
         xlab = "threshold c", ylab = "bound on P(max |Z| >= c)"),
    list(...)
  )
  do.call(graphics::plot, c(list(grid, pmin(chain, 1)), args))
  chain_col <- args$col[1]
  chain_lwd <- args$lwd[1]
  lines(grid, pmin(bonf, 1), lty = 2, col = "grey40", lwd = 2)
  abline(h = x$alpha, col = "firebrick", lty = 3)
  abline(v = c(x$crit, x$bonferroni, x$single), col = c(chain_col, "grey40", "grey70"),
         lty = c(1, 2, 3))
  points(c(x$crit, x$bonferroni), rep(x$alpha, 2), pch = 19, col = c(chain_col, "grey40"))
  # low thresholds and low bounds: the corner the curves never reach
  # the single-test line is named only where it is drawn
  shown <- c(TRUE, TRUE, TRUE, x$single >= from)
  legend("bottomleft", bty = "n", inset = 0.02, cex = 0.9,
         lty = c(1, 2, 3, 3)[shown], lwd = c(chain_lwd, 2, 1, 1)[shown],
         col = c(chain_col, "grey40", "firebrick", "grey70")[shown],
         legend = c(sprintf("%s: threshold %.3f (m_eff %.1f)", bound_label(x), x$crit, x$m_eff),
                    sprintf("Bonferroni: threshold %.3f (%d tests)", x$bonferroni, x$tests),
                    sprintf("alpha = %s", format(x$alpha)),
                    sprintf("single test: threshold %.3f", x$single))[shown])
  invisible(x)
}

# The permutation family-wise error and threshold: the same native
# simulation as fwer_mc() (fwer_mc.R), with the outcome permuted instead of
# Gaussian draws, over the rows the model layer gives.

#' Permutation family-wise error and threshold
#'
#' `fwer_perm()` estimates the family-wise error at each threshold by
#' permuting the outcome `y` (one value per column of `x`) and taking the
#' largest score statistic over the rows; `perm_threshold()` gives the
#' threshold itself, for a side-by-side with [critical_value()].
#'
#' With `center = TRUE` the statistic of row i is
#' \deqn{z_i = \sqrt{N - 1}\, \frac{\tilde x_i \cdot (y - \bar y)}{|\tilde x_i|\, |y - \bar y|},}{z_i = sqrt(N - 1) (x~_i . (y - ybar)) / (|x~_i| |y - ybar|),}
#' with \eqn{\tilde x_i}{x~_i} the centred row: \eqn{\sqrt{N-1}}{sqrt(N - 1)}
#' times the correlation of the row with the outcome, the score statistic of a
#' regression with intercept. Over all permutations each \eqn{z_i} has mean
#' 0 and variance 1 and two statistics have exactly the correlation of their
#' centred rows: the correlations the bound uses with `center = TRUE`. With
#' `center = FALSE` it is \eqn{z_i = \sqrt{N}\, x_i \cdot y / (|x_i|\,|y|)}{z_i
#' = sqrt(N) (x_i . y) / (|x_i| |y|)}, rows and outcome as given (the
#' statistic of a model without intercept, for rows and an outcome already
#' adjusted); permutations then match the uncentred correlations only when
#' the rows have mean zero.
#'
#' With `covariates` (and optionally `weights`), permuting `y` itself would
#' break its relation to the covariates and test the wrong null hypothesis.
#' The permutations are then those of Freedman and Lane (1983): the
#' residuals \eqn{e = (I - H) W^{1/2} y}{e = (I - H) W^(1/2) y} of the
#' outcome on the covariates (H the projection on the columns of
#' \eqn{W^{1/2}C}{W^(1/2) C}, the intercept included) are permuted, and
#' each permuted vector \eqn{\pi e}{pi e} gives the score statistics of the
#' regression of \eqn{\hat y + \pi e}{yhat + pi e} on the covariates and
#' row i,
#' \deqn{z_i = \sqrt{N - k}\, \frac{\tilde x_i \cdot \pi e}{|\tilde x_i|\, |(I - H)\pi e|},}{z_i = sqrt(N - k) (x~_i . pi e) / (|x~_i| |(I - H) pi e|),}
#' with \eqn{\tilde x_i = (I - H) W^{1/2} x_i}{x~_i = (I - H) W^(1/2) x_i}
#' and k the number of independent covariate columns: the
#' covariate-adjusted statistic with the residual variance of its own null
#' fit. The permutation assumes that the errors of the null model are
#' exchangeable across observations: independent with equal variance (in
#' the metric of the weights), which the residuals approximate; it is exact
#' only asymptotically, not for small samples with influential covariate
#' values, and it is not valid for related individuals, for a trait whose
#' variance differs between groups, or for residuals of a logistic fit
#' whose Pearson residuals are far from exchangeable (few cases, strong
#' covariates). With `weights`, `y` is the working response of a weighted
#' linear model or the working residuals of [null_weights()] (the same
#' residuals once the covariates are projected out), and what is permuted
#' are the Pearson residuals \eqn{W^{1/2}}{W^(1/2)} times them.
#'
#' Permutation j is a Fisher-Yates shuffle driven by the counter-based
#' generator Philox4x32-10, keyed by two numbers drawn from R's generator:
#' call [set.seed()] first for a reproducible result; it does not depend on
#' the number of threads.
#'
#' @inheritParams fwer_mc
#' @param y Numeric outcome, one finite value per observation of `x`, not
#'   all equal (with a model and `na = "drop"`, NA marks an observation to
#'   leave out).
#' @param nperm Number of permutations, a positive whole number.
#' @return `fwer_perm()`: a data frame with one row per threshold: `crit`,
#'   `fwer` (the fraction of permutations whose largest statistic reached
#'   the threshold), `se` and `nperm`.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(5 * 30), 5)
#' y <- rnorm(30)
#' fwer_perm(x, y, c(2, 2.5), nperm = 2000)
#' perm_threshold(x, y, alpha = 0.05, nperm = 2000)
#' @export
fwer_perm <- function(x, y, crit, nperm = 10000, center = TRUE,
                      alternative = c("two.sided", "greater", "less"),
                      threads = getOption("quorvex.threads", 1L), progress = interactive(),
                      variables = c("rows", "columns"), covariates = NULL, weights = NULL,
                      data = NULL, na = c("refuse", "drop")) {
  x <- orient_x(x, variables, !missing(variables))
  args <- check_perm_args(x, y, nperm, center, alternative, threads, progress,
                          covariates, data, weights, na)
  crit <- check_crit(crit)
  out <- simulate_native(args$x, args$y, crit, args$nperm, args$center, args$side,
                         args$threads, args$progress, model = args$model)
  fwer <- out$hits / args$nperm
  with_dropped(data.frame(crit = crit, fwer = fwer, se = sqrt(fwer * (1 - fwer) / args$nperm),
                          nperm = args$nperm), out, args$x, args$model)
}

#' @rdname fwer_perm
#' @param alpha Family-wise error rate, from 1e-300 to 0.5.
#' @return `perm_threshold()`: a data frame with one row: `alpha`, `crit`
#'   (the type 1 quantile of the permutation maxima at 1 - alpha, that is the
#'   smallest maximum with at least a fraction 1 - alpha of the maxima at or
#'   below it, so that declaring \eqn{|z_i| > }{|z_i| > }`crit` has a
#'   family-wise error of at most alpha among these permutations) and
#'   `nperm`. That estimates the level only when `nperm` is well above
#'   `1 / alpha`: with fewer permutations the quantile is their largest
#'   maximum, which a further permutation exceeds with probability about
#'   `1 / (nperm + 1)`, and a warning says so.
#' @importFrom stats quantile
#' @export
perm_threshold <- function(x, y, alpha = 0.05, nperm = 10000, center = TRUE,
                           alternative = c("two.sided", "greater", "less"),
                           threads = getOption("quorvex.threads", 1L),
                           progress = interactive(), variables = c("rows", "columns"),
                           covariates = NULL, weights = NULL, data = NULL,
                           na = c("refuse", "drop")) {
  x <- orient_x(x, variables, !missing(variables))
  args <- check_perm_args(x, y, nperm, center, alternative, threads, progress,
                          covariates, data, weights, na)
  alpha <- check_alpha(alpha)
  # the type 1 quantile at 1 - alpha of fewer than 1 / alpha maxima is their
  # largest: a threshold whose level the permutations cannot tell
  if (args$nperm * alpha < 1) {
    warning("nperm = ", args$nperm, " permutations cannot resolve alpha = ", format(alpha),
            ": the threshold is the largest permutation maximum, which a further permutation ",
            "exceeds with probability about 1 / (nperm + 1) = ",
            format(1 / (args$nperm + 1), digits = 3), ". Use nperm of at least ",
            format(ceiling(1 / alpha), big.mark = ",", scientific = FALSE), ".", call. = FALSE)
  }
  out <- simulate_native(args$x, args$y, 1, args$nperm, args$center, args$side,
                         args$threads, args$progress, keep = TRUE, model = args$model)
  crit <- stats::quantile(out$maxima, 1 - alpha, type = 1, names = FALSE)
  with_dropped(data.frame(alpha = alpha, crit = crit, nperm = args$nperm), out, args$x,
               args$model)
}

check_perm_args <- function(x, y, nperm, center, alternative, threads, progress,
                            covariates = NULL, data = NULL, weights = NULL,
                            na = c("refuse", "drop")) {
  center <- check_sim_flag(center, "center")
  adjusted <- !is.null(covariates) || !is.null(weights)
  if (adjusted) {
    outcome <- check_sim_outcome(y, if (is_genotype_source(x)) as_genotype_source(x)$individuals
                                 else if (is.matrix(x)) ncol(x) else length(y), missing = TRUE)
    model <- check_model(x, covariates, data, weights, na, outcome = outcome)
  } else {
    model <- NULL
  }
  source <- check_sim_source(x, center, model = model)
  y <- if (adjusted) check_model_residuals(outcome, model) else check_sim_outcome(y, source$N)
  nperm <- check_count(nperm, "nperm")
  side <- check_sim_side(alternative)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  list(x = source$x, y = y, nperm = nperm, center = source$center, side = side,
       threads = threads, progress = progress, model = model)
}

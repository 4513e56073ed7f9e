# Simulated and permutation family-wise error, to see how close the bound is
# and to have the permutation threshold beside it.
#
# Both run natively: simulation j forms Z = x y_j / |x_i| row by row and keeps
# only the largest statistic, with y_j standard normals (fwer_mc) or the
# standardized outcome in a permuted order (fwer_perm). The draws come from
# Philox4x32-10, a counter-based generator, keyed by two 32-bit words taken
# from R's generator: simulation j's draws are a function of the key and j
# alone, so threads need no shared generator state, a block of rows can make
# them again instead of storing them, and a result depends on set.seed() and
# the number of simulations only. R's own normal generator would cost more
# per simulation than the whole product on all cores, and can run on one
# thread only.

#' Monte Carlo family-wise error at given thresholds
#'
#' Estimates \eqn{P(\max_i |Z_i| \ge c)}{P(max_i |Z_i| >= c)} for Gaussian
#' statistics \eqn{Z = x e / |x_i|}{Z_i = x[i, ] e / |x[i, ]|} with \eqn{e}
#' a vector of independent standard normals, the statistics whose
#' correlations are the ordinary correlations of the rows of `x` (the
#' default `center = TRUE`; the uncentred ones with `center = FALSE`), the
#' statistics [fwer_bound()] bounds with the same arguments. Compare it with
#' [fwer_bound()] to see how tight the bound is.
#'
#' The simulations run natively on `threads` threads and can be interrupted.
#' Their normals come from the counter-based generator Philox4x32-10 (by the
#' ziggurat method on 53-bit uniforms), keyed by two numbers drawn from R's
#' generator: call [set.seed()] first for a reproducible result. A call takes
#' exactly two uniforms from R's stream, the result does not depend on the
#' number of threads, and with the same seed a larger `nsim` repeats the first
#' simulations exactly. Rows are scaled by their largest absolute value before
#' anything is squared, so rows of any finite size give the same result.
#'
#' With `covariates` or `weights` the rows are those of the adjusted model
#' (see the section Covariates and weights of [fwer_bound()]), so the
#' simulated statistics have the covariate-adjusted correlations: the
#' Monte Carlo check of a threshold [critical_value()] gave for the same
#' model.
#'
#' @inheritParams chain_bound
#' @inheritParams fwer_bound
#' @param x Numeric matrix (rows are variables, columns observations, unless
#'   `variables = "columns"`), a data frame of numeric columns, or a
#'   genotype source: a PLINK fileset from [plink_fileset()] or a `BEDMatrix`
#'   object, whose markers are the variables. A genotype source is decoded a block of markers at a time, never
#'   whole; each missing genotype counts as the marker's mean of the observed
#'   ones, the markers are always centred, and markers without variation are
#'   left out, said in a message and counted in the `"dropped"` attribute of
#'   the result.
#' @param nsim Number of simulations, a positive whole number.
#' @param n Accepted for a call like the other functions'; a divisor common
#'   to all rows does not change the correlations, so it does not change
#'   the result.
#' @param center Whether to subtract each row's mean first (the default),
#'   for statistics whose correlations are the rows' ordinary correlations;
#'   as in [fwer_bound()], missing values take the row mean and rows without
#'   variation are left out, said in a message and counted.
#' @param alternative `"two.sided"` counts simulations where some
#'   \eqn{|Z_i| \ge c}{|Z_i| >= c}, `"greater"` where some
#'   \eqn{Z_i \ge c}{Z_i >= c}, `"less"` where some
#'   \eqn{-Z_i \ge c}{-Z_i >= c}.
#' @param traits `NULL` (one trait), or the traits' K x K correlation (or
#'   an N x K phenotype matrix, after the covariates when given) as in
#'   [fwer_bound()]: each simulation then draws K independent sets of
#'   statistics and mixes them by a square root of that correlation (its
#'   Cholesky factor), which gives the statistics of every variable and
#'   trait the correlations r_jj' rho_kk', and the maximum is taken over all
#'   p x K of them. It costs K times the simulations of one trait.
#' @return A data frame with one row per threshold: `crit`, `fwer` (the
#'   fraction of simulations in which the largest statistic reached the
#'   threshold), `se` (its standard error) and `nsim`; its attribute
#'   `"dropped"` counts the rows left out (always 0 for a matrix).
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(5 * 20), 5)
#' fwer_mc(x, c(2, 2.5), nsim = 2000)
#' @importFrom stats runif
#' @export
fwer_mc <- function(x, crit, nsim = 10000, n = ncol(x), center = TRUE,
                    alternative = c("two.sided", "greater", "less"),
                    threads = getOption("quorvex.threads", 1L), progress = interactive(),
                    variables = c("rows", "columns"), covariates = NULL, weights = NULL,
                    data = NULL, na = c("refuse", "drop"), traits = NULL) {
  x <- orient_x(x, variables, !missing(variables))
  center <- check_sim_flag(center, "center")
  model <- check_model(x, covariates, data, weights, na)
  source <- check_sim_source(x, center, n, model)
  rho <- check_traits(traits, source$N, model)
  crit <- check_crit(crit)
  nsim <- check_nsim(nsim)
  side <- check_sim_side(alternative)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  out <- simulate_native(source$x, NULL, crit, nsim, source$center, side, threads, progress,
                         model = model, mix = trait_mix(rho))
  fwer <- out$hits / nsim
  with_dropped(data.frame(crit = crit, fwer = fwer, se = sqrt(fwer * (1 - fwer) / nsim),
                          nsim = nsim), out, source$x, model)
}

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

# The native simulations; plan cuts the work (round, block rows, task
# simulations, depth, portable product) and never changes a result. A
# genotype source is decoded natively a block of markers at a time; when
# its markers do not fit one block, each block runs every simulation of a
# round (2^20 of them), so the file is read once per round. That the
# blocks' maxima combine into the whole's rests on the counter-based draws:
# each block makes simulation j's draws again from the key and j. With
# traits, mix is a K x K matrix whose product with its transpose is the
# traits' correlation: each simulation mixes K draws into K traits.
simulate_native <- function(x, y, crit, nsim, center, side, threads, progress,
                            keep = FALSE, plan = c(0, 0, 0, 0, 0), model = NULL,
                            mix = NULL) {
  key <- floor(stats::runif(2L) * 4294967296)
  plan <- as.double(plan)
  native <- model_native(model, portable = plan[5] != 0)
  source <- as_source(x, center = if (is_genotype_source(x)) TRUE else center)
  out <- .Call("quorvex_simulate", source$native, as.double(seq_len(source$markers)),
               source$center, native, y, crit, nsim, 0, key, side, threads, progress, keep, plan,
               mix, PACKAGE = "quorvex")
  out$source <- source
  out
}

# What the simulations run over: a checked matrix, or a genotype source as
# its fileset (genotypes are always centred).
# With a model, rows are imputed, centred and projected by the layer, so a
# matrix may hold NA and constant rows, and N counts the observations of x
# before any is dropped.
check_sim_source <- function(x, center, n = ncol(x), model = NULL) {
  if (is_genotype_source(x)) {
    fs <- as_genotype_source(x)
    return(list(x = fs, center = TRUE, N = fs$individuals))
  }
  if (!is.null(model)) {
    x <- check_source_matrix(x)
    check_n(n)
    return(list(x = x, center = FALSE, N = ncol(x)))
  }
  # missing values and rows without variation as the tree takes them: the
  # layer imputes, and a constant row (centred) or an all-zero one is left out
  x <- check_source_matrix(check_x_shape(x))
  x <- check_scale(x, check_n(n))
  list(x = x, center = center, N = ncol(x))
}

# Genotype markers with no variation carry no test: say how many were left
# out, in the words the bound uses, and keep the count with the result.
with_dropped <- function(result, out, source, model = NULL) {
  k <- out$dropped
  # the source the native call read, or the x it was handed
  src <- if (!is.null(out$source)) out$source else as_source(source)
  what <- src$unit
  if (k >= src$markers) {
    argument_error("x has no ", what, " with variation: every ", what, " is constant",
                   if (!is.null(model)) " or explained by the covariates", ".")
  }
  report_no_variation(k, what, src, adjusted = !is.null(model))
  attr(result, "dropped") <- k
  if (!is.null(model)) attr(result, "dropped_observations") <- model$dropped_observations
  result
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

check_sim_flag <- function(v, name) {
  if (!is.logical(v) || length(v) != 1 || is.na(v)) {
    argument_error(name, " must be TRUE or FALSE; it is ", describe_value(v), ".")
  }
  v
}

# 0, 1, 2 for the native side.
check_sim_side <- function(alternative) {
  choices <- c("two.sided", "greater", "less")
  if (identical(alternative, choices)) return(0L)
  if (!is.character(alternative) || length(alternative) != 1 || is.na(alternative) ||
      !alternative %in% choices) {
    argument_error("alternative must be one of \"two.sided\", \"greater\" or \"less\"; it is ",
                   describe_value(alternative), ".")
  }
  match(alternative, choices) - 1L
}

# missing: NA is allowed (a model then refuses it or drops the observation).
check_sim_outcome <- function(y, N, missing = FALSE) {
  if (!is.numeric(y) || !is.null(dim(y)) && length(dim(y)) > 1 && min(dim(y)) > 1) {
    argument_error("y must be a numeric vector, one value per column of x; it is ",
                   describe_value(y), ".")
  }
  if (length(y) != N) {
    argument_error("y must hold one value per column of x (", N, "); it has ", length(y), ".")
  }
  bad <- which(if (missing) is.infinite(y) | is.nan(y) else !is.finite(y))
  if (length(bad)) {
    argument_error("y must contain only finite values; element ", bad[1], " is ",
                   format(y[bad[1]]), ".")
  }
  seen <- y[!is.na(y)]
  if (length(seen) == 0 || all(seen == seen[1])) {
    argument_error("y must not be constant; every value is ", format(seen[1]), ".")
  }
  as.double(y)
}

# A square root of the traits' correlation: its Cholesky factor, or, for a
# singular one, from its eigenvectors.
trait_mix <- function(rho) {
  if (is.null(rho)) return(NULL)
  L <- tryCatch(t(chol(rho)), error = function(e) NULL)
  if (is.null(L)) {
    e <- eigen(rho, symmetric = TRUE)
    L <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), nrow(rho))
  }
  L
}

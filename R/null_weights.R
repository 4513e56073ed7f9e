# The null model of a generalized linear model, for the weights of its score
# statistics. The fit is stats::glm.fit on the same design the layer
# projects on, so that its weights and the covariates cannot disagree about
# which observations or columns there are.

#' Weights of the null model for case-control and other GLM traits
#'
#' Fits the null model `y ~ covariates` of a generalized linear model with
#' [stats::glm.fit()] and returns its working weights and working residuals.
#' The score statistic of a marker g added to that model is
#' \eqn{g'(y - \hat\mu)}{g'(y - mu)} over its null standard deviation, and
#' the statistics of two markers then have the correlation
#' \deqn{r_{ij} = \frac{g_i' P g_j}{\sqrt{g_i' P g_i\; g_j' P g_j}},\quad P = W - WC(C'WC)^{-1}C'W,}{r_ij = g_i'Pg_j / sqrt(g_i'Pg_i g_j'Pg_j), P = W - WC(C'WC)^-1 C'W,}
#' with C the covariates (the intercept included) and W the weights of the
#' null fit, \eqn{\hat\mu(1 - \hat\mu)}{mu (1 - mu)} for logistic regression.
#' Give the weights and the same covariates to [critical_value()] (or any
#' function that takes `x`) for the threshold of those statistics.
#'
#' Without covariates the null fit of a logistic regression has one fitted
#' probability for everyone, so W is a multiple of the identity and the
#' statistics have the plain (centred) correlations of the genotypes: the
#' weights matter only when covariates make the fitted probabilities differ.
#'
#' The threshold takes the score statistics to be Gaussian. For a binary
#' trait that holds well for common variants; for rare variants in a study
#' with few cases (expected minor-allele counts among cases of a few dozen
#' or fewer) a score statistic's tails are skewed and lighter or heavier
#' than the normal's, so the family-wise error of any Gaussian threshold,
#' this one included, can be off. Leave such markers out, or check them with
#' a saddlepoint or exact test.
#'
#' @param y The trait, one value per observation: for `binomial()`, 0 and 1
#'   (or `FALSE`/`TRUE`), 1 for cases.
#' @param covariates `NULL` (intercept only), a numeric matrix or data frame
#'   with one row per observation (factors and text columns expanded by
#'   [stats::model.matrix()]; a column named `id` or `IID` matches rows to
#'   the individuals of `x`), or a one-sided formula evaluated in `data`;
#'   as for [critical_value()].
#' @param family A [stats::family()] object; logistic regression by default.
#' @param data A data frame for a `covariates` formula.
#' @param x Optional: the genotypes the weights are for (a matrix, or a
#'   fileset from [plink_fileset()]), whose individual ids an `id` column of
#'   `covariates` is matched with and whose observations `y` follows.
#' @param na `"refuse"` (the default) refuses a missing value in `y` or the
#'   covariates, naming where it is; `"drop"` leaves those observations out
#'   of the fit and gives them `NA` weights and residuals, which the other
#'   functions then leave out too when given `na = "drop"`.
#' @return A list: `weights` (the working weights, one per observation, `NA`
#'   for those left out), `residuals` (the working residuals
#'   \eqn{(y - \hat\mu) / w}{(y - mu) / w}, which [fwer_perm()] takes as its
#'   `y` with these weights), `fitted` (\eqn{\hat\mu}{mu}), `coefficients`,
#'   `converged` and `family`.
#' @examples
#' set.seed(1)
#' n <- 200
#' age <- rnorm(n)
#' case <- rbinom(n, 1, plogis(-0.5 + age))
#' nw <- null_weights(case, cbind(age = age))
#' summary(nw$weights)
#' g <- matrix(rbinom(20 * n, 2, 0.3), 20)
#' critical_value(g, covariates = cbind(age = age), weights = nw$weights)
#' @export
null_weights <- function(y, covariates = NULL, family = stats::binomial(), data = NULL,
                         x = NULL, na = c("refuse", "drop")) {
  na <- check_na(na)
  if (!inherits(family, "family")) {
    argument_error("family must be a family object such as binomial(); it is ",
                   describe_value(family), ".")
  }
  if (is.logical(y) && !all(is.na(y))) y <- as.double(y)
  if (!is.numeric(y) || !is.null(dim(y)) && length(dim(y)) > 1 && min(dim(y)) > 1) {
    argument_error("y must be a numeric vector, one value per observation; it is ",
                   describe_value(y), ".")
  }
  y <- as.double(y)
  N <- length(y)
  ids <- NULL
  if (!is.null(x)) {
    if (is_genotype_source(x)) {
      fs <- as_genotype_source(x)
      ids <- fs$samples$id
      n_x <- fs$individuals
    } else if (is.matrix(x)) {
      ids <- colnames(x)
      n_x <- ncol(x)
    } else {
      argument_error("x must be a matrix or a genotype fileset; it is ", describe_value(x), ".")
    }
    if (N != n_x) {
      argument_error("y must hold one value per observation of x (", n_x, "); it has ", N, ".")
    }
  }
  bad <- which(is.infinite(y))
  if (length(bad)) {
    argument_error("y must be finite or NA; element ", bad[1], " is ", format(y[bad[1]]), ".")
  }
  design <- check_covariate_design(covariates, data, N, ids)
  missing <- design$missing | is.na(y)
  if (any(missing) && na == "refuse") check_no_missing(design, NULL, y)
  keep <- which(!missing)
  if (family$family == "binomial" && any(!y[keep] %in% c(0, 1))) {
    bad <- keep[!y[keep] %in% c(0, 1)][1]
    argument_error("y must be 0 or 1 (1 for cases) for binomial(); element ", bad, " is ",
                   format(y[bad]), ".")
  }
  if (length(unique(y[keep])) < 2) {
    argument_error("y must not be constant over the observations used; every value is ",
                   format(y[keep][1]), ".")
  }
  fit <- tryCatch(stats::glm.fit(design$matrix[keep, , drop = FALSE], y[keep], family = family),
                  error = function(e) e)
  if (inherits(fit, "error")) {
    argument_error("The null model could not be fitted: ", conditionMessage(fit))
  }
  spread <- function(v) {
    out <- rep(NA_real_, N)
    out[keep] <- v
    out
  }
  if (any(missing)) {
    message(sum(missing), " observation", if (sum(missing) == 1) " has" else "s have",
            " a missing trait or covariate and ", if (sum(missing) == 1) "was" else "were",
            " left out of the fit.")
  }
  list(weights = spread(fit$weights), residuals = spread(fit$residuals),
       fitted = spread(fit$fitted.values), coefficients = fit$coefficients,
       converged = fit$converged, family = family)
}

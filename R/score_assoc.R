# Association results from the package's own score statistics, for a study
# whose genotypes are at hand and whose results are not: the statistics the
# permutations and the bound are about, in the table read_assoc() gives.
#
# The rows come through the model layer a block of markers at a time
# (mean-imputed, centred, adjusted for the covariates and weighted, as every
# function here reads them), so a genome costs a block in memory and the
# statistic is the one whose correlations the threshold uses.

#' Association results from score statistics of genotypes and an outcome
#'
#' For each marker (row) of `x`, the score statistic of a regression of `y`
#' on the marker with an intercept,
#' \deqn{z_i = \sqrt{N - 1}\, \frac{\tilde x_i \cdot (y - \bar y)}{|\tilde x_i|\, |y - \bar y|},}{z_i = sqrt(N - 1) (x~_i . (y - ybar)) / (|x~_i| |y - ybar|),}
#' with \eqn{\tilde x_i}{x~_i} the centred genotypes (missing ones at the
#' marker's mean): the statistic of [fwer_perm()], whose correlations are
#' those the bound uses for genotypes. Its two-sided p is that of a
#' standard normal. A marker without variation gets no statistic (`NA`).
#'
#' With `covariates` (and optionally `weights`), the statistic of the
#' regression of `y` on the covariates and the marker,
#' \deqn{z_i = \sqrt{N - k}\, \frac{\tilde x_i \cdot e}{|\tilde x_i|\, |e|},}{z_i = sqrt(N - k) (x~_i . e) / (|x~_i| |e|),}
#' with \eqn{e = (I - H) W^{1/2} y}{e = (I - H) W^(1/2) y} the outcome's
#' residuals on the covariates (H the projection on the columns of
#' \eqn{W^{1/2}C}{W^(1/2) C}, the intercept included),
#' \eqn{\tilde x_i = (I - H) W^{1/2} x_i}{x~_i = (I - H) W^(1/2) x_i} and k
#' the number of independent covariate columns: the unpermuted statistic of
#' [fwer_perm()] with the same arguments, and the statistics whose
#' correlations [critical_value()] uses with them. For a case–control
#' trait, give the working residuals and weights of [null_weights()]: the
#' statistic is then the logistic score test with the Pearson estimate of
#' the dispersion.
#'
#' @param x A genotype source (a PLINK fileset from [plink_fileset()],
#'   [pgen_fileset()], [bgen_file()], [vcf_file()], [genotype_file()]), a
#'   `BEDMatrix`, or a numeric matrix with markers in rows (row names as
#'   ids; `NA` at the row's mean).
#' @param y Numeric outcome, one finite value per individual, not all equal
#'   (with `covariates` or `weights` and `na = "drop"`, `NA` marks an
#'   individual to leave out).
#' @param block Markers read at a time from a fileset.
#' @param covariates,weights,data,na The covariate model, as for
#'   [critical_value()]: `NULL` (intercept only), a numeric matrix or data
#'   frame with one row per individual, or a one-sided formula evaluated in
#'   `data`; positive weights, one per individual; `na = "drop"` leaves out
#'   individuals with a missing covariate, weight or outcome.
#' @return Results of class `quorvex_assoc`, as [read_assoc()] gives them:
#'   one row per marker with `chromosome`, `position`, `id`, `a1` (the
#'   counted allele), `a2`, `z`, `p`, `neg_log10_p` and `line` (`NA`).
#' @examples
#' prefix <- file.path(tempdir(), "scores")
#' simulate_plink(prefix, markers = 200, individuals = 100, chromosomes = 2, seed = 8)
#' fs <- plink_fileset(prefix)
#' set.seed(8)
#' y <- rnorm(100)
#' head(score_assoc(fs, y))
#' age <- runif(100, 20, 70)
#' head(score_assoc(fs, y + age / 10, covariates = cbind(age = age)))
#' @export
score_assoc <- function(x, y, block = 4096L, covariates = NULL, weights = NULL, data = NULL,
                        na = c("refuse", "drop")) {
  block <- check_count(block, "block")
  if (is_genotype_source(x)) {
    fs <- as_genotype_source(x)
    map <- fs$map
    n <- fs$individuals
  } else {
    x <- check_source_matrix(x)
    p <- nrow(x)
    map <- data.frame(chromosome = rep(NA_character_, p), position = rep(NA_integer_, p),
                      id = if (is.null(rownames(x))) paste0("row", seq_len(p)) else rownames(x),
                      a1 = NA_character_, a2 = NA_character_, stringsAsFactors = FALSE)
    n <- ncol(x)
  }
  if (!is.null(covariates) || !is.null(weights)) {
    outcome <- check_score_values(y, n, missing = TRUE)
    model <- check_model(x, covariates, data, weights, na, outcome = outcome)
    e <- check_model_residuals(outcome, model)
    e <- e / sqrt(sum(e * e))
    scale <- sqrt(model$observations - model$k)
  } else {
    if (!is.null(data)) argument_error("data is given, but no covariates formula to use it.")
    model <- NULL
    e <- check_score_outcome(y, n)
    scale <- sqrt(n - 1)
  }
  src <- as_source(x, center = TRUE)
  native_model <- model_native(model)
  z <- numeric(nrow(map))
  for (start in seq(1L, nrow(map), by = block)) {
    rows <- start:min(nrow(map), start + block - 1L)
    g <- .Call("quorvex_source_rows", src$native, as.double(rows), src$center, native_model,
               PACKAGE = "quorvex")
    norm <- sqrt(rowSums(g * g))
    z[rows] <- scale * drop(g %*% e) / norm
  }
  z[!is.finite(z)] <- NA_real_
  log_p <- log(2) + stats::pnorm(-abs(z), log.p = TRUE)
  out <- data.frame(chromosome = as.character(map$chromosome), position = map$position,
                    id = map$id, a1 = map$a1, a2 = map$a2, z = z, p = exp(log_p),
                    neg_log10_p = -log_p / log(10), line = NA_integer_,
                    stringsAsFactors = FALSE)
  label <- model_label(model_summary(model))
  attr(out, "recognised") <- list(
    format = "score",
    label = if (is.null(label)) "score statistics of the genotypes and the outcome"
            else paste0(sub("^Score", "score", label), ", of the genotypes and the outcome"),
    why = "they were computed by score_assoc()", columns = c(z = "score statistic"),
    file = "score_assoc()", set_aside = 0L, missing_p = which(is.na(z)),
    duplicated = integer(0))
  class(out) <- c("quorvex_assoc", "data.frame")
  out
}

# The outcome's values, one finite number per individual (NA allowed where a
# model may drop the individual).
check_score_values <- function(y, n, missing = FALSE) {
  ok <- is.numeric(y) && length(y) == n &&
    !any(if (missing) is.infinite(y) | is.nan(y) else !is.finite(y))
  if (!ok) {
    argument_error("y must be a numeric outcome with one ",
                   if (missing) "value (finite or NA)" else "finite value",
                   " per individual (", n, "); it is ", describe_value(y), ".")
  }
  as.double(y)
}

# The outcome centred and scaled to unit length.
check_score_outcome <- function(y, n) {
  yc <- check_score_values(y, n) - mean(y)
  len <- sqrt(sum(yc * yc))
  if (len == 0) argument_error("y must not be constant: it has no association to test.")
  yc / len
}

# Association results from the package's own score statistics, for a study
# whose genotypes are at hand and whose results are not: the statistics the
# permutations and the bound are about, in the table read_assoc() gives.
#
# A fileset is read a block of markers at a time (mean-imputed and centred,
# as every function here reads it), so a genome costs a block in memory.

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
#' @param x A PLINK fileset ([plink_fileset()]), a `BEDMatrix`, or a
#'   numeric matrix with markers in rows (row names as ids).
#' @param y Numeric outcome, one finite value per individual, not all equal.
#' @param block Markers read at a time from a fileset.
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
#' @export
score_assoc <- function(x, y, block = 4096L) {
  block <- check_count(block, "block")
  if (is_genotype_source(x)) {
    fs <- as_genotype_source(x)
    map <- fs$map
    n <- fs$individuals
    rows_of <- function(rows) genotype_rows(fs, rows, center = TRUE)
  } else {
    x <- check_source_matrix(x)
    p <- nrow(x)
    map <- data.frame(chromosome = rep(NA_character_, p), position = rep(NA_integer_, p),
                      id = if (is.null(rownames(x))) paste0("row", seq_len(p)) else rownames(x),
                      a1 = NA_character_, a2 = NA_character_, stringsAsFactors = FALSE)
    n <- ncol(x)
    rows_of <- function(rows) {
      g <- x[rows, , drop = FALSE]
      m <- rowMeans(g, na.rm = TRUE)
      g[is.na(g)] <- m[row(g)[is.na(g)]]
      g - m
    }
  }
  yc <- check_score_outcome(y, n)
  z <- numeric(nrow(map))
  for (start in seq(1L, nrow(map), by = block)) {
    rows <- start:min(nrow(map), start + block - 1L)
    g <- rows_of(rows)
    norm <- sqrt(rowSums(g * g))
    z[rows] <- sqrt(n - 1) * drop(g %*% yc) / norm
  }
  z[!is.finite(z)] <- NA_real_
  log_p <- log(2) + stats::pnorm(-abs(z), log.p = TRUE)
  out <- data.frame(chromosome = as.character(map$chromosome), position = map$position,
                    id = map$id, a1 = map$a1, a2 = map$a2, z = z, p = exp(log_p),
                    neg_log10_p = -log_p / log(10), line = NA_integer_,
                    stringsAsFactors = FALSE)
  attr(out, "recognised") <- list(
    format = "score", label = "score statistics of the genotypes and the outcome",
    why = "they were computed by score_assoc()", columns = c(z = "score statistic"),
    file = "score_assoc()", set_aside = 0L, missing_p = which(is.na(z)),
    duplicated = integer(0))
  class(out) <- c("quorvex_assoc", "data.frame")
  out
}

# The outcome centred and scaled to unit length.
check_score_outcome <- function(y, n) {
  if (!is.numeric(y) || length(y) != n || any(!is.finite(y))) {
    argument_error("y must be a numeric outcome with one finite value per individual (", n,
                   "); it is ", describe_value(y), ".")
  }
  yc <- as.double(y) - mean(y)
  len <- sqrt(sum(yc * yc))
  if (len == 0) argument_error("y must not be constant: it has no association to test.")
  yc / len
}

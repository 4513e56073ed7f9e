# Several traits tested on the same markers: p x K statistics whose
# correlations factor as corr(Z_jk, Z_j'k') = r_jj' rho_kk' (score statistics
# of K traits on the same individuals). The markers' tables are built once,
# as for one trait, and each chromosome's table is expanded natively into
# the table of its p x K statistics (table_traits.h): the pK x pK matrix is
# never formed, the terms cost K times those of one trait, and the bound,
# the solver and every answer read the expanded table as any other.

# The traits' K x K correlation from `traits`: that matrix itself, or the
# correlations of the columns of an N x K phenotype matrix (one row per
# observation of x), after the covariates of `model` when it is given (the
# score statistics' correlations are those of the phenotypes' weighted
# residuals). NULL stays NULL.
check_traits <- function(traits, observations, model = NULL) {
  if (is.null(traits)) return(NULL)
  if (is.data.frame(traits)) traits <- as.matrix(traits)
  if (!is.matrix(traits) || !is.numeric(traits) || length(traits) == 0) {
    argument_error("traits must be the K x K correlation matrix of the traits' statistics ",
                   "or an N x K matrix of phenotypes; it is ", describe_value(traits), ".")
  }
  if (anyNA(traits) || any(!is.finite(traits))) {
    argument_error("traits must contain only finite values.")
  }
  square <- nrow(traits) == ncol(traits) && all(diag(traits) == 1) &&
    max(abs(traits - t(traits))) <= 1e-12
  if (square) {
    rho <- (traits + t(traits)) / 2
  } else if (!is.null(observations) && nrow(traits) == observations) {
    flat <- which(apply(traits, 2, function(v) all(v == v[1])))
    if (length(flat)) {
      argument_error("traits must vary: phenotype ", flat[1], " has the same value for every ",
                     "individual.")
    }
    rho <- if (is.null(model)) stats::cor(traits) else residual_correlation(traits, model)
  } else {
    argument_error("traits must be the K x K correlation matrix of the traits' statistics ",
                   "(symmetric, ones on the diagonal) or an N x K matrix of phenotypes with ",
                   "one row per observation of x (", observations, "); it is ", nrow(traits),
                   " x ", ncol(traits), ".")
  }
  if (any(abs(rho) > 1)) {
    argument_error("traits must be a correlation matrix: an entry lies outside [-1, 1].")
  }
  low <- min(eigen(rho, symmetric = TRUE, only.values = TRUE)$values)
  if (low < -1e-10) {
    argument_error("traits must be a correlation matrix: its smallest eigenvalue is ",
                   format(low, digits = 3), ".")
  }
  dimnames(rho) <- NULL
  storage.mode(rho) <- "double"
  rho
}

# The table of the statistics of every trait from one chromosome's (or any)
# markers' table. A statistic is numbered (k - 1) * markers + j for marker j
# (its source row) and trait k, as the cells of a markers x traits matrix.
trait_table <- function(table, rho, signed, markers) {
  m <- length(table$stat)
  if (m == 0) return(table)
  order <- table$order
  rows <- matrix(as.double(match(table$nb, table$stat)), m, order)
  t <- .Call("quorvex_trait_table", table_counts(table), rows, table$r, rho, signed,
             PACKAGE = "quorvex")
  n <- length(t$q)
  code <- (t$trait - 1L) * markers + table$stat[t$marker]
  list(order = order, stat = code, nb = matrix(code[t$nb], n, order),
       r = matrix(t$r, n, pair_columns(order)), dropped = table$dropped)
}

# A genome's tables (genome_tables()) for K traits: each chromosome's
# expanded, joined in chromosome order as before.
genome_traits <- function(genome, rho, signed) {
  if (is.null(rho)) return(genome)
  markers <- sum(genome$chromosomes$markers) + length(genome$dropped)
  tables <- lapply(genome$tables, trait_table, rho = rho, signed = signed, markers = markers)
  joined <- combine_tables(tables, genome$chromosomes$chromosome, genome$table$order,
                           genome$given)
  genome$table <- joined$table
  genome$tables <- joined$tables
  genome$traits <- rho
  genome
}

# The observations of x, for a phenotype matrix given as traits.
source_observations <- function(x) {
  if (is_genotype_source(x)) return(as_genotype_source(x)$individuals)
  if (is.matrix(x)) ncol(x) else NULL
}

# Statistics of every trait, one column per trait and one row per variable
# of x (those left out for having no variation included).
check_trait_stats <- function(z, markers, K) {
  if (!is.numeric(z) && !(is.logical(z) && all(is.na(z))) || !is.matrix(z) ||
      nrow(z) != markers || ncol(z) != K) {
    argument_error("z must be a matrix of statistics with one row per variable of x (",
                   markers, ") and one column per trait (", K, "); it is ",
                   describe_value(z), ".")
  }
  z
}

# The threshold's line about the traits, when there are several.
traits_line <- function(th) {
  if (is.null(th$traits)) return(invisible())
  K <- nrow(th$traits)
  cat(K, " traits x ", th$tests / K, " variables; trait correlations from ",
      formatC(min(th$traits[upper.tri(th$traits)]), digits = 2, format = "f"), " to ",
      formatC(max(th$traits[upper.tri(th$traits)]), digits = 2, format = "f"), "\n", sep = "")
}

check_chain_traits <- function(traits) {
  if (!is.null(traits)) {
    argument_error("traits applies to method = \"tree\"; the chain bound is of one trait.")
  }
  invisible(NULL)
}

# Adjusted p-values of a markers x traits matrix of statistics from a table
# of every trait, as a matrix like z.
trait_adjusted_p <- function(table, z, alternative, threads) {
  crit <- switch(alternative, two.sided = abs(as.vector(z)), greater = as.vector(z),
                 less = -as.vector(z))
  out <- matrix(adjusted_from_table(table, as.double(crit), alternative, threads), nrow(z))
  dimnames(out) <- dimnames(z)
  out
}

# Correlations of the phenotypes' residuals on the model's covariates (the
# intercept included), over its kept observations and with its weights.
residual_correlation <- function(y, model) {
  y <- y[model$keep, , drop = FALSE]
  if (!is.null(model$sqrt_weights)) y <- y * model$sqrt_weights
  e <- y - model$basis %*% crossprod(model$basis, y)
  s <- crossprod(e)
  if (any(diag(s) <= 0)) {
    argument_error("traits must not be explained by the covariates: phenotype ",
                   which(diag(s) <= 0)[1], " has no residual.")
  }
  stats::cov2cor(s)
}

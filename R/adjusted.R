# Family-wise adjusted p-values: the bound evaluated at each observed
# statistic.
#
# The chain is built once and the bound evaluated at the statistics from the
# largest down, in batches that double, until it reaches 1: every smaller
# statistic then has adjusted value 1, and in a genome-wide table that is
# most of them, so most of the table is never evaluated.

#' Family-wise adjusted p-values from the chain bound
#'
#' For observed statistics `z`, one per row of `x`, the adjusted p-value of
#' statistic i is \eqn{\min(1, B(|z_i|))}{min(1, B(|z_i|))}, where B is the
#' bound of [fwer_bound()] on the family-wise error at a threshold (at
#' \eqn{z_i}{z_i} for `alternative = "greater"`, at \eqn{-z_i}{-z_i} for
#' `"less"`; two-sided is the default). Rejecting the statistics whose
#' adjusted p-value is at most alpha keeps the family-wise error at or below
#' alpha, as the threshold of [critical_value()] does. This is the column to
#' put in a results table. The tree (or chain) is the one [fwer_bound()]
#' builds for the same arguments; rows it leaves out for having no variation
#' still get the bound at their statistic.
#'
#' The bound is evaluated from the largest statistic down and no further
#' than where it reaches 1. Adjusted values never decrease as the statistic
#' decreases: should the bound at a smaller statistic be below its value at
#' a larger one, the larger value is kept. A statistic at or below 0 for a
#' one-sided test (and 0 for a two-sided one) gets 1; `NA` gives `NA`.
#'
#' @inheritParams fwer_bound
#' @param z Numeric vector of observed statistics, one per variable of `x`
#'   (one per marker of a genotype source), standard normal under the null
#'   hypothesis. When `x` is the result of [critical_value()], its tree or
#'   chain gives the bound, for the tests it was built for, without being
#'   built again. Or association results from [read_assoc()] (the same as
#'   `markers = z`): one adjusted p per result, from the statistic of its
#'   exact p; when `x` is a threshold, it must have been computed for these
#'   results (`critical_value(panel, markers = assoc)`).
#' @return A double vector of adjusted p-values in \[0, 1\], named like `z`
#'   (or like the rows of a matrix `x`). For association results, a data
#'   frame with one row per result, in their order: the columns of [hits()]
#'   (`adjusted_p` is `NA` for a result without a p-value).
#' @seealso [critical_value()] for the threshold at one alpha.
#' @examples
#' set.seed(1)
#' x <- apply(matrix(rnorm(100 * 40), 100), 1, cumsum)
#' z <- setNames(rnorm(40), paste0("t", 1:40))
#' z[7] <- 4.2
#' head(sort(adjusted_p(x, z)))
#' adjusted_p(x, z, alternative = "greater")[7]
#' th <- critical_value(x)
#' adjusted_p(th, z)[7]
#' @export
adjusted_p <- function(x, z, n = ncol(x), threads = getOption("quorvex.threads", 1L),
                       progress = interactive(), method = c("tree", "chain"),
                       window = "auto", center = TRUE, chromosome = NULL,
                       alternative = c("two.sided", "greater", "less"), order = 2L,
                       variables = c("rows", "columns"), covariates = NULL, weights = NULL,
                       data = NULL, na = c("refuse", "drop"), markers = NULL,
                       traits = NULL) {
  if (missing(z) && !is.null(markers)) z <- markers
  if (inherits(x, "quorvex_regions")) return(region_adjusted_p(x, z, threads))
  if (inherits(x, "quorvex_threshold")) {
    if (!inherits(z, "quorvex_assoc")) return(threshold_adjusted_p(x, z, threads))
    return(assoc_adjusted(x$table, z, threshold_match(x, z), x$alternative,
                          check_threads(threads)))
  }
  if (inherits(z, "quorvex_assoc")) markers <- z
  x <- orient_x(x, variables, !missing(variables))
  method <- as_method(method, window, order, !missing(order))
  alternative <- check_alternative(alternative)
  model <- check_model(x, covariates, data, weights, na)
  if (!is.null(markers)) {
    genome <- method_tables(method, x, n, threads, progress, center, chromosome, alternative,
                            model, markers)
    return(assoc_adjusted(genome$table, markers, genome$match, alternative,
                          check_threads(threads)))
  }
  if (is.matrix(x) && is.null(traits)) check_observed(z, nrow(x))
  if (is.matrix(x) && !is.null(traits) && inherits(method, "quorvex_tree_method")) {
    check_trait_stats(z, nrow(x), ncol(as.matrix(traits)))
  }
  genome <- method_tables(method, x, n, threads, progress, center, chromosome, alternative,
                          model, traits = traits)
  threads <- check_threads(threads)
  table <- genome$table
  # a genotype source: every marker it holds, those left out included
  markers <- genome$variables
  if (!is.null(traits)) {
    z <- check_trait_stats(z, markers, nrow(genome$traits))
    return(trait_adjusted_p(table, z, alternative, threads))
  }
  stat <- check_observed(z, markers, if (is.matrix(x)) "row of x" else "marker of x")
  crit <- switch(alternative, two.sided = abs(stat), greater = stat, less = -stat)
  out <- adjusted_from_table(table, crit, alternative, threads)
  names(out) <- if (!is.null(names(z))) names(z) else if (is.matrix(x)) rownames(x)
  out
}

# adjusted_p() from the tree or chain a threshold was solved over, for its
# tests; z has one statistic per variable it was given, those left out for
# having no variation included.
threshold_adjusted_p <- function(th, z, threads) {
  threads <- check_threads(threads)
  dropped <- if (is.null(th$dropped)) 0L else th$dropped
  if (!is.null(th$traits)) {
    K <- nrow(th$traits)
    z <- check_trait_stats(z, th$tests / K + dropped, K)
    return(trait_adjusted_p(th$table, z, th$alternative, threads))
  }
  stat <- check_observed(z, th$tests + dropped, "variable of x")
  crit <- switch(th$alternative, two.sided = abs(stat), greater = stat, less = -stat)
  out <- adjusted_from_table(th$table, crit, th$alternative, threads)
  names(out) <- names(z)
  out
}

# min(1, bound) at each threshold in crit, non-increasing in crit; 1 at
# thresholds <= 0, NA at NA.
adjusted_from_table <- function(table, crit, alternative, threads, first_batch = 64L) {
  out <- rep(NA_real_, length(crit))
  known <- !is.na(crit)
  out[known] <- 1
  levels <- sort(unique(crit[known & crit > 0]), decreasing = TRUE)
  adjusted <- rep(1, length(levels))
  done <- 0L
  batch <- first_batch
  highest <- 0
  while (done < length(levels) && highest < 1) {
    i <- (done + 1L):min(length(levels), done + batch)
    b <- cummax(c(highest, pmin(1, bound_from_table(table, levels[i], alternative, threads))))
    adjusted[i] <- b[-1]
    highest <- b[length(b)]
    done <- i[length(i)]
    batch <- 2L * batch
  }
  hit <- known & crit > 0
  out[hit] <- adjusted[match(crit[hit], levels)]
  out
}

check_observed <- function(z, p, per = "row of x") {
  if (!(is.numeric(z) || is.logical(z) && all(is.na(z))) || is.matrix(z) && ncol(z) != 1) {
    argument_error("z must be a numeric vector, one statistic per ", per, "; it is ",
                   describe_value(z), ".")
  }
  if (length(z) != p) {
    argument_error("z must hold one statistic per ", per, " (", p, "); it has ", length(z), ".")
  }
  as.double(z)
}

# adjusted_p() of the thresholds of region_thresholds(): each region's
# adjusted p-value of its best marker and of every marker in it, from that
# region's own table.
region_adjusted_p <- function(th, assoc, threads) {
  info <- attr(th, "regions")
  if (is.null(info) || length(info$tables) != nrow(th)) {
    argument_error("x must be the result of region_thresholds() as it was returned; ",
                   "a subset of its rows has lost the regions' tables.")
  }
  threads <- check_threads(threads)
  z <- assoc_statistics(assoc, info)
  alternative <- info$alternative
  crit_of <- function(v) switch(alternative, two.sided = abs(v), greater = v, less = -v)
  best <- data.frame(region = th$region, markers = th$markers, id = NA_character_,
                     z = NA_real_, p = NA_real_, stringsAsFactors = FALSE)
  per <- vector("list", nrow(th))
  for (g in seq_len(nrow(th))) {
    rows <- info$rows[[g]]
    table <- info$tables[[g]]
    stat <- z[rows]
    p <- rep(NA_real_, length(rows))
    seen <- !is.na(stat)
    if (!is.null(table) && length(table$stat) && any(seen)) {
      p[seen] <- adjusted_from_table(table, crit_of(stat[seen]), alternative, threads)
      top <- which(seen)[which.max(crit_of(stat[seen]))]
      best$id[g] <- marker_label(info, rows[top])
      best$z[g] <- stat[top]
      best$p[g] <- p[top]
    }
    per[[g]] <- data.frame(region = rep(th$region[g], length(rows)),
                           id = marker_label(info, rows), z = stat, p = p,
                           stringsAsFactors = FALSE)
  }
  list(regions = best, markers = do.call(rbind, per))
}

marker_label <- function(info, rows) {
  if (is.null(info$ids)) as.character(rows) else info$ids[rows]
}

# One statistic per row of x from association results: a data frame with
# columns id and z (read_assoc() gives one), matched to the marker ids (a
# matrix's row names, or its row numbers when it has none). Results for
# markers x does not have are left out, and said so.
assoc_statistics <- function(assoc, info) {
  if (!is.data.frame(assoc) || is.null(assoc$id) || !is.numeric(assoc$z)) {
    argument_error("the association results must be a data frame with columns id and z ",
                   "(as read_assoc() gives); they are ", describe_value(assoc), ".")
  }
  id <- as.character(assoc$id)
  if (anyNA(id) || anyDuplicated(id)) {
    bad <- if (anyNA(id)) "NA" else paste0("\"", id[anyDuplicated(id)], "\" twice")
    argument_error("the association results must name each marker once; they give ", bad, ".")
  }
  ids <- if (is.null(info$ids)) as.character(seq_len(info$p)) else info$ids
  at <- match(id, ids)
  unknown <- sum(is.na(at))
  if (unknown == length(id)) {
    argument_error("none of the association results' ids is a marker of x (for example \"",
                   id[1], "\").")
  }
  if (unknown > 0) {
    message(unknown, " association result", if (unknown == 1) " is" else "s are",
            " for markers x does not have and ", if (unknown == 1) "was" else "were",
            " left out.")
  }
  z <- rep(NA_real_, info$p)
  z[at[!is.na(at)]] <- as.double(assoc$z[!is.na(at)])
  z
}

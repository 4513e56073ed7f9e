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
#' @param x Numeric matrix of variables and observations (at least 2
#'   variables and 1 observation, all values finite, no variable all zero),
#'   or a data frame of numeric columns.
#' @param variables Where `x` holds its variables: `"rows"` (the default for
#'   a matrix) or `"columns"` (the default for a data frame, and the layout
#'   of genotype containers such as BEDMatrix, with individuals in rows).
#'   Its shape cannot tell: check the numbers of variables and observations
#'   that printed results show.
#' @param stat Numeric vector with one statistic per variable of `x`.
#' @param n Positive whole number dividing the squares in the mean square;
#'   the number of observations by default.
#' @return A double vector of the scaled statistics, named like `stat` (or
#'   like the rows of `x`).
#' @examples
#' x <- rbind(c(1, 2, 3), c(2, 0, 2))
#' standardize_stats(x, c(3, 4))
#' @export
standardize_stats <- function(x, stat, n = ncol(x), variables = c("rows", "columns")) {
  x <- orient_x(x, variables, !missing(variables))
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
#' This is the fixed chain entry: the rows are taken as given, never
#' centred, and must be finite with no row all zero. The chain of
#' [critical_value()] and [fwer_bound()] with `method = "chain"` reads the
#' model layer instead (centred by default, missing values at the row mean,
#' rows without variation left out).
#'
#' @inheritParams standardize_stats
#' @param threads Number of threads for the native computation, capped at
#'   four per core (see [quorvex-options]).
#' @param progress Whether to show a progress bar when the computation takes
#'   more than a few seconds.
#' @return A data frame of one link fewer than there are variables, in the
#'   order they were chosen, with columns `from` (the chain end the link
#'   leaves), `to` (the variable it adds; both are variable numbers of `x`)
#'   and `cor` (the link's absolute correlation); when the variables have
#'   names, also `from_name` and `to_name`. Given the result of
#'   [critical_value()] with `method = "chain"`, the links it holds, without
#'   computing them again.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(5 * 20), 5, dimnames = list(paste0("v", 1:5), NULL))
#' chain_links(x)
#' # individuals in rows, variables in columns
#' chain_links(as.data.frame(t(x)))
#' @export
chain_links <- function(x, n = ncol(x), threads = getOption("quorvex.threads", 1L),
                        progress = interactive(), variables = c("rows", "columns")) {
  if (inherits(x, "quorvex_threshold")) return(threshold_links(x, "chain"))
  x <- orient_x(x, variables, !missing(variables))
  x <- check_x(x)
  n <- check_n(n)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  x <- check_scale(x, n)
  name_links(native_links(x, n, threads, progress), rownames(x))
}

#' Chain bound on the family-wise error beyond the first statistic
#'
#' For each threshold c, the sum over the links of the chain (see
#' [chain_links()]) of \eqn{P(|Z_1| < c, |Z_2| \ge c)}{P(|Z1| < c, |Z2| >= c)}
#' for a standard bivariate normal pair with the link's correlation.
#'
#' The probabilities are the library's fixed routines ([band_exit()]), with
#' their absolute accuracy of about 1e-7, and the sums are bit for bit those
#' of the fixed chain bound entry, over the rows as given: uncentred, as
#' [chain_links()] takes them. [fwer_bound()] and [critical_value()]
#' use the accurate tail kernel instead, so beyond a threshold of about 5
#' their values and this one part company.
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
                        progress = interactive(), variables = c("rows", "columns")) {
  x <- orient_x(x, variables, !missing(variables))
  args <- check_bound_args(x, crit, n, threads, progress)
  links <- native_links(args$x, args$n, args$threads, args$progress)
  band_sums(links$cor, args$crit, args$threads)
}

# The source the chain reads, checked before anything else: a matrix must
# have the shape the chain needs; values may be NA (the model layer takes the
# row mean) but not infinite. The chain looks at every pair, so it has no
# chromosomes.
chain_source <- function(x, center, chromosome) {
  center <- check_center(center)
  if (!is.null(chromosome)) {
    argument_error("chromosome applies to method = \"tree\" only; the chain joins every row.")
  }
  if (!is_genotype_source(x)) x <- check_x_shape(x)
  as_source(x, center = if (is_genotype_source(x)) TRUE else center)
}

# The chain over the model layer's rows of the source (imputed, centred or
# adjusted by the covariate model), without the rows that have no
# variation: its links and its neighbour table, in the rows of x. n,
# threads and progress are checked by the callers; under a model, n is the
# observations it keeps.
chain_fit <- function(src, n, threads, progress, model = NULL) {
  m <- .Call("quorvex_source_rows", src$native, as.double(seq_len(src$markers)), src$center,
             model_native(model), PACKAGE = "quorvex")
  if (!is.null(model)) n <- ncol(m)
  kept <- which(rowSums(m != 0) > 0)
  if (length(kept) < 2) {
    argument_error("x must have at least 2 ", src$unit, "s with variation for the chain; it has ",
                   length(kept), ".")
  }
  m <- check_scale(m[kept, , drop = FALSE], n)
  links <- native_links(m, n, threads, progress)
  table <- chain_table(m, links)
  table$stat <- kept[table$stat]
  table$nb[] <- kept[table$nb]
  links$from <- kept[links$from]
  links$to <- kept[links$to]
  dropped <- setdiff(seq_len(src$markers), kept)
  report_no_variation(length(dropped), src$unit, src, adjusted = !is.null(model))
  list(table = table, links = name_links(links, src$names), tests = length(kept),
       dropped = dropped, observations = ncol(m))
}

# Arguments are checked by the callers.
native_links <- function(x, n, threads, progress) {
  links <- .Call("quorvex_chain_links", x, n, threads, progress, PACKAGE = "quorvex")
  data.frame(from = links$from, to = links$to, cor = links$cor)
}

band_sums <- function(cor, crit, threads) {
  .Call("quorvex_band_sums", as.double(cor), crit, threads, PACKAGE = "quorvex")
}

# The ways of bounding (or estimating) the family-wise error, as objects.
#
# critical_value(), fwer_bound() and adjusted_p() turn their `method`
# argument into one of these once (the strings "tree", "chain" and
# "sampling" are shorthand, with the functions' own window and order) and
# dispatch on its class: a new way is one constructor and its methods of
# method_threshold() and method_tables() here, not a branch in each user
# function.

#' Methods of the bound
#'
#' Objects to pass as `method` to [critical_value()], [fwer_bound()] and
#' [adjusted_p()], each holding its own settings; the strings `"tree"` and
#' `"chain"` are shorthand for `tree_method(window, order)` with those
#' functions' `window` and `order`, and for `chain_method()`.
#' [sampling_method()] is the third.
#'
#' @param window The largest distance, in rows, between two rows whose
#'   correlation the tree considers; `NULL` for every pair, `"auto"` (the
#'   default) for every pair on chromosomes of up to 4,000 rows and 100 rows
#'   on longer ones, with a search for the strong links beyond the window
#'   where the rows are out of map order (see [fwer_bound()]).
#' @param order How many earlier neighbours each statistic keeps in its
#'   term, from 1 to 3 (see [fwer_bound()]).
#' @return An object of class `quorvex_tree_method` or `quorvex_chain_method`
#'   (and `quorvex_method`): a list of its settings.
#' @examples
#' set.seed(1)
#' x <- apply(matrix(rnorm(100 * 40), 100), 1, cumsum)
#' critical_value(x, method = tree_method(window = 10, order = 1))$crit
#' critical_value(x, method = chain_method())$crit
#' @export
tree_method <- function(window = "auto", order = 2L) {
  structure(list(window = check_window(window), order = check_order(order)),
            class = c("quorvex_tree_method", "quorvex_method"))
}

#' @rdname tree_method
#' @export
chain_method <- function() {
  structure(list(window = NULL, order = 1L), class = c("quorvex_chain_method", "quorvex_method"))
}

#' @export
print.quorvex_method <- function(x, ...) {
  if (inherits(x, "quorvex_chain_method")) {
    cat("the greedy chain over every pair (order 1)\n")
  } else {
    cat("the maximum spanning tree over a window of ",
        if (is.null(x$window)) "every pair" else format(x$window), ", order ", x$order, "\n",
        sep = "")
  }
  invisible(x)
}

# The method argument as an object. `order_given` is whether the caller
# passed order (the chain is of order 1 only).
as_method <- function(method, window, order, order_given) {
  if (identical(method, "sampling")) method <- sampling_method()
  if (inherits(method, "quorvex_sampling_method")) {
    # the tree it reports beside the estimate takes the caller's window and
    # order
    if (is.null(method$window)) method$window <- window
    if (is.null(method$order)) method$order <- check_order(order)
    return(method)
  }
  if (inherits(method, "quorvex_method")) return(method)
  if (check_method(method) == "tree") return(tree_method(window, order))
  if (order_given) check_chain_order(order)
  chain_method()
}

# The threshold of critical_value() by the method; every argument but the
# method's own settings as critical_value() takes it.
method_threshold <- function(method, x, alpha, n, threads, progress, center, chromosome,
                             alternative, model, markers, nsim, traits) {
  UseMethod("method_threshold")
}

#' @export
method_threshold.quorvex_tree_method <- function(method, x, alpha, n, threads, progress, center,
                                                 chromosome, alternative, model, markers, nsim,
                                                 traits) {
  check_no_nsim(nsim, method)
  alpha <- check_alpha(alpha)
  if (is.matrix(x)) check_n(n)
  tree_threshold(x, alpha, method$window, center, chromosome, threads, progress,
                 alternative = alternative, order = method$order, model = model,
                 markers = markers, traits = traits)
}

#' @export
method_threshold.quorvex_chain_method <- function(method, x, alpha, n, threads, progress, center,
                                                  chromosome, alternative, model, markers, nsim,
                                                  traits) {
  check_no_nsim(nsim, method)
  check_tree_markers(markers, "chain")
  check_chain_traits(traits)
  src <- chain_source(x, center, chromosome)
  alpha <- check_alpha(alpha)
  n <- check_n(n)
  threads <- check_threads(threads)
  chain <- chain_fit(src, n, threads, check_progress(progress), model)
  tests <- chain$tests
  levels <- solve_levels(function(c) table_sums(chain$table, c, alternative, threads), alpha,
                         tests, alternative)
  new_threshold(levels, alpha, alternative, tests, chain$observations, chain$links,
                chain$table, method = "chain", dropped = length(chain$dropped),
                model = model_summary(model))
}

#' @export
method_threshold.quorvex_sampling_method <- function(method, x, alpha, n, threads, progress,
                                                     center, chromosome, alternative, model,
                                                     markers, nsim, traits) {
  if (!is.null(nsim)) method$nsim <- check_nsim(nsim)
  alpha <- check_alpha(alpha)
  if (is.matrix(x)) check_n(n)
  sampling_threshold(x, alpha, method, method$window, center, chromosome, threads, progress,
                     alternative, n, model = model, markers = markers, traits = traits,
                     order = if (is.null(method$order)) 2L else method$order)
}

check_no_nsim <- function(nsim, method) {
  if (!is.null(nsim)) {
    argument_error("nsim applies to method = \"sampling\" only; method is the ",
                   if (inherits(method, "quorvex_chain_method")) "chain" else "tree", ".")
  }
}

# The table fwer_bound() and adjusted_p() sum, by the method, with
# `variables`: how many variables x holds, those left out included.
method_tables <- function(method, x, n, threads, progress, center, chromosome, alternative,
                          model, markers = NULL, traits = NULL, crit = NULL) {
  UseMethod("method_tables")
}

#' @export
method_tables.quorvex_tree_method <- function(method, x, n, threads, progress, center,
                                              chromosome, alternative, model, markers = NULL,
                                              traits = NULL, crit = NULL) {
  genome <- user_tree_tables(x, n, method$window, center, chromosome, method$order, alternative,
                             threads, progress, model, markers, traits, crit = crit)
  genome$variables <- sum(genome$chromosomes$markers) + length(genome$dropped)
  genome
}

#' @export
method_tables.quorvex_chain_method <- function(method, x, n, threads, progress, center,
                                               chromosome, alternative, model, markers = NULL,
                                               traits = NULL, crit = NULL) {
  check_tree_markers(markers, "chain")
  check_chain_traits(traits)
  src <- chain_source(x, center, chromosome)
  chain <- chain_fit(src, check_n(n), check_threads(threads), check_progress(progress), model)
  list(table = chain$table, variables = src$markers)
}

#' @export
method_tables.quorvex_sampling_method <- function(method, ...) {
  argument_error("method = \"sampling\" estimates a threshold; for the error at thresholds ",
                 "use fwer_is(), for a bound the tree or the chain.")
}

# The one constructor of a threshold: every method gives these fields, and
# the methods of the class (print, format, plot, as.data.frame, summary) and
# the functions that take a threshold read only them.
new_threshold <- function(levels, alpha, alternative, tests, observations, links, table,
                          method, order = NULL, window = NULL, chromosomes = NULL, dropped = 0L,
                          genotypes = FALSE, chromosome_given = FALSE, model = NULL,
                          match = NULL, constant = NULL, traits = NULL) {
  structure(list(
    crit = levels$crit,
    alpha = alpha,
    alternative = alternative,
    bound = levels$value$bound,
    p_threshold = levels$p_threshold,
    single = levels$single,
    bonferroni = levels$bonferroni,
    sidak = levels$sidak,
    m_eff = levels$m_eff,
    tests = tests,
    observations = observations,
    links = links,
    table = table,
    method = method,
    order = order,
    window = window,
    chromosomes = chromosomes,
    dropped = dropped,
    genotypes = genotypes,
    chromosome_given = chromosome_given,
    model = model,
    match = match,
    constant = constant,
    traits = traits
  ), class = "quorvex_threshold")
}

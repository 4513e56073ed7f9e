# The threshold at which the tree or chain bound equals alpha, and how to show it.
#
# The chain is built once and turned into a neighbour table; the solver then
# sees the bound only as a function of the threshold, whose every evaluation
# is one native sum of exit terms over the table. The bound lies between the
# single-test error (no other statistic adds anything) and the Bonferroni
# sum (every term is at most a full tail), so their thresholds bracket the
# root; the per-test levels and the solver are in levels.R.

#' Family-wise threshold from the tree or chain bound
#'
#' Finds the threshold c at which [fwer_bound()] equals `alpha`, so that
#' rejecting every statistic with \eqn{|Z_i| \ge c}{|Z_i| >= c} (two-sided,
#' the default) or \eqn{Z_i \ge c}{Z_i >= c} (`alternative = "greater"`;
#' \eqn{Z_i \le -c}{Z_i <= -c} for `"less"`) keeps the family-wise error at
#' or below `alpha` for Gaussian statistics whose correlations are the
#' ordinary correlations of the rows of `x` (the default `center = TRUE`;
#' the uncentred ones with `center = FALSE`).
#'
#' The tree (or chain) is built once; the threshold is solved on the logarithm of the
#' bound, between the single-test threshold and the Bonferroni threshold, so
#' that the bound at the threshold equals `alpha` to a relative 1e-9 at any
#' `alpha` from 1e-300 to 0.5 (the threshold is then within about 1e-9 / c
#' of the exact root). The solver models the bound as Bonferroni's times a
#' slowly changing ratio; at order 2 or 3 it starts from the threshold of
#' the first-order bound of the same tree, which costs a small part of an
#' evaluation; at order 2 its first step from there is taken on cheaper,
#' rough terms (about half an evaluation), after which it typically
#' evaluates the bound twice (three times at order 3), the last at the
#' threshold itself (which gives the bound and the per-chromosome table). The threshold is never below the single-test threshold nor above
#' Bonferroni's. A family-wise error above 0.5 (a false
#' rejection more likely than not) is refused, as is an alpha below 1e-300,
#' where the per-test levels of a large family leave the doubles.
#'
#' For comparison the result also holds the Bonferroni and Sidak thresholds
#' for the number of rows used, and `m_eff`: the Bonferroni-equivalent
#' number of tests, `alpha / p_threshold` (the number of tests whose
#' Bonferroni threshold is this threshold), never more than the number of
#' tests. The bound is conservative, so the true family-wise threshold is
#' lower and would be matched by fewer tests; `m_eff` is not comparable with
#' effective numbers estimated from the eigenvalues of the correlation
#' matrix.
#'
#' @inheritParams fwer_bound
#' @param x Numeric matrix: rows are variables, columns observations (see
#'   [fwer_bound()] for what each method accepts). For the `print` and
#'   `plot` methods, the object `critical_value()` returned.
#' @param alpha Family-wise error rate, a single number from 1e-300 to 0.5.
#' @param method `"tree"` (the default), `"chain"`, or `"sampling"` (or a
#'   [sampling_method()]) for the threshold where the importance-sampling
#'   estimate of the family-wise error equals `alpha`.
#' @return An object of class `quorvex_threshold`: a list with `crit` (the
#'   threshold), `alpha`, `alternative`, `bound` (the bound at `crit`),
#'   `p_threshold` (the per-test p-value at `crit`:
#'   \eqn{2\Phi(-c)}{2 Phi(-crit)} two-sided, \eqn{\Phi(-c)}{Phi(-crit)}
#'   one-sided), `single`, `bonferroni` and `sidak` (the thresholds of one
#'   test and of those corrections for `tests` tests), `m_eff`, `tests` (the
#'   number of rows used), `links` (the data frame of [tree_links()] or
#'   [chain_links()]), `table` (the tree or chain as the neighbour table the
#'   bound is summed over), `method`, `order` (the tree bound's order; absent
#'   for the chain), `window` (the tree's window; `NULL` for every pair and
#'   for the chain) and `chromosomes`: for the tree, a data
#'   frame with one row per chromosome (a single one when `chromosome` is
#'   `NULL`) and columns `chromosome`, `markers` (rows used), `dropped` (rows
#'   left out for having no variation), `bound` (that chromosome's tree bound
#'   at `crit`; they add up to `bound`) and `m_eff` (the independent tests
#'   with that chromosome's error at `crit`); `NULL` for the chain.
#' With `method = "sampling"` (or [sampling_method()] for its settings)
#' the threshold is instead where the family-wise error itself, estimated
#' by importance sampling ([fwer_is()]) from `nsim` draws (default 10^5),
#' equals `alpha`: an estimate with a standard error (`sampling$se`, by the
#' delta method on the estimated curve), not a guarantee. It lies below the
#' tree bound's threshold, which the result keeps as `sampling$tree_crit`
#' (the rest of the result, its links and table, are the tree's, of `order`
#' and over `window`);
#' `sampling$estimate` and `sampling$lambda` are the estimate and the
#' expected number of clusters there. On a map out of the order of its
#' correlations (more than 5% of the tree's links longer than a block of the
#' draws) the draws take the rows in the tree's order. Covariates, `traits`
#' and `markers` apply as for the tree: with `traits`, the draws run over
#' the statistics of every marker and trait; with `markers`, over the panel
#' markers matched to the results, and each tested marker the panel cannot
#' link (absent from it, or without variation in it) enters as a test
#' independent of the rest: for two-sided tests the largest error that
#' markers of unknown correlation can add.
#'
#' @param nsim For `method = "sampling"`: the number of importance draws,
#'   replacing that of the method.
#' @seealso [fwer_mc()] to see by simulation how close the bound is;
#'   [adjusted_p()] for family-wise adjusted p-values from the same bound.
#' @examples
#' set.seed(1)
#' # random walks of 100 subjects over 40 time points: rows are the time
#' # points, and neighbouring ones are strongly correlated
#' x <- apply(matrix(rnorm(100 * 40), 100), 1, cumsum)
#' th <- critical_value(x, alpha = 0.05)
#' th
#' plot(th)
#' critical_value(x, alpha = 5e-8, alternative = "greater")$crit
#' critical_value(x, chromosome = rep(c("A", "B"), each = 20))
#' @importFrom stats pnorm qnorm uniroot
#' @export
critical_value <- function(x, alpha = 0.05, n = ncol(x),
                           threads = getOption("quorvex.threads", 1L),
                           progress = interactive(), method = c("tree", "chain"),
                           window = "auto", center = TRUE, chromosome = NULL,
                           alternative = c("two.sided", "greater", "less"), order = 2L,
                           variables = c("rows", "columns"), covariates = NULL,
                           weights = NULL, data = NULL, na = c("refuse", "drop"),
                           markers = NULL, nsim = NULL, traits = NULL) {
  x <- orient_x(x, variables, !missing(variables))
  method <- as_method(method, window, order, !missing(order))
  alternative <- check_alternative(alternative)
  model <- check_model(x, covariates, data, weights, na)
  method_threshold(method, x, alpha, n, threads, progress, center, chromosome, alternative,
                   model, markers, nsim, traits)
}

tests_label <- function(alternative) {
  switch(alternative, two.sided = "two-sided tests", greater = "one-sided tests (greater)",
         less = "one-sided tests (less)")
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
#'   also mark the tree or chain bound's threshold and legend.
#' @export
print.quorvex_threshold <- function(x, digits = 4, ...) {
  writeLines(format(x, digits = digits))
  invisible(x)
}

#' @rdname quorvex_threshold-methods
#' @export
format.quorvex_threshold <- function(x, digits = 4, ...) {
  digits <- check_digits(digits)
  utils::capture.output(show_threshold(x, digits))
}

# The printed text, written to the console; format() captures it, so that
# print() and format() cannot disagree.
show_threshold <- function(x, digits) {
  cat("Family-wise threshold for ", x$tests, " correlated statistics at alpha = ",
      format(x$alpha), ", ", tests_label(x$alternative), "\n",
      counts_line(x$tests, x$observations), "\n",
      if (!is.null(x$model)) paste0(model_label(x$model), "\n"), sep = "")
  if (!is.null(x$match)) writeLines(match_lines(x$match$counts, x$constant))
  traits_line(x)
  cat("\n")
  sides <- alternative_sides(x$alternative)
  crit <- c(x$crit, x$bonferroni, x$sidak, x$single)
  log_p <- log_test_level(crit, sides)
  table <- data.frame(
    threshold = formatC(crit, digits = digits, format = "f"),
    p = formatC(exp(log_p), digits = 3, format = "g"),
    log10 = formatC(-log_p / log(10), digits = 2, format = "f"),
    tests = c(formatC(x$m_eff, digits = 1, format = "f"), rep(x$tests, 2), 1),
    row.names = c(bound_label(x), "Bonferroni", sidak_label(), "single test")
  )
  names(table) <- c("threshold", "p per test", "-log10 p", "tests")
  sampled <- x$sampling
  if (!is.null(sampled)) {
    tree_row <- data.frame(threshold = formatC(sampled$tree_crit, digits = digits, format = "f"),
                           p = formatC(exp(log_test_level(sampled$tree_crit, sides)), digits = 3,
                                       format = "g"),
                           log10 = formatC(-log_test_level(sampled$tree_crit, sides) / log(10),
                                           digits = 2, format = "f"),
                           tests = formatC(effective_tests(sampled$tree_crit, x$alpha, sides, x$tests),
                                           digits = 1, format = "f"),
                           row.names = "tree")
    names(tree_row) <- names(table)
    labels <- c(if (sampled$conservative) "sampling, conservative" else "sampling estimate",
                bound_label(x), rownames(table)[-1])
    table <- rbind(table[1, ], tree_row, table[-1, ])
    rownames(table) <- labels
  }
  print(table, right = TRUE)
  if (!is.null(sampled)) {
    cat("\nThe sampling threshold is an estimate, not a bound: standard error ",
        formatC(sampled$se, digits = 2, format = "g"), " from ", format(sampled$nsim),
        " importance draws",
        if (sampled$conservative) ", where the expected clusters plus two standard errors equal alpha",
        ".\nThe ", bound_label(x), " guarantees its threshold.\n", sep = "")
  }
  cat("\nFor the ", bound_label(x), ", tests is m_eff = alpha / p per test: the number of ",
      "tests whose Bonferroni threshold it is.\n", sep = "")
  print_chromosomes(x, digits)
}

#' @describeIn critical_value Draws the tree or chain bound and the Bonferroni bound
#'   against the threshold on a log scale, with `alpha` and the thresholds
#'   marked.
#' @param y Unused.
#' @param npoints Number of thresholds at which the curves are drawn.
#' @param evaluations For a bound of order 2 or 3, whose terms cost far
#'   more than first-order ones: the number of thresholds at which it is
#'   evaluated (default 3). The curve is the first-order bound of the same
#'   tree at every drawn point, times the ratio of the bound to it, which is
#'   smooth in the threshold and interpolated by a natural spline through
#'   the evaluated thresholds (within a few 1e-4 of the bound itself in the
#'   cases measured), so the plot costs a small fraction of the threshold;
#'   the legend says so. `evaluations = npoints` evaluates every point.
#' @importFrom graphics abline legend lines plot points
#' @export
plot.quorvex_threshold <- function(x, y, npoints = 200L, evaluations = 3L,
                                   threads = getOption("quorvex.threads", 1L), ...) {
  npoints <- max(check_count(npoints, "npoints"), 2L)
  evaluations <- min(max(check_count(evaluations, "evaluations"), 2L), npoints)
  if (!isTRUE(x$table$order > 1)) evaluations <- npoints
  threads <- check_threads(threads)
  # where the bound falls from 1 through alpha; for many tests the single-test
  # threshold lies far to the left of that and is left out
  from <- max(x$single - 0.3, x$crit - 1.2, 0.05)
  grid <- seq(from, x$bonferroni + 0.6, length.out = npoints)
  chain <- bound_curve(x, grid, evaluations, threads)
  bonf <- alternative_sides(x$alternative) * x$tests * stats::pnorm(grid, lower.tail = FALSE)
  # a bound above 1 says nothing; below the plot it is clipped by the region.
  # Arguments in ... replace these defaults rather than collide with them.
  args <- utils::modifyList(
    list(type = "l", log = "y", lwd = 2, col = "black", ylim = c(x$alpha / 20, 1),
         xlab = "threshold c",
         ylab = switch(x$alternative, two.sided = "bound on P(max |Z| >= c)",
                       greater = "bound on P(max Z >= c)", less = "bound on P(min Z <= -c)")),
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
  if (evaluations < npoints) {
    graphics::mtext(sprintf("%s evaluated at %d thresholds; between them, its ratio to order 1",
                            bound_label(x), evaluations),
                    side = 3, line = 0.2, adj = 1, cex = 0.7, col = "grey30")
  }
  invisible(x)
}

# The bound of a threshold object along grid. With fewer evaluations than
# points (a table of order 2 or 3): the first-order bound of the same tree at
# every point, times the ratio of the full bound to it, interpolated in its
# logarithm by a natural spline through `evaluations` thresholds spread over
# the grid. The ratio is smooth where the bound itself spans decades.
bound_curve <- function(th, grid, evaluations, threads) {
  if (evaluations >= length(grid) || !isTRUE(th$table$order > 1)) {
    return(threshold_bound(th, grid, threads))
  }
  first <- first_order_table(th$table)
  at <- seq(grid[1], grid[length(grid)], length.out = evaluations)
  log_ratio <- table_sums(th$table, at, th$alternative, threads)$log_bound -
    table_sums(first, at, th$alternative, threads)$log_bound
  shape <- table_sums(first, grid, th$alternative, threads)$log_bound
  exp(shape + stats::splinefun(at, log_ratio, method = "natural")(grid))
}

# The per-chromosome table at a threshold, from the evaluation there (whose
# segments are the chromosomes).
chromosome_table <- function(genome, crit, value, alternative) {
  out <- genome$chromosomes
  out$bound <- value$segment_bound[, 1L]
  out$m_eff <- effective_tests(crit, out$bound, alternative_sides(alternative), out$markers)
  out
}

# critical_value() on the tree path: the tables are built once, the solver
# then only sums terms. Arguments other than alpha are checked here.
tree_threshold <- function(x, alpha, window, center, chromosome, threads, progress,
                           alternative = "two.sided", order = 1L, model = NULL,
                           markers = NULL, traits = NULL) {
  rho <- check_traits(traits, source_observations(x), model)
  if (!is.null(rho) && !is.null(markers)) {
    argument_error("traits and markers cannot be combined yet: give the traits' statistics ",
                   "for the markers of x.")
  }
  genome <- tested_tables(x, window, center, chromosome, order, alternative, threads, progress,
                          markers, model)
  threads <- check_threads(threads)
  marker_table <- genome$table
  genome <- genome_traits(genome, rho, alternative != "two.sided")
  tests <- sum(genome$chromosomes$markers) * (if (is.null(rho)) 1L else nrow(rho))
  table <- genome$table
  K <- if (is.null(rho)) 1L else nrow(rho)
  levels <- solve_table(table, alpha, tests, alternative, threads,
                        segments = genome$chromosomes$markers * K)
  crit <- levels$crit
  links <- table_links(marker_table, alternative, genome$names)
  new_threshold(levels, alpha, alternative, tests, genome$observations, links, table,
                method = "tree", order = order, window = window,
                chromosomes = chromosome_table(genome, crit, levels$value, alternative),
                dropped = length(genome$dropped), genotypes = isTRUE(genome$genotypes),
                chromosome_given = genome$given, model = genome$model, match = genome$match,
                constant = genome$constant, traits = rho)
}

# solve_levels() for the bound summed over a neighbour table, its segments
# (consecutive runs of rows, such as chromosomes) summed apart as well:
# every tree threshold (a genome's, a region's) is solved here, so that they
# agree to the bit. The evaluation at the threshold is levels$value.
solve_table <- function(table, alpha, tests, alternative, threads, segments = NULL) {
  # the present neighbours counted once for all the evaluations: counted
  # each time, a million rows' worth of vectors per evaluation set off
  # collections of the whole heap
  table$counts <- table_counts(table)
  evaluate <- function(c) table_sums(table, c, alternative, threads, segments = segments)
  # the first-order bound of the same table starts the solver near the root
  guide <- if (table$order > 1L) {
    first <- first_order_table(table)
    function(c) table_sums(first, c, alternative, threads)
  }
  # at order 2 the first step from the guide's root is taken on the rough
  # rule's terms, some 2-3 times cheaper: on a genome's table they are
  # within 1e-7 of the bound, so the step and the secant after it are as good
  # as the bound's own and the solve ends in two evaluations of it, not
  # three (an order-3 table's terms stay as dear)
  estimate <- if (table$order == 2L) {
    function(c) table_sums(table, c, alternative, threads, rough = TRUE)
  }
  solve_levels(evaluate, alpha, tests, alternative, guide = guide, estimate = estimate)
}

# The bound of a threshold object at other thresholds, for its plot.
threshold_bound <- function(th, crit, threads) {
  bound_from_table(th$table, crit, th$alternative, threads)
}

bound_label <- function(th) {
  if (!identical(th$method, "tree")) return("chain bound")
  if (is.null(th$order)) "tree bound" else sprintf("tree bound, order %d", th$order)
}

# The per-chromosome table, for genotype input and for matrices given
# chromosome labels.
print_chromosomes <- function(th, digits) {
  ch <- th$chromosomes
  if (is.null(ch) || !(isTRUE(th$genotypes) || isTRUE(th$chromosome_given))) return(invisible())
  shown <- data.frame(
    chromosome = ch$chromosome,
    markers = ch$markers,
    dropped = ch$dropped,
    bound = formatC(ch$bound, digits = 3, format = "e"),
    m_eff = formatC(ch$m_eff, digits = 1, format = "f")
  )
  cat("\nPer chromosome, at the threshold", formatC(th$crit, digits = digits, format = "f"),
      "\n")
  # beyond a few dozen (contigs, scaffolds) the table is for reading, not
  # printing: the chromosomes of the largest bounds, and where the rest are
  if (nrow(shown) > shown_chromosomes) {
    top <- sort(order(ch$bound, decreasing = TRUE)[seq_len(shown_chromosomes)])
    print(shown[top, ], row.names = FALSE, right = TRUE)
    cat("... ", format(nrow(shown) - shown_chromosomes, big.mark = ","), " more chromosomes, ",
        "with smaller bounds; all ", format(nrow(shown), big.mark = ","),
        " are in the result's $chromosomes\n", sep = "")
    return(invisible())
  }
  print(shown, row.names = FALSE, right = TRUE)
  invisible()
}

# Chromosomes printed at most.
shown_chromosomes <- 30L

# A threshold as data: one row per way of setting it, so that results of
# several analyses can be bound together, written out or plotted without
# reading the printed table back; format() gives the printed text, and
# summary() adds what the bound was built from.

#' Thresholds as a data frame, a text or a summary
#'
#' `as.data.frame()` gives one row per method: the tree or chain bound,
#' Bonferroni, Sidak and the single test. `format()` gives the lines
#' `print()` shows. `summary()` adds how many variables and observations the
#' threshold was computed from and how strong the links of the tree or chain
#' are.
#'
#' @param x,object An object returned by [critical_value()].
#' @param row.names,optional Ignored; the rows are always the four methods.
#' @param digits Digits after the decimal point of the thresholds.
#' @param ... Unused.
#' @return `as.data.frame()`: a data frame with columns `method` (`"tree
#'   bound"` or `"chain bound"`, `"Bonferroni"`, `"Sidak"`, `"single
#'   test"`), `threshold`, `p_threshold` (the per-test p-value at the
#'   threshold, two-sided unless the threshold was one-sided), `log10_p`
#'   (\eqn{-\log_{10}}{-log10} of it, accurate where `p_threshold` is below
#'   the smallest double) and `tests` (`m_eff` for the bound, the number of
#'   tests for Bonferroni and Sidak, 1 for the single test). `format()`: a
#'   character vector, one element per line. `summary()`: an object of class
#'   `summary.quorvex_threshold`, which prints itself.
#' @examples
#' set.seed(1)
#' x <- apply(matrix(rnorm(100 * 40), 100), 1, cumsum)
#' th <- critical_value(x)
#' as.data.frame(th)
#' summary(th)
#' @name quorvex_threshold-methods
NULL

#' @rdname quorvex_threshold-methods
#' @export
as.data.frame.quorvex_threshold <- function(x, row.names = NULL, optional = FALSE, ...) {
  crit <- c(x$crit, x$bonferroni, x$sidak, x$single)
  # in logarithms: at alpha = 1e-300 over many tests the level underflows
  log_p <- log_test_level(crit, alternative_sides(x$alternative))
  data.frame(
    method = c(bound_label(x), "Bonferroni", "Sidak", "single test"),
    threshold = crit,
    p_threshold = exp(log_p),
    log10_p = -log_p / log(10),
    tests = c(x$m_eff, x$tests, x$tests, 1),
    stringsAsFactors = FALSE
  )
}

#' @rdname quorvex_threshold-methods
#' @export
summary.quorvex_threshold <- function(object, ...) {
  cor <- abs(object$links$cor)
  structure(list(
    alpha = object$alpha,
    alternative = object$alternative,
    method = bound_label(object),
    variables = object$tests,
    observations = object$observations,
    bound = object$bound,
    thresholds = as.data.frame(object),
    links = length(cor),
    link_cor = stats::quantile(cor, c(0, 0.1, 0.5, 0.9, 1), names = FALSE)
  ), class = "summary.quorvex_threshold")
}

#' @export
print.summary.quorvex_threshold <- function(x, digits = 4, ...) {
  digits <- check_digits(digits)
  cat("Family-wise threshold at alpha = ", format(x$alpha), ", ", tests_label(x$alternative),
      ", from the ", x$method, "\n", sep = "")
  cat(counts_line(x$variables, x$observations), "\n", sep = "")
  cat("Bound at the threshold: ", format(x$bound, digits = digits), "\n\n", sep = "")
  table <- x$thresholds
  table$threshold <- formatC(table$threshold, digits = digits, format = "f")
  table$p_threshold <- formatC(table$p_threshold, digits = 3, format = "g")
  table$log10_p <- formatC(table$log10_p, digits = 2, format = "f")
  table$tests <- c(formatC(table$tests[1], digits = 1, format = "f"), format(table$tests[-1]))
  print(table, right = TRUE, row.names = FALSE)
  q <- formatC(x$link_cor, digits = 3, format = "f")
  cat("\n", x$links, " links; their |correlation|: min ", q[1], ", 10% ", q[2], ", median ",
      q[3], ", 90% ", q[4], ", max ", q[5], "\n", sep = "")
  invisible(x)
}

# "60 variables, 40 observations", so that a transposed x shows at once.
counts_line <- function(variables, observations) {
  plural <- function(n, word) paste0(format(n, big.mark = ","), " ", word, if (n != 1) "s")
  paste0(plural(variables, "variable"),
         if (!is.null(observations)) paste0(", ", plural(observations, "observation")))
}

# The links with the names of the variables they join, when there are names:
# the numbers stay, so that the links still index x.
name_links <- function(links, names) {
  if (is.null(names)) return(links)
  links$from_name <- names[links$from]
  links$to_name <- names[links$to]
  links
}

# The links a threshold was solved over, for chain_links() and tree_links()
# given a threshold instead of data.
threshold_links <- function(th, method) {
  built <- if (is.null(th$method)) "chain" else th$method
  if (!identical(built, method)) {
    argument_error("x is a threshold from the ", built, ", so its links are ", built,
                   " links: call ", built, "_links(x), or ", method, "_links() on the data.")
  }
  th$links
}

# The bound as a sum of exit terms over a neighbour table.
#
# A tree (here, until the tree path lands, the chain) is handed to the
# native kernel as its neighbour table: one row per statistic in the order
# the tree adds them, with the signed correlations to its earlier
# neighbours. Each row gives one term: the root's tail, or the probability
# that the row's statistic leaves the band while its neighbour stays in. The
# kernel carries every term scaled by exp(c^2 / 2), so the sum, the bound and
# its logarithm stay accurate at thresholds where the bound itself is far
# below the smallest double; the threshold solver works on the logarithm.

# The bound at each threshold for a neighbour table. `crit` must be numbers
# >= 0 (Inf gives 0).
bound_from_table <- function(table, crit, alternative = "two.sided",
                             threads = getOption("quorvex.threads", 1L)) {
  table_sums(table, crit, alternative, threads)$bound
}

# list(scaled, bound, log_bound, segment_bound) for a checked table: what the
# solver needs. `segments` (NULL for one) cuts the table into consecutive
# runs of rows, one per chromosome; segment_bound has a row per segment and a
# column per threshold, and bound is the segments' bounds added in order.
# With rough = TRUE the order-2 terms are the rough rule's, an estimate of
# the bound (within about 1e-7 on a genome's rows) for the solver's first
# step, never an answer.
table_sums <- function(table, crit, alternative, threads, segments = NULL, rough = FALSE) {
  k <- table$order
  if (!is.matrix(table$nb) || !is.matrix(table$r) || ncol(table$nb) != k ||
      ncol(table$r) != pair_columns(k) || nrow(table$r) != nrow(table$nb)) {
    stop("a neighbour table of order ", k, " has ", k, " columns of neighbours and ",
         pair_columns(k), " of correlations, a row per statistic.", call. = FALSE)
  }
  one_sided <- if (identical(alternative, "two.sided")) 0L else 1L
  # summed already by the native call that built the table
  if (!rough && is.null(segments) && !is.null(table$sums) &&
      identical(table$sums$crit, as.double(crit)) &&
      identical(table$sums$one_sided, one_sided)) {
    out <- table$sums[c("scaled", "bound", "log_bound")]
    out$segment_bound <- matrix(out$bound, ncol = length(crit))
    return(out)
  }
  counts <- if (is.null(table$counts)) table_counts(table) else table$counts
  out <- .Call("quorvex_exit_sums", as.integer(table$order), counts, table$r,
               as.double(crit), one_sided, as.integer(threads),
               if (is.null(segments)) NULL else as.double(segments), isTRUE(rough),
               PACKAGE = "quorvex")
  out$segment_bound <- matrix(out$segment_bound, ncol = length(crit))
  out
}

# The same table as a first-order one: every row with its first (most
# correlated) neighbour only. Its bound is at least the full table's, at a
# fraction of the cost: the solver's guide.
first_order_table <- function(table) {
  if (identical(as.integer(table$order), 1L)) return(table)
  list(order = 1L, stat = table$stat, nb = table$nb[, 1L, drop = FALSE],
       r = table$r[, 1L, drop = FALSE],
       counts = if (!is.null(table$counts)) pmin(table$counts, 1))
}

# The chain as a neighbour table of order 1: the chain's first statistic is
# the root and every link adds its `to` row with the `from` row, already in
# the chain, as parent. The chain's correlations are absolute; the sign of
# each link's uncentred correlation comes from the rows themselves.
chain_table <- function(x, links) {
  from <- links$from
  to <- links$to
  list(
    order = 1L,
    stat = as.integer(c(from[1], to)),
    nb = matrix(c(NA_integer_, as.integer(from)), ncol = 1),
    r = matrix(c(NA_real_, link_signs(x, from, to) * links$cor), ncol = 1)
  )
}

# sign(sum over columns of x[from, ] * x[to, ]), a block of links at a time
# so that no copy of x is made whole.
link_signs <- function(x, from, to, block = 4096L) {
  out <- numeric(length(from))
  for (b in seq(1L, length(from), by = block)) {
    i <- b:min(length(from), b + block - 1L)
    out[i] <- sign(rowSums(x[from[i], , drop = FALSE] * x[to[i], , drop = FALSE]))
  }
  # an exactly zero correlation has no sign to give; either does
  out[out == 0] <- 1
  out
}

check_alternative <- function(alternative) {
  choices <- c("two.sided", "greater", "less")
  if (identical(alternative, choices)) return("two.sided")
  if (!is.character(alternative) || length(alternative) != 1 || is.na(alternative) ||
      !alternative %in% choices) {
    argument_error("alternative must be one of \"two.sided\" (the default), \"greater\" or ",
                   "\"less\"; it is ", describe_value(alternative), ".")
  }
  alternative
}

# How many tails a test at the threshold counts: the per-test level is
# sides * Q(c).
alternative_sides <- function(alternative) if (alternative == "two.sided") 2 else 1

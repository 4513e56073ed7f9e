# Exit terms of order 2 and 3 and the bound they give from a neighbour table.
# Internal: the user-level functions reach them through the table; the tests
# and the benchmark call them directly.

# The second-order term P(|Z_j| >= c, |Z_a| < c, |Z_b| < c) (one-sided:
# P(Z_j >= c, Z_a < c, Z_b < c)) for a standard trivariate normal with the
# given correlations, element-wise over recycled vectors. With scaled = TRUE
# the term divided by dnorm(c), which stays representable for c up to about
# 37.5 where the term underflows. NaN where the correlations do not form a
# valid correlation matrix.
exit_term2 <- function(c, r_ja, r_jb, r_ab, one_sided = FALSE, scaled = FALSE,
                       threads = 1L) {
  .Call("quorvex_exit2", as.double(c), as.double(r_ja), as.double(r_jb),
        as.double(r_ab), isTRUE(one_sided), isTRUE(scaled), as.integer(threads),
        PACKAGE = "quorvex")
}

# The fixed rule's second-order terms alone (scaled as exit_term2(scaled =
# TRUE) gives them), NaN where the rule declines a term and the adaptive
# rule gives it instead: for the tests of the rule itself.
exit_term2_fixed <- function(c, r_ja, r_jb, r_ab, one_sided = FALSE) {
  .Call("quorvex_exit2_fixed", as.double(c), as.double(r_ja), as.double(r_jb),
        as.double(r_ab), isTRUE(one_sided), PACKAGE = "quorvex")
}

# The rough rule's values of the same (NaN where the fixed rule declines):
# what an order-2 table ranks its second neighbour's candidates by.
exit_term2_rough <- function(c, r_ja, r_jb, r_ab, one_sided = FALSE) {
  .Call("quorvex_exit2_rough", as.double(c), as.double(r_ja), as.double(r_jb),
        as.double(r_ab), isTRUE(one_sided), PACKAGE = "quorvex")
}

# The third-order term P(|Z_j| >= c, |Z_a|, |Z_b|, |Z_d| < c) for each row of
# r = (r_ja, r_jb, r_jd, r_ab, r_ad, r_bd), c recycled over the rows.
exit_term3 <- function(c, r, one_sided = FALSE, scaled = FALSE, threads = 1L) {
  r <- matrix(as.double(r), ncol = 6L)
  .Call("quorvex_exit3", as.double(c), r, isTRUE(one_sided), isTRUE(scaled),
        as.integer(threads), PACKAGE = "quorvex")
}

# Number of present neighbours of each row of a neighbour table: the
# neighbours are sorted, so the present ones come first. A matrix is read in
# place and each further column touches only the rows still counting: on a
# million rows the vectors of a row-wide pass per column set off collections
# of the whole heap.
table_counts <- function(table) {
  nb <- table$nb
  if (!is.matrix(nb) || nrow(nb) != length(table$stat)) nb <- matrix(nb, nrow = length(table$stat))
  if (ncol(nb) == 0L) return(numeric(nrow(nb)))
  q <- as.numeric(!is.na(nb[, 1L]))
  rows <- which(q == 1)
  for (k in seq_len(ncol(nb) - 1L) + 1L) {
    rows <- rows[!is.na(nb[rows, k])]
    q[rows] <- k
  }
  q
}

# The bound at each threshold from a neighbour table of order 1, 2 or 3:
# every statistic's exit term given its present earlier neighbours, summed
# in table order (so the bits never depend on threads).
table_bound <- function(table, crit, alternative = "two.sided", threads = 1L) {
  order <- as.integer(table$order)
  r <- matrix(as.double(table$r), nrow = length(table$stat))
  .Call("quorvex_table_bound", as.double(crit), table_counts(table), r, order,
        !identical(alternative, "two.sided"), as.integer(threads), PACKAGE = "quorvex")
}

# The largest order of a neighbour table, as the native table defines it.
max_order <- function() .Call("quorvex_table_layout", PACKAGE = "quorvex")$max_order

# Columns of a table's correlations: the order's to the statistic, one per
# pair of neighbours (the native table's layout).
pair_columns <- function(order) (order * (order + 1L)) %/% 2L

# The order of the tree bound, from 1 to max_order(), as an integer.
check_order <- function(order) {
  top <- max_order()
  if (!is.numeric(order) || length(order) != 1 || is.na(order) ||
      !order %in% seq_len(top)) {
    argument_error("order must be ", paste(seq_len(top - 1L), collapse = ", "), " or ", top,
                   "; it is ", describe_value(order), ".")
  }
  as.integer(order)
}

# The chain keeps one neighbour per statistic: only order 1 applies to it.
check_chain_order <- function(order) {
  if (!identical(check_order(order), 1L)) {
    argument_error("order applies to method = \"tree\"; the chain bound is of order 1 ",
                   "(order = ", describe_value(order), ").")
  }
  invisible(1L)
}

# The bound from a neighbour table: the sum over the table's statistics of
# each one's exit term. The terms never see the data, only the table, so a
# table built once (per chromosome, on any worker) serves every threshold the
# solver tries.
#
# This version uses the library's normal routines: a statistic without an
# earlier neighbour adds its tail, P(|Z| >= c) (or P(Z >= c) one-sided); one
# with neighbours adds the band-exit term of its first neighbour, the tree
# parent, through the native band sums (one-sided: P(Z_j >= c) - P(Z_s >= c,
# Z_j >= c) from bvnd()). Leaving out further neighbours only enlarges a
# term, so a table of any order gives a valid bound here.

# One bound per threshold in crit. table: list(order, stat, nb, r) as
# neighbour_table() returns it (several chromosomes concatenated are one
# table); alternative is "two.sided", "greater" or "less" ("less" is
# "greater" for the negated statistics, with the same correlations).
bound_from_table <- function(table, crit, alternative = "two.sided", threads = 1L) {
  # orders 2 and 3: every term by the nested quadrature of R/order.R
  if (isTRUE(table$order >= 2L)) return(table_bound(table, crit, alternative, threads))
  nb <- table$nb
  if (is.null(dim(nb))) nb <- matrix(nb, ncol = 1L)
  r <- table$r
  if (is.null(dim(r))) r <- matrix(r, ncol = 1L)
  linked <- !is.na(nb[, 1L])
  roots <- sum(!linked)
  cor <- r[linked, 1L]
  if (identical(alternative, "two.sided")) {
    tail <- 2 * (1 - pnorm5(crit))
    return(roots * tail + band_sums(abs(cor), crit, threads))
  }
  tail <- 1 - pnorm5(crit)
  vapply(seq_along(crit), function(k) {
    c <- crit[k]
    # for r = 1 the pair never leaves one at a time; the routines' rounding
    # could otherwise leave a tiny negative term
    both <- bvnd(c, c, cor)
    roots * tail[k] + sum(pmax(tail[k] - both, 0))
  }, numeric(1))
}

check_alternative <- function(alternative) {
  choices <- c("two.sided", "greater", "less")
  if (identical(alternative, choices)) return("two.sided")
  if (!is.character(alternative) || length(alternative) != 1 || !alternative %in% choices) {
    argument_error("alternative must be one of \"two.sided\", \"greater\" or \"less\"; it is ",
                   describe_value(alternative), ".")
  }
  alternative
}

# The accurate tail kernel one pair at a time, and bounds over hand-made
# neighbour tables.
tails_probe <- function(c, r) .Call("quorvex_tails_probe", c, r, PACKAGE = "quorvex")

exit_sums <- function(order, q, r, crit, one_sided = 0L, threads = 1L, segments = NULL,
                      rough = FALSE) {
  .Call("quorvex_exit_sums", order, q, r, crit, one_sided, threads, segments, rough,
        PACKAGE = "quorvex")
}

# An order-1 table: a root, then rows whose parent is the row before, with
# signed correlations r.
line_table <- function(r) {
  m <- length(r) + 1L
  list(order = 1L, stat = seq_len(m), nb = matrix(c(NA, seq_len(m - 1L)), ncol = 1),
       r = matrix(c(NA, r), ncol = 1))
}

# Relative error, or the absolute one where the reference is 0.
rel_error <- function(got, want) ifelse(want == 0, abs(got), abs(got / want - 1))

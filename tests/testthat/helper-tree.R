# Plain-R transcriptions for the tree path: correlations, a maximum spanning
# tree over the window graph, and the neighbour table, written from the
# definitions rather than from the native code.

tree_table <- function(x, rows = seq_len(nrow(x)), window = NULL, order = 1L, signed = FALSE,
                       center = FALSE, threads = 1L, block = 0L, isa = "best") {
  quorvex:::neighbour_table(x, rows, window, order = order, signed = signed, center = center,
                            threads = threads, block = block, isa = isa)
}

plain_cor <- function(x, center = FALSE) {
  if (center) x <- x - rowMeans(x)
  g <- x %*% t(x)
  g / sqrt(outer(diag(g), diag(g)))
}

# Prim's algorithm on a dense weight matrix with -Inf for a missing edge,
# from row 1; returns the rows in the order they join and their parents.
plain_prim <- function(W) {
  p <- nrow(W)
  inside <- rep(FALSE, p)
  key <- rep(-Inf, p)
  parent <- rep(NA_integer_, p)
  order <- integer(0)
  v <- 1L
  repeat {
    inside[v] <- TRUE
    order <- c(order, v)
    if (all(inside)) break
    better <- !inside & W[v, ] > key
    key[better] <- W[v, better]
    parent[better] <- v
    cand <- which(!inside)
    v <- cand[which.max(key[cand])]
  }
  list(order = order, parent = parent, key = key)
}

window_weights <- function(R, window, signed = FALSE) {
  W <- if (signed) R else abs(R)
  p <- nrow(R)
  if (!is.null(window)) W[abs(outer(seq_len(p), seq_len(p), "-")) > window] <- -Inf
  diag(W) <- -Inf
  W
}

# The neighbour table from its definition: for each row in Prim's order, the
# `order` earlier rows within the window (or joined by one of the extra
# `links`, a data frame of from and to) with the largest weight; at orders 2
# and 3 the one, among the four heaviest after the first that lie within the
# window of the first (or are linked to it), whose order-2 term with the
# first is smallest at 4.5 (the heavier among equal terms; none when the
# second heaviest lies beyond) replaces the last of them when it is not
# among them.
plain_table <- function(x, window, order, signed = FALSE, center = FALSE, links = NULL) {
  R <- plain_cor(x, center)
  W <- window_weights(R, window, signed)
  if (!is.null(links)) {
    both <- rbind(cbind(links$from, links$to), cbind(links$to, links$from))
    W[both] <- if (signed) R[both] else abs(R[both])
  }
  prim <- plain_prim(W)
  p <- nrow(x)
  nb <- matrix(NA_integer_, p, order)
  for (t in seq_len(p)) {
    j <- prim$order[t]
    earlier <- prim$order[seq_len(t - 1)]
    earlier <- earlier[is.finite(W[j, earlier])]
    ranked <- earlier[order(-W[j, earlier])]
    picked <- head(ranked, order)
    if (order >= 2L && length(ranked) > order) {
      a <- ranked[1]
      linked <- if (is.null(links)) character(0) else paste(links$from, links$to)
      near <- function(b) {
        is.null(window) || abs(a - b) <= window || paste(min(a, b), max(a, b)) %in% linked
      }
      cand <- Filter(near, ranked[2:min(5L, length(ranked))])
      if (near(ranked[2])) {
        terms <- vapply(cand, function(b) {
          exit2_term(R[j, a], R[j, b], R[a, b], 4.5, if (signed) "greater" else "two.sided")
        }, 0)
        b <- cand[which.min(terms)]
        if (!b %in% picked) picked[order] <- b
      }
    }
    nb[t, seq_along(picked)] <- picked
  }
  list(stat = prim$order, nb = nb, R = R)
}

# Every correlation column of a native table (r(j, s_a), then r(s_a, s_b))
# against the correlation matrix R of a plain transcription.
expect_table_cors <- function(got, R) {
  K <- ncol(got$nb)
  pairs <- cbind(rep(0L, K), seq_len(K))
  if (K > 1) pairs <- rbind(pairs, t(combn(K, 2)))
  for (k in seq_len(nrow(pairs))) {
    a <- if (pairs[k, 1] == 0) got$stat else got$nb[, pairs[k, 1]]
    b <- got$nb[, pairs[k, 2]]
    expect_equal(got$r[, k], R[cbind(a, b)], tolerance = 1e-12)
  }
}

# The term the kernel sums for a row with two neighbours, scaled by
# exp(c^2 / 2) as it is summed.
exit2_term <- function(r_ja, r_jb, r_ab, crit, alternative = "two.sided") {
  one <- list(order = 2L, stat = 1L, nb = matrix(1L, 1, 2), r = matrix(c(r_ja, r_jb, r_ab), 1))
  quorvex:::table_sums(one, crit, alternative, 1L)$scaled
}

# Rows along a line, each correlated with the one before.
ar_rows <- function(p, N, rho, seed) {
  set.seed(seed)
  x <- matrix(rnorm(p * N), p)
  for (i in 2:p) x[i, ] <- rho * x[i - 1, ] + sqrt(1 - rho^2) * x[i, ]
  x
}

# Genotypes 0/1/2 in blocks of linkage: each haplotype copies the previous
# marker unless a recombination redraws it.
ld_genotypes <- function(p, N, seed, redraw = 0.1) {
  set.seed(seed)
  freq <- runif(p, 0.1, 0.5)
  h <- matrix(0, 2 * N, p)
  h[, 1] <- rbinom(2 * N, 1, freq[1])
  for (j in 2:p) {
    fresh <- runif(2 * N) < redraw
    h[, j] <- ifelse(fresh, rbinom(2 * N, 1, freq[j]), h[, j - 1])
  }
  t(h[seq(1, 2 * N, 2), ] + h[seq(2, 2 * N, 2), ])
}

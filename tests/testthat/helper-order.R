# A neighbour table built the plain way from a full correlation matrix: the
# statistics in the order a maximum spanning tree on |r| (Prim, from the
# first) adds them, each with its `order` earlier statistics of largest |r|
# as neighbours. Small matrices only; it is the reference the table bound is
# checked against, not a copy of the window kernel.
plain_neighbour_table <- function(R, order) {
  p <- nrow(R)
  added <- 1L
  while (length(added) < p) {
    rest <- setdiff(seq_len(p), added)
    best <- apply(abs(R[rest, added, drop = FALSE]), 1L, max)
    added <- c(added, rest[which.max(best)])
  }
  npair <- order * (order - 1L) / 2L
  nb <- matrix(NA_integer_, p, order)
  r <- matrix(NA_real_, p, order + npair)
  for (k in seq_len(p)) {
    j <- added[k]
    earlier <- added[seq_len(k - 1L)]
    s <- earlier[order(-abs(R[j, earlier]))][seq_len(min(order, k - 1L))]
    if (length(s) == 0L) next
    nb[k, seq_along(s)] <- s
    r[k, seq_along(s)] <- R[j, s]
    pairs <- if (order > 1L) utils::combn(order, 2L)
    for (q in seq_len(npair)) {
      a <- pairs[1L, q]
      b <- pairs[2L, q]
      if (b <= length(s)) r[k, order + q] <- R[s[a], s[b]]
    }
  }
  list(order = order, stat = added, nb = nb, r = r)
}

# P(every |Z_i| < c) (one-sided: every Z_i < c) by inclusion-exclusion over
# orthant probabilities from mvtnorm's TVPACK, exact to about 1e-15 each:
# for three components only.
box_tvpack <- function(c, R, one_sided = FALSE) {
  orthant <- function(u) {
    mvtnorm::pmvnorm(upper = u, corr = R, algorithm = mvtnorm::TVPACK(abseps = 1e-15))[1]
  }
  if (one_sided) return(orthant(rep(c, nrow(R))))
  s <- as.matrix(expand.grid(rep(list(c(1, -1)), nrow(R))))
  total <- 0
  for (i in seq_len(nrow(s))) total <- total + prod(s[i, ]) * orthant(s[i, ] * c)
  total
}

# Correlation matrices of at most 12 statistics with the structures the
# bound meets: a chain, a smooth field, mixed signs, and a common factor.
small_structures <- function(p = 12L) {
  ar1 <- 0.85^abs(outer(seq_len(p), seq_len(p), "-"))
  side <- ceiling(sqrt(p))
  xy <- expand.grid(x = seq_len(side), y = seq_len(side))[seq_len(p), ]
  field <- exp(-as.matrix(stats::dist(xy))^2 / 4)
  sign <- rep(c(1, -1, -1, 1), length.out = p)
  signed <- ar1 * outer(sign, sign)
  set.seed(13)
  load <- stats::runif(p, 0.5, 0.8)
  factor <- tcrossprod(load)
  diag(factor) <- 1
  list(ar1 = ar1, field = field, signed = signed, factor = factor)
}

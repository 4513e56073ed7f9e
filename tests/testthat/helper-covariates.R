# The covariate-adjusted rows written out in plain R: the oracle the model
# layer is compared with. (I - H) W^1/2 g, H the projection on the columns of
# W^1/2 [1, C], g with its missing values at the mean of the kept observed
# ones, by R's own QR (qr.resid), not by the package's basis.
adjusted_by_hand <- function(g, C = NULL, w = NULL, keep = seq_len(ncol(g))) {
  A <- cbind(rep(1, ncol(g)), C)[keep, , drop = FALSE]
  g <- g[, keep, drop = FALSE]
  mean <- rowMeans(g, na.rm = TRUE)
  for (i in seq_len(nrow(g))) g[i, is.na(g[i, ])] <- mean[i]
  sw <- if (is.null(w)) rep(1, length(keep)) else sqrt(w[keep])
  t(qr.resid(qr(A * sw), t(g) * sw))
}

# Markers with linkage (a random walk of haplotype frequencies along the
# rows), some missing calls, for the equality tests.
linked_genotypes <- function(p, N, missing = 0.02, seed = 1) {
  set.seed(seed)
  base <- matrix(rbinom(p * N, 1, 0.5), p)
  for (i in 2:p) {
    keep <- runif(N) < 0.8
    base[i, keep] <- base[i - 1, keep]
  }
  g <- base + matrix(rbinom(p * N, 1, 0.3), p)
  g[runif(p * N) < missing] <- NA
  g
}

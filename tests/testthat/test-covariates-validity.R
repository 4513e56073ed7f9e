# Is the covariate-adjusted threshold valid where adjustment matters: two
# populations with different allele frequencies, a trait that differs
# between them, and principal components of the genotypes among the
# covariates? The truth is a Freedman-Lane permutation of the adjusted
# linear regression, its score statistics computed here in plain R.

two_population_genotypes <- function(p, n_each, seed) {
  set.seed(seed)
  freq <- stats::runif(p, 0.1, 0.9)
  drift <- stats::rnorm(p, sd = 0.15)
  pop_freq <- cbind(pmin(pmax(freq + drift, 0.02), 0.98), pmin(pmax(freq - drift, 0.02), 0.98))
  haplotypes <- function(f) {
    h <- matrix(0L, p, 2 * n_each)
    h[1, ] <- stats::rbinom(2 * n_each, 1, f[1])
    for (i in 2:p) {
      # linkage: a haplotype keeps the previous marker's allele unless re-drawn
      fresh <- stats::runif(2 * n_each) < 0.25
      h[i, ] <- ifelse(fresh, stats::rbinom(2 * n_each, 1, f[i]), h[i - 1, ])
    }
    h[, seq(1, 2 * n_each, 2)] + h[, seq(2, 2 * n_each, 2)]
  }
  g <- cbind(haplotypes(pop_freq[, 1]), haplotypes(pop_freq[, 2]))
  g[apply(g, 1, function(r) any(r != r[1])), , drop = FALSE]
}

test_that("the adjusted threshold holds under Freedman-Lane permutation with ancestry PCs", {
  skip_unless_heavy()
  g <- two_population_genotypes(400, 250, seed = 21)
  N <- ncol(g)
  population <- rep(0:1, each = N / 2)
  pcs <- stats::prcomp(t(g), center = TRUE, scale. = TRUE, rank. = 3)$x
  set.seed(22)
  age <- stats::rnorm(N, 50, 10)
  sex <- stats::rbinom(N, 1, 0.5)
  C <- cbind(pcs, age = age, sex = sex)
  y <- 1.5 * population + 0.05 * age + stats::rnorm(N)
  alpha <- 0.05
  th <- critical_value(g, alpha = alpha, covariates = C)

  # the adjusted regression y ~ C + g_i, permuted by Freedman-Lane
  A <- cbind(1, C)
  fit <- qr(A)
  k <- fit$rank
  yhat <- qr.fitted(fit, y)
  e <- qr.resid(fit, y)
  gt <- t(qr.resid(fit, t(g - rowMeans(g))))
  unit <- gt / sqrt(rowSums(gt^2))
  nperm <- 3000
  perms <- replicate(nperm, sample.int(N))
  pe <- matrix(e[perms], N)
  sigma <- sqrt(colSums(qr.resid(fit, pe)^2) / (N - k))
  z <- sweep(unit %*% pe, 2, sigma, `/`)
  # one of them checked against lm(): the score of marker 1 in the permuted
  # data, the residual variance from the fit without it
  ystar <- yhat + pe[, 1]
  null_fit <- stats::lm(ystar ~ C)
  score <- sum(gt[1, ] * ystar) / (summary(null_fit)$sigma * sqrt(sum(gt[1, ]^2)))
  expect_equal(z[1, 1], score, tolerance = 1e-8)

  maxima <- apply(abs(z), 2, max)
  fwer <- mean(maxima >= th$crit)
  se <- sqrt(fwer * (1 - fwer) / nperm)
  expect_lte(fwer, alpha + 2 * se)
  set.seed(23)
  mc <- fwer_mc(g, th$crit, nsim = 20000, covariates = C)
  expect_lt(abs(mc$fwer - fwer), 3 * sqrt(se^2 + mc$se^2))
  # the package's own permutations are the same test
  set.seed(24)
  native <- fwer_perm(g, y, th$crit, nperm = 3000, covariates = C)
  expect_lt(abs(native$fwer - fwer), 3 * sqrt(se^2 + native$se^2))
})

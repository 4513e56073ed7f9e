# Several traits on the same markers: the bound built on the product of the
# markers' table and the traits' correlation, against the explicit pK x pK
# statistics (rows x_j (x) t_k, whose uncentred correlations are exactly
# r_jj' rho_kk') and against the exact probability.

trait_case <- function(p = 6, n = 60, seed = 3) {
  set.seed(seed)
  x <- apply(matrix(rnorm(n * p), n), 1, cumsum)
  list(x = x, xc = x - rowMeans(x))
}

# Rows x_j (x) t_k with t_k . t_k' = rho_kk', marker by marker.
explicit_rows <- function(xc, rho) {
  t <- t(chol(rho))
  do.call(rbind, lapply(seq_len(nrow(xc)), function(j) {
    t(vapply(seq_len(nrow(rho)), function(k) as.vector(outer(xc[j, ], t[k, ])),
             numeric(ncol(xc) * nrow(rho))))
  }))
}

exact_fwer <- function(corr, crit, one_sided) {
  set.seed(1)
  m <- nrow(corr)
  vapply(crit, function(c) {
    lower <- if (one_sided) rep(-Inf, m) else rep(-c, m)
    1 - mvtnorm::pmvnorm(lower, rep(c, m), corr = corr,
                         algorithm = mvtnorm::GenzBretz(maxpts = 2e5, abseps = 1e-6))
  }, numeric(1))
}

test_that("the product bound is valid and close to the bound of the explicit statistics", {
  # a check against simulation or exact values that takes seconds: heavy tier
  skip_unless_heavy()
  skip_if_not_installed("mvtnorm")
  d <- trait_case()
  rhos <- list(
    metabolites = matrix(c(1, .6, .3, .6, 1, .5, .3, .5, 1), 3),
    opposed = matrix(c(1, -.7, -.7, 1), 2),
    independent = diag(3)
  )
  crit <- c(2.2, 2.8)
  for (name in names(rhos)) {
    for (alternative in c("two.sided", "greater")) {
      rho <- rhos[[name]]
      exact <- exact_fwer(kronecker(cor(t(d$xc)), rho), crit, alternative != "two.sided")
      for (order in 1:3) {
        info <- paste(name, alternative, order)
        product <- fwer_bound(d$x, crit, center = TRUE, order = order,
                              alternative = alternative, traits = rho)
        explicit <- fwer_bound(explicit_rows(d$xc, rho), crit, window = NULL, order = order,
                               alternative = alternative)
        expect_true(all(product >= exact - 1e-5), info = info)
        expect_true(all(abs(product / explicit - 1) < 0.05), info = info)
      }
    }
  }
})

test_that("one trait is the bound without traits, and phenotypes give their correlation", {
  d <- trait_case(p = 30)
  set.seed(4)
  y <- matrix(rnorm(60 * 3), 60)
  y[, 2] <- y[, 2] + y[, 1]
  for (order in 1:3) {
    expect_identical(critical_value(d$x, center = TRUE, order = order, traits = matrix(1))$crit,
                     critical_value(d$x, center = TRUE, order = order)$crit)
  }
  expect_identical(critical_value(d$x, center = TRUE, traits = y)$crit,
                   critical_value(d$x, center = TRUE, traits = cor(y))$crit)
  th <- critical_value(d$x, center = TRUE, traits = cor(y))
  expect_identical(th$tests, 90L)
  expect_identical(fwer_bound(th, th$crit), th$bound)
  z <- matrix(rnorm(90), 30)
  z[4, 2] <- 4.5
  adj <- adjusted_p(th, z)
  expect_identical(dim(adj), dim(z))
  expect_equal(adj[4, 2], fwer_bound(th, 4.5))
  expect_identical(adjusted_p(d$x, z, center = TRUE, traits = cor(y)), adj)
  expect_identical(critical_value(d$x, center = TRUE, traits = matrix(1))$crit,
                   critical_value(d$x, center = TRUE)$crit)
})

test_that("simulations of several traits match the exact probability, on any thread count", {
  skip_if_not_installed("mvtnorm")
  d <- trait_case()
  rho <- matrix(c(1, .6, .3, .6, 1, .5, .3, .5, 1), 3)
  crit <- c(2.2, 2.8)
  set.seed(7)
  one <- fwer_mc(d$x, crit, nsim = 40000, center = TRUE, traits = rho, threads = 1)
  set.seed(7)
  three <- fwer_mc(d$x, crit, nsim = 40000, center = TRUE, traits = rho, threads = 3)
  expect_identical(one, three)
  exact <- exact_fwer(kronecker(cor(t(d$xc)), rho), crit, FALSE)
  expect_true(all(abs(one$fwer - exact) < 4 * one$se))
  set.seed(7)
  single <- fwer_mc(d$x, crit, nsim = 3000, center = TRUE)
  set.seed(7)
  expect_identical(fwer_mc(d$x, crit, nsim = 3000, center = TRUE, traits = matrix(1)), single)
})

test_that("traits that are no correlation are refused", {
  d <- trait_case()
  refused <- list(
    list(matrix(c(1, 2, 2, 1), 2), "an entry lies outside [-1, 1]"),
    list(matrix(c(1, .9, -.9, .9, 1, .9, -.9, .9, 1), 3), "its smallest eigenvalue is"),
    list(matrix(1, 7, 2), "one row per observation of x (60); it is 7 x 2."),
    list(cbind(rnorm(60), 1), "phenotype 2 has the same value for every individual"),
    list("a", "traits must be the K x K correlation matrix")
  )
  for (case in refused) {
    expect_error(critical_value(d$x, traits = case[[1]]), case[[2]], fixed = TRUE,
                 class = "quorvex_argument_error")
  }
  expect_error(critical_value(d$x, method = "chain", traits = diag(2)),
               "traits applies to method = \"tree\"", class = "quorvex_argument_error")
})

test_that("at a genome's scale the product threshold holds its level by simulation", {
  skip_unless_heavy()
  prefix <- file.path(tempdir(), "traits-heavy")
  simulate_plink(prefix, markers = 5000, individuals = 400, chromosomes = 2, seed = 8)
  fs <- plink_fileset(prefix)
  set.seed(9)
  f <- matrix(rnorm(8 * 3), 8)
  rho <- cov2cor(f %*% t(f) + diag(8))
  th <- suppressMessages(critical_value(fs, alpha = 0.05, traits = rho, threads = 2))
  set.seed(10)
  mc <- suppressMessages(fwer_mc(fs, th$crit, nsim = 4000, traits = rho, threads = 2))
  expect_lte(mc$fwer, 0.05 + 2 * mc$se)
  expect_lt(th$crit, th$bonferroni)
})

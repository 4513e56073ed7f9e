# fwer_is(): the importance-sampling estimate against what is known exactly
# (independent statistics, small families through mvtnorm), against plain
# Monte Carlo, and the properties its construction promises: the same bits
# for every thread count and cut of the work, a smooth curve in the
# threshold, and a Lambda that can only fall as the neighbourhood grows;
# then the threshold by sampling with every argument of the tree's.

ar_rows <- function(p, N, rho, seed) {
  set.seed(seed)
  x <- matrix(rnorm(p * N), p)
  for (i in 2:p) x[i, ] <- rho * x[i - 1, ] + sqrt(1 - rho^2) * x[i, ]
  x
}

# p orthonormal rows: exactly independent statistics
orthonormal_rows <- function(p, N, seed) {
  set.seed(seed)
  t(qr.Q(qr(matrix(rnorm(N * p), N))))
}

test_that("independent statistics: the estimate is the exact error, at every neighbourhood", {
  x <- orthonormal_rows(120, 150, 1)
  crit <- c(2.5, 3, 3.5)
  cases <- expand.grid(alternative = c("two.sided", "greater", "less"),
                       neighbourhood = c(5, 40, Inf), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    alt <- cases$alternative[k]
    set.seed(10 + k)
    est <- fwer_is(x, crit, nsim = 20000, neighbourhood = cases$neighbourhood[k],
                   alternative = alt, threads = 2)
    sides <- if (alt == "two.sided") 2 else 1
    exact <- 1 - (1 - sides * pnorm(-crit))^120
    expect_lt(max(abs(est$fwer - exact) / est$se), 3.5, label = paste(alt, cases$neighbourhood[k]))
    # the neighbourhood counts independent exceedances as one cluster
    expect_true(all(est$lambda >= est$fwer))
  }
})

test_that("a small correlated family: the estimate matches mvtnorm", {
  # a check against simulation or exact values that takes seconds: heavy tier
  skip_unless_heavy()
  skip_if_not_installed("mvtnorm")
  set.seed(3)
  x <- matrix(rnorm(6 * 30), 6) + 1.5 * rnorm(30)[rep(1:30, each = 6)] * c(1, 1, 0.5, 0, 1, -1)
  w <- x / sqrt(rowSums(x^2))
  sigma <- tcrossprod(w)
  crit <- c(1.8, 2.4, 3)
  precise <- mvtnorm::GenzBretz(maxpts = 1e6, abseps = 1e-7, releps = 0)
  exact_two <- vapply(crit, function(c) {
    1 - mvtnorm::pmvnorm(rep(-c, 6), rep(c, 6), sigma = sigma, algorithm = precise)
  }, 0)
  exact_one <- vapply(crit, function(c) {
    1 - mvtnorm::pmvnorm(rep(-Inf, 6), rep(c, 6), sigma = sigma, algorithm = precise)
  }, 0)
  # sigma is of the rows as they are: uncentred
  set.seed(4)
  two <- fwer_is(x, crit, nsim = 30000, neighbourhood = Inf, center = FALSE)
  one <- fwer_is(x, crit, nsim = 30000, neighbourhood = Inf, alternative = "greater",
                 center = FALSE)
  expect_lt(max(abs(two$fwer - exact_two) / two$se), 3.5)
  expect_lt(max(abs(one$fwer - exact_one) / one$se), 3.5)
  # Blocks of two rows in a family where every row is linked to every
  # other: the Markov step has nothing to stand on, but Lambda still does
  # not fall below the error.
  set.seed(4)
  small <- fwer_is(x, crit, nsim = 30000, neighbourhood = 2, center = FALSE)
  expect_true(all(small$lambda > exact_two - 2 * small$lambda_se))
})

test_that("correlated rows: the estimate agrees with fwer_mc and Lambda is not below it", {
  x <- ar_rows(600, 200, 0.95, 5)
  crit <- c(3.0, 3.4, 3.8)
  set.seed(6)
  mc <- fwer_mc(x, crit, nsim = 40000, threads = 2)
  set.seed(7)
  is <- fwer_is(x, crit, nsim = 20000, neighbourhood = 100, threads = 2)
  combined <- sqrt(mc$se^2 + is$se^2)
  expect_lt(max(abs(is$fwer - mc$fwer) / combined), 3)
  expect_true(all(is$lambda > mc$fwer - 2 * mc$se))
  expect_true(all(is$se / is$fwer < 0.02))
})

test_that("chromosomes combine as independent families", {
  # orthonormal rows: no correlation at all across chromosomes to correct for
  x <- orthonormal_rows(400, 450, 8)
  crit <- c(2.8, 3.4)
  chromosome <- rep(c("a", "b"), c(150, 250))
  set.seed(9)
  both <- fwer_is(x, crit, nsim = 20000, neighbourhood = Inf, center = FALSE, chromosome = chromosome)
  ch <- attr(both, "chromosomes")
  expect_identical(ch$chromosome, c("a", "b"))
  expect_identical(sum(ch$draws), 20000)
  # with whole chromosomes as neighbourhoods each is estimated without the
  # Markov step, lambda_k = P_k
  lam <- attr(ch, "lambda")
  expect_equal(both$fwer, 1 - (1 - lam[, 1]) * (1 - lam[, 2]), tolerance = 1e-9)
  # labels out of order are grouped, not split at every change
  shuffled <- sample(400)
  set.seed(9)
  again <- fwer_is(x[shuffled, ], crit, nsim = 20000, neighbourhood = Inf,
                   chromosome = chromosome[shuffled])
  expect_lt(max(abs(again$fwer - both$fwer) / sqrt(again$se^2 + both$se^2)), 3.5)
})

test_that("weak correlations between chromosomes lower the estimate as they lower the truth", {
  # 100 observations: sample correlations of about 0.1 between every pair
  set.seed(23)
  x <- matrix(rnorm(300 * 100), 300)
  chromosome <- rep(1:10, each = 30)
  crit <- c(3.2, 3.6)
  set.seed(24)
  est <- fwer_is(x, crit, nsim = 20000, chromosome = chromosome)
  lam <- attr(attr(est, "chromosomes"), "lambda")
  uncorrected <- 1 - apply(1 - lam, 1, prod)
  set.seed(25)
  mc <- fwer_mc(x, crit, nsim = 100000)
  expect_true(all(est$fwer < uncorrected))
  expect_lt(max(abs(est$fwer - mc$fwer) / sqrt(est$se^2 + mc$se^2)), 3.5)
})

test_that("the same draws at every threshold give a curve that falls with the threshold", {
  x <- ar_rows(500, 100, 0.97, 11)
  set.seed(12)
  grid <- seq(2.5, 4.5, by = 0.01)
  est <- fwer_is(x, grid, nsim = 5000, neighbourhood = 60)
  expect_true(all(diff(est$fwer) <= 0))
  expect_true(all(diff(est$lambda) <= 0))
})

test_that("bits do not depend on threads, rows read at once or the depth of the product", {
  x <- ar_rows(700, 90, 0.9, 13)
  crit <- c(2.9, 3.3, 3.7)
  # one trait, and three (whose groups hold fewer draws, and of more columns)
  for (traits in list(NULL, matrix(c(1, 0.5, -0.3, 0.5, 1, 0.2, -0.3, 0.2, 1), 3))) {
    source <- quorvex:::importance_source(x, TRUE, ncol(x), rep(c("1", "2"), c(300, 400)))
    source$traits <- traits
    run <- function(threads, plan) {
      set.seed(14)
      quorvex:::importance_estimate(source, crit, 3001, 40, 0L, threads, FALSE, plan = plan)
    }
    base <- run(1L, c(0, 0, 0))
    for (cut in list(list(4L, c(0, 0, 0)), list(3L, c(150, 0, 0)), list(2L, c(130, 17, 0)),
                     list(7L, c(0, 90, 0)))) {
      expect_identical(run(cut[[1]], cut[[2]]), base)
    }
    # the portable product rounds differently, but not by more than rounding
    expect_equal(run(2L, c(0, 0, 1))$fwer, base$fwer, tolerance = 1e-6)
  }
})

test_that("several traits: the estimate agrees with fwer_mc over every row and trait", {
  x <- ar_rows(240, 200, 0.95, 31)
  rho <- matrix(c(1, 0.6, 0.2, 0.6, 1, -0.4, 0.2, -0.4, 1), 3)
  # phenotypes whose columns correlate: the same traits given as data
  set.seed(32)
  phenotypes <- matrix(rnorm(200 * 2), 200) %*% matrix(c(1, 0.8, 0, 0.6), 2)
  cases <- list(list(traits = rho, alternative = "two.sided", neighbourhood = "auto"),
                list(traits = rho, alternative = "greater", neighbourhood = 30),
                list(traits = phenotypes, alternative = "two.sided", neighbourhood = 60))
  crit <- c(3.1, 3.6)
  for (case in cases) {
    set.seed(33)
    is <- fwer_is(x, crit, nsim = 10000, traits = case$traits, alternative = case$alternative,
                  neighbourhood = case$neighbourhood, threads = 2)
    set.seed(34)
    mc <- fwer_mc(x, crit, nsim = 30000, traits = case$traits, alternative = case$alternative,
                  threads = 2)
    info <- paste(ncol(case$traits), case$alternative, case$neighbourhood)
    expect_lt(max(abs(is$fwer - mc$fwer) / sqrt(is$se^2 + mc$se^2)), 3.5, label = info)
    expect_true(all(is$lambda > mc$fwer - 2 * mc$se), info = info)
  }
})

test_that("a larger neighbourhood can only lower Lambda, draw for draw", {
  x <- ar_rows(800, 120, 0.98, 15)
  crit <- c(2.6, 3.2, 3.8)
  lambda <- sapply(c(25, 50, 100, 200, Inf), function(nb) {
    set.seed(16)
    fwer_is(x, crit, nsim = 4000, neighbourhood = nb)$lambda
  })
  expect_true(all(apply(lambda, 1, diff) <= 0))
})

test_that("a fileset gives what its decoded genotypes give, without the constant marker", {
  set.seed(17)
  g <- matrix(rbinom(60 * 80, 2, 0.3), 60)
  g[sample(length(g), 50)] <- NA
  g[7, ] <- 1L
  prefix <- tempfile()
  write_plink(g, prefix, chromosome = rep(c("1", "2"), each = 30))
  fs <- plink_fileset(prefix)
  x <- quorvex:::genotype_rows(fs, center = TRUE)[-7, ]
  crit <- c(2.5, 3)
  set.seed(18)
  expect_message(from_file <- fwer_is(fs, crit, nsim = 20000, neighbourhood = 10),
                 "1 marker has no variation")
  expect_identical(attr(from_file, "dropped"), 1)
  set.seed(19)
  from_matrix <- fwer_is(x, crit, nsim = 20000, neighbourhood = 10,
                         chromosome = rep(c("1", "2"), c(29, 30)))
  expect_lt(max(abs(from_file$fwer - from_matrix$fwer) /
                  sqrt(from_file$se^2 + from_matrix$se^2)), 3.5)
})

test_that("arguments are refused with messages that name them", {
  x <- ar_rows(20, 30, 0.5, 19)
  cases <- list(
    list(quote(fwer_is(x, 3, neighbourhood = 0)), "neighbourhood must be a positive whole number"),
    list(quote(fwer_is(x, 3, neighbourhood = 2.5)), "neighbourhood must be a positive whole number"),
    list(quote(fwer_is(x, -1)), "crit must hold finite, positive thresholds"),
    list(quote(fwer_is(x, 3, nsim = 0)), "nsim must be a positive whole number"),
    list(quote(fwer_is(x, 3, chromosome = 1:3)), "chromosome must be a vector with one label per row"),
    list(quote(critical_value(x, nsim = 10)), "nsim applies to method = \"sampling\" only"),
    list(quote(sampling_method(conservative = NA)), "conservative must be TRUE or FALSE"),
    list(quote(fwer_is(x, 3, traits = "a")), "traits must be the K x K correlation matrix"),
    list(quote(critical_value(x, method = "sampling", traits = diag(2), order = 4)),
         "order must be 1, 2 or 3")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvex_argument_error")
  }
})

test_that("critical_value by sampling: the estimate at alpha, below the tree's, and said to be one", {
  x <- ar_rows(400, 150, 0.95, 20)
  set.seed(21)
  th <- critical_value(x, 0.05, method = "sampling", nsim = 20000, threads = 2)
  s <- th$sampling
  expect_equal(s$estimate, 0.05, tolerance = 1e-3)
  expect_lt(th$crit, s$tree_crit + 2 * s$se)
  expect_gt(th$crit, th$single)
  set.seed(22)
  mc <- fwer_mc(x, th$crit, nsim = 40000)
  expect_lt(abs(mc$fwer - 0.05), 3 * mc$se + 0.002)
  set.seed(21)
  safe <- critical_value(x, 0.05, method = sampling_method(nsim = 20000, conservative = TRUE))
  expect_gt(safe$crit, th$crit)
  text <- format(th)
  expect_true(any(grepl("is an estimate, not a bound", text, fixed = TRUE)))
  expect_true(any(grepl("^tree bound, order 2", text)))
  expect_true(any(grepl("conservative", format(safe))))
})

test_that("covariates: the estimate follows the adjusted statistics, as fwer_mc does", {
  # rows that share a strong covariate: adjusted, they are far less correlated
  set.seed(26)
  N <- 120
  covariate <- rnorm(N)
  x <- matrix(rnorm(200 * N), 200) + 2 * outer(rep(1, 200), covariate)
  for (i in 2:200) x[i, ] <- 0.8 * x[i - 1, ] + 0.6 * x[i, ]
  C <- cbind(covariate)
  crit <- c(2.8, 3.3)
  set.seed(27)
  adjusted <- fwer_is(x, crit, nsim = 20000, covariates = C)
  set.seed(28)
  mc <- fwer_mc(x, crit, nsim = 60000, covariates = C)
  expect_lt(max(abs(adjusted$fwer - mc$fwer) / sqrt(adjusted$se^2 + mc$se^2)), 3.5)
  set.seed(27)
  plain <- fwer_is(x, crit, nsim = 20000)
  expect_true(all(plain$fwer < adjusted$fwer))
})

test_that("critical_value by sampling takes traits, covariates and the tree's order", {
  set.seed(35)
  N <- 150
  covariate <- rnorm(N)
  x <- ar_rows(300, N, 0.9, 36) + outer(rep(1, 300), covariate)
  rho <- matrix(c(1, 0.5, 0.5, 1), 2)
  C <- cbind(covariate)
  cases <- list(list(traits = rho, covariates = NULL, order = 1L),
                list(traits = rho, covariates = C, order = 2L))
  for (case in cases) {
    info <- paste(!is.null(case$traits), !is.null(case$covariates), case$order)
    set.seed(37)
    th <- critical_value(x, 0.05, method = "sampling", nsim = 20000, traits = case$traits,
                         covariates = case$covariates, order = case$order, threads = 2)
    tree <- critical_value(x, 0.05, traits = case$traits, covariates = case$covariates,
                           order = case$order, threads = 2)
    expect_identical(th$sampling$tree_crit, tree$crit, info = info)
    expect_identical(th$tests, tree$tests, info = info)
    expect_equal(sum(th$chromosomes$bound), th$bound, tolerance = 1e-12, info = info)
    set.seed(38)
    mc <- fwer_mc(x, th$crit, nsim = 40000, traits = case$traits, covariates = case$covariates,
                  threads = 2)
    expect_lt(abs(mc$fwer - 0.05), 3 * mc$se + 3 * th$sampling$se * 0.05 * th$crit,
              label = info)
  }
})

test_that("critical_value by sampling with markers: the matched rows, the rest independent", {
  prefix <- tempfile("panel")
  simulate_plink(prefix, markers = 400, individuals = 300, chromosomes = 2, seed = 39,
                 monomorphic = 0, missing = 0)
  fs <- plink_fileset(prefix)
  set.seed(40)
  picked <- sort(sample(fs$markers, 250))
  map <- fs$map[picked, ]
  # three tested markers the panel lacks
  absent <- map[1:3, ]
  absent$id <- paste0("rs_gone", 1:3)
  absent$position <- -1L
  map <- rbind(map, absent)
  assoc <- as_results(map, stats::runif(nrow(map)))
  set.seed(41)
  th <- critical_value(fs, 0.05, markers = assoc, method = "sampling", nsim = 20000,
                       threads = 2, progress = FALSE)
  expect_identical(th$tests, 253L)
  expect_identical(tail(th$chromosomes$chromosome, 1), "unlinked")
  expect_true(any(grepl("3 not in the panel", format(th), fixed = TRUE)))
  expect_error(critical_value(fs, markers = assoc, method = "sampling", traits = diag(2)),
               "traits and markers cannot be combined yet", class = "quorvex_argument_error")
  # the truth: the picked markers by simulation, the absent three independent
  sub <- subset_fileset(fs, picked, tempfile("subset"))
  set.seed(42)
  mc <- fwer_mc(sub, th$crit, nsim = 60000, threads = 2, progress = FALSE)
  truth <- 1 - (1 - mc$fwer) * (1 - 2 * stats::pnorm(-th$crit))^3
  expect_lt(abs(truth - 0.05), 3 * mc$se + 0.002)
  # the same draws over the subset fileset give the estimate without the
  # three, whose share is exact
  set.seed(43)
  est <- fwer_is(sub, th$crit, nsim = 20000, threads = 2, progress = FALSE)
  expect_lt(abs(1 - (1 - est$fwer) * (1 - 2 * stats::pnorm(-th$crit))^3 - 0.05),
            3.5 * sqrt(est$se^2 + (th$sampling$se * 0.05 * th$crit)^2))
})

test_that("the sampling threshold of a shuffled map follows the tree's order, not the map's", {
  # a check against simulation or exact values that takes seconds: heavy tier
  skip_unless_heavy()
  # long enough for blocks: 1,200 rows of 2,000 observations
  x <- ar_rows(1200, 2000, 0.95, 29)
  shuffled <- sample(1200)
  set.seed(30)
  ordered <- critical_value(x, method = "sampling", nsim = 20000, threads = 2)
  set.seed(30)
  mixed <- critical_value(x[shuffled, ], method = "sampling", nsim = 20000, threads = 2)
  expect_lt(abs(mixed$crit - ordered$crit), 4 * sqrt(mixed$sampling$se^2 + ordered$sampling$se^2))
  # in the map's order the draws' blocks miss the links and the estimate errs high
  set.seed(30)
  src <- quorvex:::importance_source(x[shuffled, ], FALSE, 2000L, NULL)
  naive <- quorvex:::importance_estimate(src, mixed$crit, 20000, "auto", 0L, 2L, FALSE)
  expect_gt(naive$fwer, 0.05 + 4 * naive$se)
})

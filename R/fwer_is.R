# The family-wise error itself, estimated by importance sampling, where plain
# Monte Carlo cannot reach a small standard error (a million markers, or an
# alpha of 5e-8).
#
# Every draw is conditioned on one statistic j exceeding the threshold and
# counts the exceedances M over the blocks of the map next to j's; the
# blocks' union probabilities, unbiased, make the chromosome's chance of no
# exceedance as if the blocks were a Markov chain, and chromosomes combine as
# 1 - prod(1 - P_k). Lambda, the expected number of clusters of exceedances,
# is reported beside it as the conservative estimate. The sums come from
# native code (src/sim_importance.h says how the draws are made and why the
# bits do not depend on threads); the chromosomes are combined here.

# The neighbourhood by default ("auto"): the whole chromosome when a draw
# over it costs no more than over three blocks of block_markers markers at
# 1,333 individuals (markers x individuals <= whole_chromosome_cells), since
# then the estimate is unbiased, else blocks of block_markers markers.
# Measured in bench/importance.R: with few individuals the sample
# correlations between rows far apart (of size 1 / sqrt(N)) lower the error
# by a few percent at errors of 0.1 to 0.3, which blocks do not see, and
# whole chromosomes are cheap there; blocks of 200 reach every link of
# simulated genomes and of autoregressive rows up to correlations of 0.99
# between neighbours.
default_neighbourhood <- "auto"
block_markers <- 200L
whole_chromosome_cells <- 8e5

# Rows per block of the map for each chromosome.
chromosome_blocks <- function(neighbourhood, sizes, individuals) {
  if (identical(neighbourhood, "auto")) {
    whole <- sizes <= pmax(3 * block_markers, whole_chromosome_cells / individuals)
    return(ifelse(whole, sizes, block_markers))
  }
  pmax(1, pmin(sizes, neighbourhood))
}

#' Family-wise error by importance sampling
#'
#' Estimates \eqn{P(\max_i |Z_i| \ge c)}{P(max_i |Z_i| >= c)} for the
#' Gaussian statistics of [fwer_mc()] at each threshold, with a standard
#' error that stays small where plain simulation needs far too many draws:
#' at thresholds for alpha = 5e-8, and for a million markers.
#'
#' With \eqn{A_j}{A_j} the event that statistic j exceeds the threshold and
#' M the number of statistics of a set S that do, \eqn{P(\cup_{j \in S}
#' A_j) = \sum_{j \in S} P(A_j) E[1/M \mid A_j]}{P(any A_j, j in S) = sum_j
#' P(A_j) E[1 / M | A_j]}. Each draw picks a statistic j (all have the same
#' tail probability, so uniformly, in strata along the rows), draws all
#' statistics given that j exceeds exactly, and counts the exceedances near
#' j. Given j, the statistics are \eqn{Z = z r + B}{Z = z r + B} with z
#' the tail value of statistic j, r the correlations with it and B
#' independent of z and symmetric, so one draw's products serve eight
#' counts of the same law: z in four equal strata of the tail, each with B
#' and with -B; their mean is the draw's 1/M. That more than halves the
#' standard error (on autoregressive rows of correlation 0.999) at no
#' further multiply-add. Each chromosome is cut into blocks of `neighbourhood` rows, and a draw
#' in one block counts over it and its two neighbours. That gives, without
#' bias, the chance of an exceedance in every block and in every pair of
#' neighbouring blocks, and from them the chance of none on the chromosome as
#' if the blocks formed a Markov chain: exact for independent blocks and for
#' a chromosome of one or two blocks, close whenever correlations do not
#' reach past a neighbouring block. Chromosomes combine as
#' \eqn{1 - \prod_k (1 - P_k)}{1 - prod(1 - P_k)}. Beside the estimate,
#' `lambda` is the expected number of clusters of exceedances (the average
#' of \eqn{1/M}{1/M} over the three blocks, times the sum of the tail
#' probabilities): never below the family-wise error, and the nearer the
#' larger the neighbourhood.
#'
#' A draw costs about \eqn{6 L N}{6 L N} multiply-adds for blocks of L rows,
#' against \eqn{pN}{p N} for a plain simulation. The default, `"auto"`,
#' takes the whole chromosome as one block where that costs little (at most
#' 600 rows, or more with few observations: rows times observations at most
#' 800,000), which makes the estimate unbiased there, and blocks of 200
#' rows elsewhere. With few observations the sample correlations between
#' rows far apart (about \eqn{1/\sqrt{N}}{1 / sqrt(N)}) lower the error by a
#' few percent at errors of 0.1 to 0.3, which the blocks alone miss; with
#' thousands of observations, and at smaller errors, that is far below the
#' standard error. Such weak correlations beyond the neighbouring blocks and
#' between chromosomes are corrected for to first order in \eqn{r^2}{r^2},
#' with the mean square of such correlations taken, for a matrix, from
#' 20,000 pairs of rows drawn at random (from R's generator, after the
#' key), and for a genotype source as \eqn{1/(N-1)}{1 / (N - 1)}, that of
#' independent markers; pairs with \eqn{|r| > 4/\sqrt{N}}{|r| > 4 /
#' sqrt(N)} are strong dependence, not sampling noise, and are left out,
#' erring on the side of a higher error. With fewer than about 100 observations, at
#' errors above 0.3, the first order over-corrects.
#'
#' Blocks follow the order of the rows: on a map out of the order of its
#' correlations they miss the links between markers far apart in it, and the
#' estimate errs high. `neighbourhood = Inf` avoids that at a cost growing
#' with the chromosome; `critical_value(method = "sampling")` takes the rows
#' in the order its tree adds them whenever more than 5% of the tree's links
#' span more than a block, which puts every row after one it is linked to.
#'
#' The draws come from the counter-based generator of [fwer_mc()], keyed by
#' two numbers from R's generator: call [set.seed()] first for a
#' reproducible result, which does not depend on the number of threads. The
#' same draws serve every threshold (common random numbers), so the
#' estimate is a smooth curve in `crit` and differences between thresholds
#' are far more precise than the standard errors say. A genotype source is
#' read a stretch of markers at a time, once, with every draw whose marker
#' falls in it.
#'
#' @inheritParams fwer_mc
#' @param nsim Number of importance draws, a positive whole number. 10^5
#'   draws give a relative standard error well below 1% at the usual
#'   thresholds.
#' @param neighbourhood Rows (markers) per block of the map: a positive
#'   whole number, `Inf` for whole chromosomes (memory then grows with the
#'   chromosome: 8 N bytes per row of it), or `"auto"`, the default, as
#'   described above.
#' @param chromosome For a matrix, `NULL` (one chromosome) or one label per
#'   row; neighbourhoods never cross chromosomes. Genotype sources take the
#'   chromosomes of their map.
#' @param traits `NULL` (one trait), or the traits' K x K correlation (or an
#'   N x K phenotype matrix, after the covariates when given) as in
#'   [fwer_mc()]: the statistics are then the p x K of every row and trait,
#'   with correlations r_jj' rho_kk'. Each draw conditions on one of them,
#'   drawn uniformly, and counts the exceedances of every trait of the rows
#'   near it; a draw costs about K times one of a single trait.
#' @return A data frame with one row per threshold: `crit`, `fwer` (the
#'   estimate), `se` (its standard error), `lambda` (the expected number of
#'   clusters, a conservative estimate), `lambda_se` and `nsim`; attributes
#'   `"dropped"` (rows without variation) and `"chromosomes"` (a data frame
#'   of `chromosome`, `markers`, `draws` and, per threshold in a matrix
#'   `lambda`, each chromosome's lambda).
#' @seealso [fwer_mc()] for plain simulation, [critical_value()] with
#'   `method = "sampling"` for the threshold this estimate puts at alpha.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 50), 200)
#' x <- t(apply(x, 2, cumsum))  # 50 correlated statistics along a walk
#' fwer_is(x, c(2.5, 3, 3.5), nsim = 2000)
#' @export
fwer_is <- function(x, crit, nsim = 100000, neighbourhood = default_neighbourhood, n = ncol(x),
                    center = TRUE, chromosome = NULL,
                    alternative = c("two.sided", "greater", "less"),
                    threads = getOption("quorvex.threads", 1L), progress = interactive(),
                    variables = c("rows", "columns"), covariates = NULL, weights = NULL,
                    data = NULL, na = c("refuse", "drop"), traits = NULL) {
  x <- orient_x(x, variables, !missing(variables))
  center <- check_sim_flag(center, "center")
  model <- check_model(x, covariates, data, weights, na)
  crit <- check_crit(crit)
  nsim <- check_nsim(nsim)
  neighbourhood <- check_neighbourhood(neighbourhood)
  side <- check_sim_side(alternative)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  source <- importance_source(x, center, n, chromosome, model)
  source$traits <- check_traits(traits, source$individuals, model)
  importance_estimate(source, crit, nsim, neighbourhood, side, threads, progress)
}

check_neighbourhood <- function(v) {
  if (identical(v, Inf) || identical(v, "auto")) return(v)
  if (!is_whole_number(v)) {
    argument_error("neighbourhood must be a positive whole number of rows, Inf for the ",
                   "whole chromosome or \"auto\"; it is ", describe_value(v), ".")
  }
  as.integer(v)
}

# The rows grouped by chromosome (in order of first appearance, each in its
# own order), and where each chromosome ends. `rows`, when given, are the
# only rows drawn (the tested markers of a study); `order` a preferred order
# of the rows, or of the statistics of several traits as the tree numbers
# them (row j of trait k is (k - 1) p + j); `unlinked` statistics are tested
# but have no row (they enter as independent ones).
importance_source <- function(x, center, n, chromosome, model = NULL, order = NULL,
                              rows = NULL, unlinked = 0) {
  sim <- check_sim_source(x, center, n, model)
  genotypes <- !is.matrix(sim$x)
  p <- if (genotypes) sim$x$markers else nrow(sim$x)
  labels <- if (genotypes && is.null(chromosome)) as.character(sim$x$map$chromosome) else
    check_chromosome(chromosome, p)
  if (is.null(labels)) labels <- rep("1", p)
  if (is.null(rows)) rows <- seq_len(p)
  groups <- split(rows, factor(labels[rows], levels = unique(labels[rows])))
  # rows in a preferred order (those it does not name last, in their own)
  if (!is.null(order)) {
    order <- unique((order[!is.na(order)] - 1) %% p + 1)
    rank <- match(seq_len(p), order)
    groups <- lapply(groups, function(r) r[order(rank[r], r, na.last = TRUE)])
  }
  # the observations' degrees of freedom once the model has taken its own
  df <- if (!is.null(model)) model$observations - model$k else
    sim$N - if (genotypes || sim$center) 1 else 0
  list(x = sim$x, source = as_source(sim$x, center = if (genotypes) TRUE else sim$center),
       model = model, genotypes = genotypes, rows = unlist(groups, use.names = FALSE),
       sizes = lengths(groups), names = names(groups), center = sim$center,
       markers = length(rows), individuals = sim$N, df = df, unlinked = unlinked,
       traits = NULL)
}

# The native sums at the thresholds and what they estimate. plan (block rows,
# depth, portable) cuts the work and never changes a result.
importance_estimate <- function(source, crit, nsim, neighbourhood, side, threads, progress,
                                plan = c(0, 0, 0)) {
  key <- floor(stats::runif(2L) * 4294967296)
  L <- as.double(chromosome_blocks(neighbourhood, source$sizes, source$individuals))
  out <- .Call("quorvex_importance", source$source$native, as.double(source$rows),
               source$source$center, model_native(source$model, portable = plan[3] != 0),
               crit, as.double(nsim), key, side, L, cumsum(as.double(source$sizes)), threads,
               progress, as.double(plan), trait_mix(source$traits), PACKAGE = "quorvex")
  est <- combine_chromosomes(out, length(crit), length(source$sizes))
  sides <- if (side == 0L) 2 else 1
  est <- far_correction(est, crit, source, L, sides)
  est <- add_unlinked_statistics(est, crit, source$unlinked, sides)
  result <- data.frame(crit = crit, fwer = est$fwer, se = est$se, lambda = est$lambda,
                       lambda_se = est$lambda_se, nsim = nsim)
  attr(result, "chromosomes") <- data.frame(chromosome = source$names, markers = source$sizes,
                                            draws = out$draws)
  attr(attr(result, "chromosomes"), "lambda") <- est$lambda_k
  with_dropped(result, out, source$x, source$model)
}

# The blocks see no correlation between statistics farther apart than a
# neighbouring block, nor between chromosomes, yet millions of weak
# correlations there (with N observations, sample correlations of rows
# independent in truth have mean square 1 / N) raise the chance of no
# exceedance noticeably at high errors. To first order in r^2 a pair's
# exceedances have covariance 2 r^2 c^2 phi(c)^2 (two-sided; r^2 c^2
# phi(c)^2 / 2 one-sided, whose term in r has mean zero over such pairs),
# and a cluster of exceedances counts once: weighted by theta^2, theta =
# lambda / (sides p Q(c)) the clusters per exceedance, the covariances are
# added to log P(no exceedance), the second cumulant of the pairs' events
# of no exceedance, each of probability near one. The mean r^2 of the far
# pairs comes, for a matrix, from 20,000 of them drawn at random, for a
# genotype source it is that of independent markers, 1 / (N - 1). Only weak
# correlations fit the first order: a drawn pair with |r| above 4 / sqrt(N)
# counts as 0, so that strong dependence beyond the blocks is left out, on
# the side of a higher error.
far_correction <- function(est, crit, source, blocks, sides) {
  p <- source$markers
  N <- source$df
  position <- sequence(source$sizes)
  chromosome <- rep(seq_along(source$sizes), source$sizes)
  block <- (position - 1) %/% rep(blocks, source$sizes)
  within <- sum(mapply(function(size, L) {
    n <- c(rep(L, size %/% L), if (size %% L) size %% L)
    size * (size - 1) / 2 - sum(n * (n - 1) / 2) - sum(n[-1] * n[-length(n)])
  }, source$sizes, blocks))
  far <- within + (p^2 - sum(as.double(source$sizes)^2)) / 2
  if (!(far > 0) || !(N > 0)) return(est)
  mean_r2 <- if (!source$genotypes && is.null(source$model)) {
    far_mean_r2(source$x, source$rows, source$center, chromosome, block, N)
  } else 1 / N
  # several traits: each pair of rows holds K^2 pairs of statistics, of
  # correlations r rho_kk'
  rho <- if (is.null(source$traits)) matrix(1) else source$traits
  tail <- sides * stats::pnorm(crit, lower.tail = FALSE)
  theta <- pmin(1, est$lambda / (p * nrow(rho) * tail))
  cov <- theta^2 * far * mean_r2 * sum(rho^2) * (if (sides == 2) 2 else 0.5) * crit^2 *
    stats::dnorm(crit)^2
  none <- 1 - est$fwer
  est$fwer <- pmax(0, 1 - none * exp(cov))
  est$se <- est$se * exp(cov)
  est
}

# The mean r^2 over pairs of rows on different chromosomes or more than a
# block apart, from pairs drawn at random among all pairs.
far_mean_r2 <- function(x, rows, center, chromosome, block, N) {
  p <- length(rows)
  i <- sample.int(p, 80000L, replace = TRUE)
  k <- sample.int(p, 80000L, replace = TRUE)
  keep <- i != k & (chromosome[i] != chromosome[k] | abs(block[i] - block[k]) > 1)
  i <- utils::head(i[keep], 20000L)
  k <- utils::head(k[keep], 20000L)
  if (!length(i)) return(1 / N)
  unit <- function(at) {
    v <- x[rows[at], , drop = FALSE]
    if (center) v <- v - rowMeans(v)
    v / sqrt(pmax(rowSums(v^2), .Machine$double.xmin))
  }
  r2 <- rowSums(unit(i) * unit(k))^2
  mean(ifelse(r2 > 16 / N, 0, r2))
}

# Tested statistics without a row (markers of a study the panel lacks) enter
# as independent of everything, each its own single test: for two-sided
# tests the largest error their unknown correlations could give (Sidak's
# inequality). They add to Lambda their expected exceedances.
add_unlinked_statistics <- function(est, crit, unlinked, sides) {
  if (!(unlinked > 0)) return(est)
  tail <- sides * stats::pnorm(crit, lower.tail = FALSE)
  none <- (1 - est$fwer) * exp(unlinked * log1p(-tail))
  est$se <- est$se * none / pmax(1 - est$fwer, .Machine$double.xmin)
  est$fwer <- 1 - none
  est$lambda <- est$lambda + unlinked * tail
  est
}

# Chromosomes are independent: their logarithms of no exceedance, and the
# variances of those, add up.
combine_chromosomes <- function(out, nc, nk) {
  log_none <- matrix(out$log_none, nc, nk)
  none <- exp(rowSums(log_none))
  list(fwer = -expm1(rowSums(log_none)),
       se = none * sqrt(rowSums(matrix(out$log_none_var, nc, nk))),
       lambda = rowSums(matrix(out$lambda, nc, nk)),
       lambda_se = sqrt(rowSums(matrix(out$lambda_var, nc, nk))),
       lambda_k = matrix(out$lambda, nc, nk))
}

#' The sampling method of critical_value()
#'
#' Describes how [critical_value()] finds the threshold by importance
#' sampling ([fwer_is()]); `method = "sampling"` is short for
#' `sampling_method()` with its defaults.
#'
#' @param nsim Number of importance draws.
#' @param neighbourhood Rows per block of the map, as for [fwer_is()].
#' @param conservative `FALSE` for the threshold where the estimate equals
#'   alpha; `TRUE` for the one where the expected number of clusters plus two
#'   standard errors equals alpha, which errs on the safe side twice.
#' @return An object of class `quorvex_sampling_method`.
#' @examples
#' set.seed(1)
#' x <- t(apply(matrix(rnorm(100 * 40), 100), 2, cumsum))
#' critical_value(x, method = sampling_method(nsim = 5000))
#' @export
sampling_method <- function(nsim = 100000, neighbourhood = default_neighbourhood,
                            conservative = FALSE) {
  structure(list(nsim = check_nsim(nsim), neighbourhood = check_neighbourhood(neighbourhood),
                 conservative = check_sim_flag(conservative, "conservative")),
            class = "quorvex_sampling_method")
}

# critical_value() by sampling: the tree's threshold first (it is reported
# beside the estimate, and the estimate lies near it), then one set of
# draws over a grid of thresholds around it, widened where the crossing lies
# outside. The draws are the same at every threshold, so the curve is smooth
# and its crossing is found by interpolating its logarithm. With markers,
# the draws are over the panel rows the tree matched, and the tested
# markers it could not link (absent from the panel, or without variation in
# it) enter as independent statistics; with traits, over every row's K
# statistics.
sampling_threshold <- function(x, alpha, method, window, center, chromosome, threads, progress,
                               alternative, n, model = NULL, markers = NULL, traits = NULL,
                               order = 2L) {
  tree <- tree_threshold(x, alpha, window, center, chromosome, threads, progress,
                         alternative = alternative, order = order, model = model,
                         markers = markers, traits = traits)
  side <- check_sim_side(alternative)
  match <- tree$match
  rows <- if (!is.null(match)) matched_rows(match)
  unlinked <- if (!is.null(match)) {
    sum(is.na(match$row) & match$how != "untested") + tree$constant
  } else 0
  source <- importance_source(x, center, n, chromosome, model,
                              order = unordered_rows(tree, block_markers), rows = rows,
                              unlinked = unlinked)
  source$traits <- tree$traits
  sides <- alternative_sides(alternative)
  # 49 thresholds 0.0135 apart: the logarithm of the estimate is linear
  # between them to about 2e-5, a threshold error near 5e-6, far below its
  # standard error; every threshold costs its counts in every draw
  curve <- function(from, to) {
    grid <- seq(from, to, length.out = 49)
    est <- importance_estimate(source, grid, method$nsim, method$neighbourhood, side, threads,
                               progress)
    f <- if (method$conservative) est$lambda + 2 * est$lambda_se else est$fwer
    se <- if (method$conservative) est$lambda_se else est$se
    list(grid = grid, f = f, se = se, est = est)
  }
  # the estimate lies below the tree's threshold, by less than 0.6 on the
  # genomes and rows of bench/importance.R; where it does not, a second set
  # of draws covers the rest of the way to the single-test threshold
  run <- curve(max(tree$single, tree$crit - 0.6), tree$crit + 0.05)
  if (run$f[1] < alpha) run <- curve(tree$single, max(tree$single, tree$crit - 0.6) + 0.01)
  if (run$f[length(run$f)] >= alpha) run <- curve(tree$crit, tree$bonferroni + 0.5)
  above <- which(run$f >= alpha)
  if (!length(above) || max(above) == length(run$grid)) {
    stop("the sampled family-wise error does not cross alpha between the single-test and ",
         "Bonferroni thresholds; try more draws.", call. = FALSE)
  }
  k <- max(above)
  g <- run$grid
  lf <- log(run$f)
  crit <- g[k] + (lf[k] - log(alpha)) / (lf[k] - lf[k + 1]) * (g[k + 1] - g[k])
  # slope of the curve at the crossing over a few grid steps either side
  near <- max(1, k - 3):min(length(g), k + 4)
  slope <- -unname(stats::coef(stats::lm(run$f[near] ~ g[near]))[2])
  se_f <- stats::approx(g, run$se, crit)$y
  tree$sampling <- list(
    estimate = stats::approx(g, run$est$fwer, crit)$y,
    lambda = stats::approx(g, run$est$lambda, crit)$y,
    se = se_f / slope,
    tree_crit = tree$crit,
    nsim = method$nsim,
    neighbourhood = method$neighbourhood,
    conservative = method$conservative
  )
  tree$crit <- crit
  tree$bound <- bound_from_table(tree$table, crit, alternative, threads)
  tree$p_threshold <- sides * stats::pnorm(crit, lower.tail = FALSE)
  tree$m_eff <- effective_tests(crit, alpha, sides, tree$tests)
  tree$chromosomes <- rebound_chromosomes(tree, crit, alternative, threads)
  tree
}

# A map out of the order of its correlations puts linked markers far apart,
# beyond the blocks the draws count over, and the estimate then errs high.
# The tree knows the links: when more than 5% of them span more rows than a
# block, the rows are taken in the order the tree adds them, in which every
# row comes after a row it is linked to; otherwise (maps in order) NULL,
# the map's own order.
unordered_rows <- function(th, block) {
  links <- th$links
  if (!nrow(links) || mean(abs(links$from - links$to) > block) <= 0.05) return(NULL)
  th$table$stat
}

# The tree bound of each chromosome at another threshold: the genome's table
# holds the chromosomes' rows one after another (each row's statistics of
# every trait together).
rebound_chromosomes <- function(th, crit, alternative, threads) {
  ch <- th$chromosomes
  K <- if (is.null(th$traits)) 1 else nrow(th$traits)
  value <- table_sums(th$table, crit, alternative, threads, segments = ch$markers * K)
  ch$bound <- value$segment_bound[, 1L]
  ch$m_eff <- effective_tests(crit, ch$bound, alternative_sides(alternative), ch$markers * K)
  ch
}

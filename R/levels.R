# Per-test levels and the thresholds they give, at any alpha from 1e-300.
#
# A family-wise alpha near 1e-300 spread over millions of tests is a level
# per test below the smallest normal double, and the bound at its threshold
# is too. So levels are handled as logarithms (qnorm and pnorm with log.p),
# the bound is solved on its logarithm, and the Sidak level and m_eff use
# forms that keep a tiny level's relative accuracy.

# The threshold of one test at level alpha.
single_threshold <- function(alpha, sides = 2) {
  stats::qnorm(log(alpha) - log(sides), lower.tail = FALSE, log.p = TRUE)
}

bonferroni_threshold <- function(alpha, tests, sides = 2) {
  stats::qnorm(log(alpha) - log(sides) - log(tests), lower.tail = FALSE, log.p = TRUE)
}

# The level per test that gives alpha over independent tests,
# 1 - (1 - alpha)^(1 / tests), as a logarithm.
log_sidak_level <- function(alpha, tests) {
  u <- log1p(-alpha) / tests
  # -expm1(u) = -u (1 + u / 2 + ...): for tiny u its logarithm is formed from
  # the logarithms, where u itself could be subnormal
  if (u > -1e-10) log(-log1p(-alpha)) - log(tests) + log1p(u / 2) else log(-expm1(u))
}

sidak_threshold <- function(alpha, tests, sides = 2) {
  stats::qnorm(log_sidak_level(alpha, tests) - log(sides), lower.tail = FALSE, log.p = TRUE)
}

# log P(one test rejects at crit): log(sides * Q(crit)).
log_test_level <- function(crit, sides = 2) {
  log(sides) + stats::pnorm(crit, lower.tail = FALSE, log.p = TRUE)
}

# m_eff: the Bonferroni-equivalent number of tests, level / (p per test at
# crit), at most `tests`. The Sidak inverse would exceed the number of tests
# where the bound is close to Bonferroni's (weak correlation), since Sidak's
# threshold is below Bonferroni's; this count never does.
effective_tests <- function(crit, level, sides = 2, tests = Inf) {
  pmin(tests, exp(log(level) - log_test_level(crit, sides)))
}

# log(-log(1 - q)) from log q, keeping the relative accuracy of a tiny q.
log_neg_log1m <- function(log_q) {
  q <- exp(log_q)
  ifelse(q > 1e-10, log(-log1p(-q)), log_q + log1p(q / 2))
}

# The solver's stopping rule: it stops at the first evaluated threshold where
# the bound is within a relative 1e-9 of alpha (|log bound - log alpha| <=
# 1e-9). On the threshold that is a distance to the root of at most
# 1e-9 / |d log bound / dc|, about 1e-9 / c: 2e-10 at c = 5, 3e-11 at
# c = 37 (alpha near 1e-300).
log_tolerance <- 1e-9

# A guide's threshold is only where the bound's solve starts, and the step
# from there is taken on an estimate of the bound: settled to a relative
# 1e-6 it takes three evaluations instead of four on a genome's tables (p =
# 10^5 and 10^6; four still on the tests' small one-sided table), the
# bound's own as many as from the guide settled to 1e-9 (a looser 1e-2 saved
# a second one on the genomes but cost the bound a third evaluation on a
# small table).
guide_tolerance <- 1e-6

# log(tests * sides * Q(c)), the Bonferroni bound, in closed form.
log_bonferroni <- function(crit, tests, sides) log(tests) + log_test_level(crit, sides)

# The root of the model log_bonferroni(c) + d + slope (c - at) +
# curvature (c - at)^2 / 2 = log_alpha, within [lower, upper] (an end where
# the model has no root inside).
model_root <- function(log_alpha, d, slope, curvature, at, tests, sides, lower, upper) {
  m <- function(c) {
    log_bonferroni(c, tests, sides) + d + (slope + 0.5 * curvature * (c - at)) * (c - at) -
      log_alpha
  }
  m_lower <- m(lower)
  m_upper <- m(upper)
  if (!(m_lower > 0)) return(lower)
  if (!(m_upper < 0)) return(upper)
  stats::uniroot(m, c(lower, upper), f.lower = m_lower, f.upper = m_upper, tol = 1e-15,
                 maxiter = 200)$root
}

# The threshold where the bound equals alpha, between lower (the single-test
# threshold, where the bound is at least alpha) and upper (Bonferroni's,
# where it is at most alpha), from as few evaluations of the bound as the
# tolerance allows. `evaluate(c)` returns at least list(log_bound = ...) at
# one threshold. The bound is modelled as Bonferroni's, whose shape in c is a
# closed form, times a ratio whose logarithm d(c) = log bound - log Bonferroni
# varies slowly: d is modelled by a parabola through the last evaluation,
# its slope by secant and its curvature by divided differences of the
# evaluations (`slope` and `curvature` stand in until there are two and
# three; with `guide_d`, the guide's d at `start`, they are scaled by d /
# guide_d first), and the next threshold is where the model meets alpha, until the
# bound is within `tol` of alpha on the log scale (log_tolerance). A step
# that would leave the bracket the evaluations have established is replaced
# by its midpoint, so the solver never leaves [lower, upper] and always
# ends; where rounding puts an end on the wrong side, that end is the
# answer. With `estimate`, a cheaper function of the same form whose log
# bound is close to the bound's (close beside the distance to the root), the
# first point is the estimate's: it enters the model (its d, the guide's
# scaling, the first secant) but neither the bracket nor the stopping rule,
# and every answer is the bound's own evaluation. Returns list(crit, value
# (the evaluation at crit), evaluations (of the bound), slope and curvature
# of d at crit).
solve_log_threshold <- function(evaluate, log_alpha, tests, sides, lower, upper,
                                start = NULL, slope = 0, curvature = 0, guide_d = NULL,
                                tol = log_tolerance, estimate = NULL) {
  lo <- lower
  hi <- upper
  c <- if (is.null(start)) {
    model_root(log_alpha, 0, 0, 0, upper, tests, sides, lower, upper)
  } else {
    min(max(start, lower), upper)
  }
  low_seen <- high_seen <- FALSE
  seen_c <- seen_d <- numeric(0)
  evaluations <- 0L
  if (!is.null(estimate)) {
    d <- estimate(c)$log_bound - log_bonferroni(c, tests, sides)
    if (is.finite(d)) {
      if (!is.null(guide_d) && guide_d < 0 && d < 0) {
        slope <- slope * d / guide_d
        curvature <- curvature * d / guide_d
      }
      guide_d <- NULL
      seen_c <- c
      seen_d <- d
      c <- model_root(log_alpha, d, slope, curvature, c, tests, sides, lower, upper)
    }
  }
  repeat {
    value <- evaluate(c)
    evaluations <- evaluations + 1L
    f <- value$log_bound - log_alpha
    if (is.na(f)) {
      stop("the bound is not a number at the threshold ", format(c), ".", call. = FALSE)
    }
    d <- value$log_bound - log_bonferroni(c, tests, sides)
    n <- length(seen_c)
    if (n == 0 && !is.null(guide_d) && guide_d < 0 && d < 0) {
      # a guide's ratio at the same threshold: the two log ratios are taken
      # to change in proportion
      slope <- slope * d / guide_d
      curvature <- curvature * d / guide_d
    }
    if (n >= 2 && c != seen_c[n] && c != seen_c[n - 1] && seen_c[n] != seen_c[n - 1]) {
      s1 <- (d - seen_d[n]) / (c - seen_c[n])
      s0 <- (seen_d[n] - seen_d[n - 1]) / (seen_c[n] - seen_c[n - 1])
      curvature <- 2 * (s1 - s0) / (c - seen_c[n - 1])
    }
    if (n >= 1 && c != seen_c[n]) {
      # the secant's slope is the slope halfway; the parabola's at c
      slope <- (d - seen_d[n]) / (c - seen_c[n]) + 0.5 * curvature * (c - seen_c[n])
    }
    seen_c <- c(seen_c, c)
    seen_d <- c(seen_d, d)
    if (f > 0) {
      lo <- max(lo, c)
      low_seen <- TRUE
    } else {
      hi <- min(hi, c)
      high_seen <- TRUE
    }
    if (abs(f) <= tol || (f < 0 && c == lower) || (f > 0 && c == upper)) break
    step_to <- model_root(log_alpha, d, slope, curvature, c, tests, sides, lower, upper)
    # an end of the bracket that no evaluation has set may be the answer
    inside <- (step_to > lo || (step_to == lower && lo == lower && !low_seen)) &&
      (step_to < hi || (step_to == upper && hi == upper && !high_seen))
    if (!inside) step_to <- 0.5 * (lo + hi)
    # nothing left between the evaluations: c is as good as any point
    if (step_to == c || hi - lo <= 4 * .Machine$double.eps * hi) break
    c <- step_to
  }
  list(crit = c, value = value, evaluations = evaluations, slope = slope,
       curvature = curvature, d = d)
}

# Everything a threshold result says about the levels, for a bound given
# by `evaluate` (see solve_log_threshold()) at thresholds: the threshold
# solved between the single-test and Bonferroni thresholds of `tests` tests,
# those and the Sidak threshold, the per-test p-value at the threshold and
# m_eff, and the evaluation at the threshold. `guide`, when given, evaluates
# a cheaper bound that is at least this one (the same table at order 1): its
# threshold is solved first and starts the solver for this one, with the
# slope and curvature of its ratio to Bonferroni's. `estimate`, when given,
# takes the solver's first step there instead of the bound
# (solve_log_threshold()).
solve_levels <- function(evaluate, alpha, tests, alternative, guide = NULL, estimate = NULL) {
  sides <- alternative_sides(alternative)
  single <- single_threshold(alpha, sides)
  bonferroni <- bonferroni_threshold(alpha, tests, sides)
  start <- NULL
  slope <- curvature <- 0
  guide_d <- NULL
  if (!is.null(guide)) {
    first <- solve_log_threshold(guide, log(alpha), tests, sides, single, bonferroni,
                                 tol = if (is.null(estimate)) log_tolerance else guide_tolerance)
    start <- first$crit
    slope <- first$slope
    curvature <- first$curvature
    guide_d <- first$d
  }
  solved <- solve_log_threshold(evaluate, log(alpha), tests, sides, single, bonferroni,
                                start = start, slope = slope, curvature = curvature,
                                guide_d = guide_d, estimate = estimate)
  crit <- solved$crit
  list(crit = crit, alternative = alternative,
       p_threshold = sides * stats::pnorm(crit, lower.tail = FALSE), single = single,
       bonferroni = bonferroni, sidak = sidak_threshold(alpha, tests, sides),
       m_eff = effective_tests(crit, alpha, sides, tests), value = solved$value,
       evaluations = solved$evaluations)
}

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

# Inverse of sidak_threshold() in the number of tests:
# log(1 - alpha) / log(1 - level), through the logarithms of both sides.
effective_tests <- function(crit, alpha, sides = 2) {
  exp(log_neg_log1m(log(alpha)) - log_neg_log1m(log_test_level(crit, sides)))
}

# log(-log(1 - q)) from log q, keeping the relative accuracy of a tiny q.
log_neg_log1m <- function(log_q) {
  q <- exp(log_q)
  ifelse(q > 1e-10, log(-log1p(-q)), log_q + log1p(q / 2))
}

# The threshold where log_bound(c) = log_alpha, between lower (the
# single-test threshold, where the bound is at least alpha) and upper
# (Bonferroni's, where it is at most alpha). Where rounding puts an end on
# the wrong side, that end is the answer: the threshold never leaves the
# bracket.
solve_log_threshold <- function(log_bound, log_alpha, lower, upper, tol = 1e-12) {
  f_lower <- log_bound(lower) - log_alpha
  f_upper <- log_bound(upper) - log_alpha
  if (is.na(f_lower) || is.na(f_upper)) {
    stop("the bound is not a number at the thresholds ", format(lower), " and ", format(upper),
         ".", call. = FALSE)
  }
  if (f_lower <= 0) return(lower)
  if (f_upper >= 0) return(upper)
  stats::uniroot(function(c) log_bound(c) - log_alpha, c(lower, upper), f.lower = f_lower,
                 f.upper = f_upper, tol = tol, maxiter = 1000)$root
}

# Everything a threshold result says about the levels, for a bound given as
# its logarithm at thresholds: the threshold solved between the single-test
# and Bonferroni thresholds of `tests` tests, those and the Sidak threshold,
# the per-test p-value at the threshold and m_eff.
solve_levels <- function(log_bound, alpha, tests, alternative) {
  sides <- alternative_sides(alternative)
  single <- single_threshold(alpha, sides)
  bonferroni <- bonferroni_threshold(alpha, tests, sides)
  crit <- solve_log_threshold(log_bound, log(alpha), single, bonferroni)
  list(crit = crit, alternative = alternative,
       p_threshold = sides * stats::pnorm(crit, lower.tail = FALSE), single = single,
       bonferroni = bonferroni, sidak = sidak_threshold(alpha, tests, sides),
       m_eff = effective_tests(crit, alpha, sides))
}

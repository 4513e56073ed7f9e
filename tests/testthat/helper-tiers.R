# Two tiers: the everyday `make test` runs the fast one; the heavy tier
# (garbage-collector torture, preserve balance, stress and interrupt runs,
# the demo and script runs, the genome) runs with QUORVEX_TEST_HEAVY=true,
# as `make test-heavy` and CI do.
heavy_tier <- function() identical(Sys.getenv("QUORVEX_TEST_HEAVY"), "true")

skip_unless_heavy <- function() {
  testthat::skip_if_not(heavy_tier(), "heavy tier: set QUORVEX_TEST_HEAVY=true")
}

# The package says once per data which rows have no variation; a test that
# expects the message forgets what was said before.
forget_reports <- function() {
  env <- quorvex:::no_variation
  rm(list = ls(env, all.names = TRUE), envir = env)
}

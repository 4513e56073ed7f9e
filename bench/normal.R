# Time per evaluation of the normal routines against R's pnorm,
# pbivnorm::pbivnorm and mvtnorm::pmvnorm, printed as ratios measured in this
# one run. Run by hand after `make install`:  Rscript bench/normal.R
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})
have_pbivnorm <- requireNamespace("pbivnorm", quietly = TRUE)
have_mvtnorm <- requireNamespace("mvtnorm", quietly = TRUE)

# Seconds per evaluation: the best of `reps` runs of f(), over n evaluations.
per_eval <- function(f, n, reps = 5) {
  best <- Inf
  for (i in seq_len(reps)) {
    t <- system.time(f())[["elapsed"]]
    best <- min(best, t)
  }
  best / n
}

set.seed(1)
n <- 1e6
q <- rnorm(n, sd = 2)
h <- rnorm(n, sd = 1.5)
k <- rnorm(n, sd = 1.5)
rho <- runif(n, -0.999, 0.999)
a <- runif(n, 0.5, 4)
n_mvt <- 2000

rows <- list()
add <- function(what, ours, base, baseline) {
  rows[[length(rows) + 1L]] <<- data.frame(
    routine = what, ns_per_eval = ours * 1e9, baseline = baseline,
    baseline_ns_per_eval = base * 1e9, speedup = base / ours)
}

t_p5 <- per_eval(function() pnorm5(q), n)
add("pnorm5", t_p5, per_eval(function() pnorm(q), n), "stats::pnorm")

t_bv <- per_eval(function() bvnd(h, k, rho), n)
if (have_pbivnorm) {
  # pbivnorm gives the lower orthant; P(X > h, Y > k) = P(-X < -h, -Y < -k).
  add("bvnd", t_bv, per_eval(function() pbivnorm::pbivnorm(-h, -k, rho), n),
      "pbivnorm::pbivnorm")
}
upper <- function(i) {
  mvtnorm::pmvnorm(lower = c(h[i], k[i]), upper = c(Inf, Inf),
                   corr = matrix(c(1, rho[i], rho[i], 1), 2),
                   algorithm = mvtnorm::TVPACK())
}
if (have_mvtnorm) {
  add("bvnd", t_bv, per_eval(function() for (i in seq_len(n_mvt)) upper(i), n_mvt, 1),
      "mvtnorm::pmvnorm (TVPACK)")
}

t_be <- per_eval(function() band_exit(a, rho), n)
if (have_pbivnorm) {
  # the same band-exit probability from pbivnorm's lower orthants
  pb_band <- function() {
    inside <- pbivnorm::pbivnorm(a, a, rho) - 2 * pbivnorm::pbivnorm(-a, a, rho) +
      pbivnorm::pbivnorm(-a, -a, rho)
    (2 * pnorm(a) - 1) - inside
  }
  add("band_exit", t_be, per_eval(pb_band, n), "pbivnorm (3 orthants + pnorm)")
}
if (have_mvtnorm) {
  band <- function(i) {
    (2 * pnorm(a[i]) - 1) -
      mvtnorm::pmvnorm(lower = c(-a[i], -a[i]), upper = c(a[i], a[i]),
                       corr = matrix(c(1, rho[i], rho[i], 1), 2),
                       algorithm = mvtnorm::Miwa())
  }
  add("band_exit", t_be, per_eval(function() for (i in seq_len(n_mvt)) band(i), n_mvt, 1),
      "mvtnorm::pmvnorm (Miwa)")
}

cat(sprintf("time per evaluation, %g points (mvtnorm: %d points, scaled)\n", n, n_mvt))
tab <- do.call(rbind, rows)
tab$ns_per_eval <- round(tab$ns_per_eval, 1)
tab$baseline_ns_per_eval <- round(tab$baseline_ns_per_eval, 1)
tab$speedup <- round(tab$speedup, 2)
print(tab, row.names = FALSE)

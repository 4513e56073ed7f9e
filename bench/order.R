# Orders 1, 2 and 3 of the exit-term bound: time per term and per bound
# evaluation, and how much of the gap between Bonferroni's threshold and the
# true one each order closes.
#
# The neighbour tables are built here in plain R from full correlation
# matrices (the statistics in the order a maximum spanning tree on |r| adds
# them, each with its `order` most correlated earlier ones), so the figures
# measure the term kernels alone. The baseline for the time per term is the
# old first-order band-exit sum (quorvex_band_sums, the library's
# 7.5e-8-accurate normal routines), run in the same session; every order is
# timed through bound_from_table(), the exit-term kernel the user functions
# call. The truth is a Monte Carlo estimate of the 0.95 quantile
# of max |Z| (the statistics drawn through a Cholesky factor).
#
# Run by hand after `make install`:  Rscript bench/order.R [threads]
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})
source(file.path("bench", "helpers.R"))
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args)) as.integer(args[1]) else 4L

neighbour_table <- function(R, order) {
  p <- nrow(R)
  added <- 1L
  best <- abs(R[, 1])
  best[1] <- -Inf
  inside <- logical(p)
  inside[1] <- TRUE
  while (length(added) < p) {
    j <- which.max(ifelse(inside, -Inf, best))
    added <- c(added, j)
    inside[j] <- TRUE
    best <- pmax(best, abs(R[, j]))
  }
  nb <- matrix(NA_integer_, p, order)
  r <- matrix(NA_real_, p, order * (order + 1) / 2)
  pairs <- if (order > 1) utils::combn(order, 2L) else matrix(0L, 2, 0)
  for (k in seq_len(p)[-1]) {
    j <- added[k]
    earlier <- added[seq_len(k - 1L)]
    s <- earlier[order(-abs(R[j, earlier]))][seq_len(min(order, k - 1L))]
    nb[k, seq_along(s)] <- s
    r[k, seq_along(s)] <- R[j, s]
    for (q in seq_len(ncol(pairs))) {
      if (pairs[2, q] <= length(s)) r[k, order + q] <- R[s[pairs[1, q]], s[pairs[2, q]]]
    }
  }
  list(order = order, stat = added, nb = nb, r = r)
}

# A Markov chain of statistics (a genome-like map: link correlations 0.3 to
# 0.99, signs mixed) and a smooth 20 x 20 field.
set.seed(42)
chain_matrix <- function(p) {
  link <- runif(p - 1, 0.3, 0.99) * sample(c(-1, 1), p - 1, replace = TRUE)
  R <- diag(p)
  for (i in seq_len(p - 1)) {
    prod <- 1
    for (j in (i + 1):min(p, i + 40)) {
      prod <- prod * link[j - 1]
      R[i, j] <- R[j, i] <- prod
    }
  }
  R
}
field_matrix <- function(side, scale = 1.5) {
  xy <- expand.grid(x = seq_len(side), y = seq_len(side))
  exp(-as.matrix(dist(xy))^2 / (2 * scale^2))
}

seconds <- function(f) system.time(f())[["elapsed"]]

cat(sprintf("machine: %d cores, load average %s (shared with other sessions)\n",
            parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))

# --- time per term ---------------------------------------------------------
R <- chain_matrix(600)
tabs <- lapply(1:3, function(k) neighbour_table(R, k))
c0 <- 4
rows <- list()
links <- abs(tabs[[1]]$r[-1, 1])
t_base <- per_call(function() .Call("quorvex_band_sums", links, c0, 1L, PACKAGE = "quorvex"), at_least = 0.2)
rows[["band-exit sum (baseline)"]] <- c(terms = 599, s = t_base)
for (k in 1:3) {
  m <- if (k == 3) 60L else 600L
  sub <- tabs[[k]]
  sub$stat <- sub$stat[seq_len(m)]
  sub$nb <- sub$nb[seq_len(m), , drop = FALSE]
  sub$r <- sub$r[seq_len(m), , drop = FALSE]
  t <- per_call(function() quorvex:::bound_from_table(sub, c0, threads = 1L), at_least = 0.2)
  rows[[sprintf("order %d", k)]] <- c(terms = m, s = t)
}
tt <- do.call(rbind, rows)
per <- tt[, "s"] / tt[, "terms"]
cat(sprintf("\ntime per term at c = %g, one thread (chain of 600, link |r| 0.3 to 0.99)\n", c0))
print(data.frame(terms = tt[, "terms"], us_per_term = round(1e6 * per, 1),
                 vs_baseline = round(per / per[1], 1)))

# --- per bound evaluation, threads -----------------------------------------
cat(sprintf("\none bound evaluation, chain of 600, %d threads vs 1\n", threads))
for (k in 1:2) {
  t1 <- per_call(function() quorvex:::bound_from_table(tabs[[k]], c0, threads = 1L), at_least = 0.2)
  tn <- per_call(function() quorvex:::bound_from_table(tabs[[k]], c0, threads = threads), at_least = 0.2)
  same <- identical(quorvex:::bound_from_table(tabs[[k]], c0, threads = 1L),
                    quorvex:::bound_from_table(tabs[[k]], c0, threads = threads))
  cat(sprintf("  order %d: %.4f s on 1 thread, %.4f s on %d (x%.1f), same bits: %s\n",
              k, t1, tn, threads, t1 / tn, same))
}

# --- gap closed --------------------------------------------------------------
gap <- function(name, R, nsim = 1e5, orders = 1:3) {
  p <- nrow(R)
  alpha <- 0.05
  bonf <- qnorm(1 - alpha / (2 * p))
  L <- chol(R)
  maxabs <- numeric(0)
  for (b in seq_len(nsim / 1e4)) {
    z <- matrix(rnorm(1e4 * p), 1e4) %*% L
    maxabs <- c(maxabs, apply(abs(z), 1, max))
  }
  truth <- unname(quantile(maxabs, 1 - alpha))
  out <- data.frame(method = c("Bonferroni", "truth (Monte Carlo)"),
                    threshold = c(bonf, truth), gap_closed = c(0, 1), seconds = NA)
  for (k in orders) {
    tab <- neighbour_table(R, k)
    t <- system.time(
      crit <- uniroot(function(c) quorvex:::bound_from_table(tab, c, threads = threads) - alpha,
                      c(truth - 0.3, bonf + 0.05), tol = 1e-5)$root
    )[["elapsed"]]
    out <- rbind(out, data.frame(method = sprintf("order %d", k), threshold = crit,
                                 gap_closed = (bonf - crit) / (bonf - truth), seconds = t))
  }
  cat(sprintf("\n%s (p = %d, %g simulations for the truth)\n", name, p, nsim))
  print(out, row.names = FALSE, digits = 4)
}
# order 3 costs tenths of a second a term: on the smaller field only
gap("Markov chain, link |r| 0.3 to 0.99", chain_matrix(400), orders = 1:2)
gap("20 x 20 smooth field (Gaussian kernel, scale 1.5)", field_matrix(20), orders = 1:2)
gap("10 x 10 smooth field (Gaussian kernel, scale 1.5)", field_matrix(10))

# --- the genome fileset -----------------------------------------------------
# The p = 10^6, N = 5,000 fileset that bench/genome.R simulates into
# QUORVEX_BENCH_DIR (it is not written here): critical_value() at order 1 and
# 2, reading, correlations and solving included, each in one timing.
dir <- Sys.getenv("QUORVEX_BENCH_DIR", tempdir())
prefix <- file.path(dir, "quorvex-genome-1e6x5000")
if (file.exists(paste0(prefix, ".bed"))) {
  fs <- plink_fileset(prefix)
  cat(sprintf("\ncritical_value() on %s, %d threads\n", basename(prefix), threads))
  for (k in 1:2) {
    t <- system.time(th <- suppressMessages(
      critical_value(fs, threads = threads, progress = FALSE, order = k)))[["elapsed"]]
    cat(sprintf("  order %d: threshold %.5f (Bonferroni %.5f, m_eff %.0f), %.1f s wall\n",
                k, th$crit, th$bonferroni, th$m_eff, t))
  }
} else {
  cat("\nno genome fileset in", dir, "(run bench/genome.R with QUORVEX_BENCH_DIR first)\n")
}

# How the threshold depends on the tree's window: the threshold at several
# windows against the threshold over every pair (window = NULL), on simulated
# genotypes along one chromosome and on autoregressive rows, small enough for
# every pair to be searched. The window fwer_bound() uses on long
# chromosomes is the smallest one here whose threshold stays within 0.001 of
# every pair's in every case; the later tables check the default rule: on
# chromosomes up to 4,000 rows, and on longer ones in and out of map order,
# where the default searches for links beyond the window (its recall, its
# cost), and, given QUORVEX_BENCH_DIR with the p = 10^6 fileset of
# bench/speed.R, what the default costs there against the window of 100.
#
#   R_LIBS=.lib Rscript bench/window.R
#   QUORVEX_BENCH_DIR=/tmp/kq/bench R_LIBS=.lib Rscript bench/window.R
suppressPackageStartupMessages(library(quorvex))

# Haplotypes copy the previous marker unless a recombination in the gap
# redraws them; gaps are mostly short, with occasional hot spots.
simulate_chromosome <- function(markers, individuals, mean_redraw, seed) {
  set.seed(seed)
  haplotypes <- 2 * individuals
  freq <- stats::runif(markers, 0.05, 0.5)
  redraw <- pmin(stats::rexp(markers - 1, rate = 1 / mean_redraw), 1)
  redraw[stats::runif(markers - 1) < 0.02] <- 1
  h <- matrix(0L, haplotypes, markers)
  h[, 1] <- stats::rbinom(haplotypes, 1, freq[1])
  for (j in 2:markers) {
    fresh <- stats::runif(haplotypes) < redraw[j - 1]
    h[fresh, j] <- stats::rbinom(sum(fresh), 1, freq[j])
    h[!fresh, j] <- h[!fresh, j - 1]
  }
  t(h[seq(1, haplotypes, 2), ] + h[seq(2, haplotypes, 2), ])
}

ar_rows <- function(p, N, rho, seed) {
  set.seed(seed)
  x <- matrix(stats::rnorm(p * N), p)
  for (i in 2:p) x[i, ] <- rho * x[i - 1, ] + sqrt(1 - rho^2) * x[i, ]
  x
}

# Real maps put markers in LD far apart and unlinked ones side by side: the
# same chromosome with its markers shuffled within groups of 80 neighbours.
shuffle_locally <- function(x, group, seed) {
  set.seed(seed)
  starts <- seq(1, nrow(x), by = group)
  x[unlist(lapply(starts, function(s) {
    idx <- s:min(s + group - 1, nrow(x))
    idx[sample.int(length(idx))]
  })), ]
}

cases <- list(
  "genotypes, short LD (p 3000, N 500)" = simulate_chromosome(3000, 500, 0.06, 1),
  "genotypes, long LD (p 3000, N 500)" = simulate_chromosome(3000, 500, 0.01, 2),
  "genotypes, very long LD (p 2000, N 1000)" = simulate_chromosome(2000, 1000, 0.003, 3),
  "genotypes, long LD, shuffled in 80s (p 3000, N 500)" =
    shuffle_locally(simulate_chromosome(3000, 500, 0.01, 6), 80, 7),
  "genotypes, very long LD, shuffled in 80s (p 2000, N 1000)" =
    shuffle_locally(simulate_chromosome(2000, 1000, 0.003, 8), 80, 9),
  "AR(1) rho 0.9 (p 3000, N 300)" = ar_rows(3000, 300, 0.9, 4),
  "AR(1) rho 0.99 (p 3000, N 300)" = ar_rows(3000, 300, 0.99, 5)
)
windows <- c(5L, 10L, 20L, 50L, 100L, 200L)
threads <- max(1L, min(8L, parallel::detectCores()))
rows <- list()
for (name in names(cases)) {
  x <- cases[[name]]
  center <- grepl("genotypes", name)
  full <- suppressMessages(critical_value(x, window = NULL, center = center, threads = threads,
                                          progress = FALSE))$crit
  for (w in windows) {
    crit <- suppressMessages(critical_value(x, window = w, center = center, threads = threads,
                                            progress = FALSE))$crit
    rows[[length(rows) + 1]] <- data.frame(case = name, window = w, crit = crit, all_pairs = full,
                                           difference = crit - full)
  }
}
table <- do.call(rbind, rows)
print(table, digits = 6, row.names = FALSE)
worst <- tapply(abs(table$difference), table$window, max)
cat("\nlargest |threshold - all pairs| by window:\n")
print(signif(worst, 3))
cat("smallest window within 0.001 in every case:",
    names(worst)[which(worst <= 0.001)[1]], "\n")

# Segments of long chromosomes (options(quorvex.segment = rows)) take the
# statistics in row order, each with its neighbour among the window's rows
# before it, instead of the tree's order: what that costs in the threshold.
cat("\nsegments of 500 rows against the tree, window 100:\n")
seg <- list()
for (name in names(cases)) {
  x <- cases[[name]]
  center <- grepl("genotypes", name)
  tree <- suppressMessages(critical_value(x, window = 100L, center = center, threads = threads,
                                          progress = FALSE))$crit
  old <- options(quorvex.segment = 500L)
  segmented <- suppressMessages(critical_value(x, window = 100L, center = center,
                                               threads = threads, progress = FALSE))$crit
  options(old)
  seg[[length(seg) + 1]] <- data.frame(case = name, tree = tree, segments = segmented,
                                       difference = segmented - tree)
}
print(do.call(rbind, seg), digits = 6, row.names = FALSE)

# The default window ("auto": every pair on chromosomes of up to 4,000 rows,
# the window of 100 beyond) against the window of 100 on the maps in order,
# where it must not move the threshold (to 1e-4), and against every pair on
# the shuffled ones, where it must close as much of the gap; with the time of
# each.
cat("\nthe default window against a window of 100 and every pair:\n")
auto <- list()
for (name in names(cases)) {
  x <- cases[[name]]
  center <- grepl("genotypes", name)
  timed <- function(window) {
    t0 <- proc.time()[["elapsed"]]
    crit <- suppressMessages(critical_value(x, window = window, center = center,
                                            threads = threads, progress = FALSE))$crit
    c(crit, proc.time()[["elapsed"]] - t0)
  }
  a <- timed("auto")
  w <- timed(100L)
  all <- timed(NULL)
  auto[[length(auto) + 1]] <- data.frame(case = name, auto = a[1], window100 = w[1],
                                         all_pairs = all[1], auto_minus_window = a[1] - w[1],
                                         auto_minus_all = a[1] - all[1], seconds_auto = a[2],
                                         seconds_window = w[2])
}
print(do.call(rbind, auto), digits = 6, row.names = FALSE)

# Chromosomes longer than 4,000 rows: the default takes the window of 100
# and, when the window's correlations say the rows are out of order, the
# links beyond it that the sketch search finds. Recall: of the rows whose
# strongest link beyond the window has |r| >= 0.5, the share whose strongest
# link the search found, and the share for which it found one within 0.05 of
# it. Order 2 throughout.
cat("\nlong chromosomes (6,000 rows), order 2: the default against a window of 100 and every pair\n")
shuffle <- function(x, seed) {
  set.seed(seed)
  x[sample.int(nrow(x)), ]
}
varying <- function(x) x[apply(x, 1, stats::var) > 0, ]
long_cases <- list(
  "genotypes, long LD (p 6000, N 500)" = varying(simulate_chromosome(6000, 500, 0.01, 21)),
  "genotypes, long LD, shuffled (p 6000, N 500)" =
    shuffle(varying(simulate_chromosome(6000, 500, 0.01, 21)), 22),
  "genotypes, short LD, shuffled (p 6000, N 500)" =
    shuffle(varying(simulate_chromosome(6000, 500, 0.06, 23)), 24),
  "AR(1) rho 0.9, shuffled (p 6000, N 300)" = shuffle(ar_rows(6000, 300, 0.9, 25), 26),
  "AR(1) rho 0.5, shuffled (p 6000, N 300)" = shuffle(ar_rows(6000, 300, 0.5, 27), 28)
)
recall <- function(x, center, links, window = 100L) {
  R <- abs(stats::cor(t(x)))
  if (!center) {
    g <- tcrossprod(x)
    R <- abs(g / sqrt(outer(diag(g), diag(g))))
  }
  p <- nrow(R)
  R[abs(outer(seq_len(p), seq_len(p), "-")) <= window] <- 0
  best <- max.col(R, ties.method = "first")
  strongest <- R[cbind(seq_len(p), best)]
  L <- matrix(0, p, p)
  if (NROW(links)) {
    L[cbind(links$from, links$to)] <- abs(links$r)
    L <- pmax(L, t(L))
  }
  strong <- strongest >= 0.5
  c(strong = sum(strong), exact = mean(L[cbind(seq_len(p), best)][strong] > 0),
    within = mean(apply(L[strong, , drop = FALSE], 1, max) >= strongest[strong] - 0.05))
}
# The order-2 threshold of x at a window, and the seconds it took.
timed_order2 <- function(x, window, center) {
  t0 <- proc.time()[["elapsed"]]
  crit <- suppressMessages(critical_value(x, window = window, order = 2L, center = center,
                                          threads = threads, progress = FALSE))$crit
  c(crit, proc.time()[["elapsed"]] - t0)
}
long <- list()
for (name in names(long_cases)) {
  x <- long_cases[[name]]
  center <- grepl("genotypes", name)
  a <- timed_order2(x, "auto", center)
  w <- timed_order2(x, 100L, center)
  all <- timed_order2(x, NULL, center)
  links <- quorvex:::neighbour_table(x, seq_len(nrow(x)), 100L, center = center,
                                     threads = threads, links = "auto")$links
  rc <- if (NROW(links)) recall(x, center, links) else c(strong = NA, exact = NA, within = NA)
  long[[length(long) + 1]] <- data.frame(case = name, auto = a[1], window100 = w[1],
                                         all_pairs = all[1], auto_minus_all = a[1] - all[1],
                                         auto_minus_window = a[1] - w[1],
                                         links = NROW(links), strong_rows = rc[["strong"]],
                                         recall = rc[["exact"]], recall_005 = rc[["within"]],
                                         seconds_auto = a[2], seconds_window = w[2],
                                         seconds_all = all[2])
}
print(do.call(rbind, long), digits = 5, row.names = FALSE)

# The search's cost grows with the square of the rows (a comparison of four
# words per pair): a shuffled chromosome of 40,000 rows.
x <- shuffle(varying(simulate_chromosome(40000, 500, 0.01, 29)), 30)
a <- timed_order2(x, "auto", TRUE)
w <- timed_order2(x, 100L, TRUE)
cat(sprintf(paste0("\nshuffled, p %d, N 500, order 2, %d threads: default %.5f in %.2f s, ",
                   "window of 100 %.5f in %.2f s (ratio %.1f; load %s)\n"),
            nrow(x), threads, a[1], a[2], w[1], w[2], a[2] / w[2],
            scan("/proc/loadavg", quiet = TRUE, what = "")[1]))

# The fileset in map order of bench/speed.R: the default must give the window
# of 100's threshold and cost next to nothing (the order test reads ten lags
# of the window per row). Runs alternate, to share the machine's load.
dir <- Sys.getenv("QUORVEX_BENCH_DIR", "")
prefix <- file.path(dir, "quorvex-speed-1e+06x5000")
if (nzchar(dir) && file.exists(paste0(prefix, ".bed"))) {
  fs <- plink_fileset(prefix)
  big <- max(1L, min(15L, parallel::detectCores()))
  run <- function(window) {
    t0 <- proc.time()[["elapsed"]]
    crit <- suppressMessages(critical_value(fs, window = window, order = 2L, threads = big,
                                            progress = FALSE))$crit
    c(crit, proc.time()[["elapsed"]] - t0)
  }
  load <- scan("/proc/loadavg", quiet = TRUE, what = "")[1]
  # in turn first and second, so that neither always meets the other's caches
  runs <- lapply(1:4, function(k) {
    if (k %% 2 == 1) return(rbind(auto = run("auto"), window100 = run(100L)))
    w <- run(100L)
    rbind(auto = run("auto"), window100 = w)
  })
  secs <- sapply(runs, function(r) r[, 2])
  cat(sprintf(paste0("\np 10^6, N 5,000 in map order, order 2, %d threads (load %s): ",
                     "default %.2f s, window of 100 %.2f s (medians of 4; ratio %.3f); ",
                     "thresholds identical: %s\n"),
              big, load, stats::median(secs["auto", ]), stats::median(secs["window100", ]),
              stats::median(secs["auto", ]) / stats::median(secs["window100", ]),
              identical(unname(runs[[1]]["auto", 1]), unname(runs[[1]]["window100", 1]))))
}

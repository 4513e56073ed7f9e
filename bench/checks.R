# The Monte Carlo and permutation checks against the R code they replace.
#
#   R_LIBS=.lib Rscript bench/checks.R
#
# At p = 2,000 variables and N = 500 observations: time per simulation of
# fwer_mc() at 1 thread and at several, against the R implementation it
# replaced (kept below as the baseline, a crossprod per chunk) and against
# the floor the machine's fused multiply-add rate sets (p N multiply-adds per
# simulation, at the rate measured by a loop of independent FMA chains on
# one core); the demo's 10,000-simulation check; and fwer_perm() against
# permutations through R's crossprod. Each figure is the best of a few runs.
# The machine is shared: the load average is printed with the figures.
suppressPackageStartupMessages(library(quorvex))
options(width = 150)

# fwer_mc() as it was in R: the baseline.
baseline_fwer_mc <- function(x, crit, nsim = 10000) {
  norms <- sqrt(rowSums(x * x))
  weights <- t(x / norms)
  N <- nrow(weights)
  chunk <- max(1L, min(nsim, as.integer(4e6 %/% max(N, ncol(weights)))))
  hits <- numeric(length(crit))
  done <- 0L
  while (done < nsim) {
    m <- min(chunk, nsim - done)
    e <- matrix(stats::rnorm(N * m), N, m)
    z <- abs(crossprod(e, weights))
    top <- z[cbind(seq_len(m), max.col(z, ties.method = "first"))]
    hits <- hits + vapply(crit, function(c) sum(top >= c), numeric(1))
    done <- done + m
  }
  hits / nsim
}

# Permutations of the outcome through R's crossprod, the statistic of
# fwer_perm(center = TRUE).
baseline_fwer_perm <- function(x, y, crit, nperm) {
  N <- ncol(x)
  xc <- x - rowMeans(x)
  weights <- t(xc / sqrt(rowSums(xc * xc)))
  w <- y - mean(y)
  w <- w * sqrt(N - 1) / sqrt(sum(w * w))
  chunk <- max(1L, min(nperm, as.integer(4e6 %/% max(N, ncol(weights)))))
  hits <- numeric(length(crit))
  done <- 0L
  while (done < nperm) {
    m <- min(chunk, nperm - done)
    idx <- vapply(seq_len(m), function(i) sample.int(N), integer(N))
    z <- abs(crossprod(matrix(w[idx], N, m), weights))
    top <- z[cbind(seq_len(m), max.col(z, ties.method = "first"))]
    hits <- hits + vapply(crit, function(c) sum(top >= c), numeric(1))
    done <- done + m
  }
  hits / nperm
}

best_of <- function(f, reps = 3) {
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

cores <- parallel::detectCores()
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown")
cat(sprintf("machine: %d cores, load average %s\n", cores, load))
cat(sprintf("product: %s\n", if (.Call("quorvex_kernel_has_avx2", PACKAGE = "quorvex"))
  "AVX2 + FMA" else "portable"))

p <- 2000
N <- 500
set.seed(1)
x <- matrix(rnorm(p * N), p)
crit <- c(4, 4.5)

peak <- .Call("quorvex_fma_peak", 500L, PACKAGE = "quorvex")
rate <- peak$fma / peak$seconds
floor_us <- p * N / rate * 1e6
cat(sprintf("FMA peak of one core: %.1f G multiply-adds/s; p N = %.0f per simulation: %.1f us\n\n",
            rate / 1e9, p * N, floor_us))

base_n <- 1000
base_s <- best_of(function() baseline_fwer_mc(x, crit, base_n), reps = 2)
base_us <- base_s / base_n * 1e6

rows <- list()
add <- function(task, us, target) {
  rows[[length(rows) + 1]] <<- data.frame(
    task = task, us_per_sim = round(us, 2), vs_R = round(base_us / us, 1),
    vs_peak = round(floor_us / us, 2), target = target)
}
add(sprintf("R crossprod baseline (%d sims)", base_n), base_us, "")
nsim <- 20000
for (threads in unique(c(1L, 2L, 4L, 8L, cores))) {
  s <- best_of(function() fwer_mc(x, crit, nsim = nsim, threads = threads, progress = FALSE))
  target <- if (threads == 1L) "< 100 us, >= 10x" else if (threads == cores) "< 20 us" else ""
  add(sprintf("fwer_mc, %d thread%s", threads, if (threads > 1) "s" else ""),
      s / nsim * 1e6, target)
}
demo_threads <- min(8L, cores)
demo_s <- best_of(function() fwer_mc(x, 4, nsim = 10000, threads = demo_threads, progress = FALSE))
add(sprintf("demo check: 10,000 sims, %d threads (%.3f s)", demo_threads, demo_s),
    demo_s / 1e4 * 1e6, "< 0.5 s")

y <- rnorm(N)
perm_n <- 1000
perm_base_s <- best_of(function() baseline_fwer_perm(x, y, crit, perm_n), reps = 2)
perm_base_us <- perm_base_s / perm_n * 1e6
rows[[length(rows) + 1]] <- data.frame(
  task = sprintf("R crossprod permutations (%d)", perm_n), us_per_sim = round(perm_base_us, 2),
  vs_R = 1, vs_peak = round(floor_us / perm_base_us, 2), target = "")
for (threads in unique(c(1L, cores))) {
  s <- best_of(function() fwer_perm(x, y, crit, nperm = nsim, threads = threads, progress = FALSE))
  us <- s / nsim * 1e6
  rows[[length(rows) + 1]] <- data.frame(
    task = sprintf("fwer_perm, %d thread%s", threads, if (threads > 1) "s" else ""),
    us_per_sim = round(us, 2), vs_R = round(perm_base_us / us, 1),
    vs_peak = round(floor_us / us, 2), target = "")
}
# A genotype source is decoded as it is read: the same markers from a .bed
# and as a matrix, at all threads.
prefix <- file.path(tempdir(), "checks-bench")
invisible(simulate_plink(prefix, markers = 20000, individuals = N, chromosomes = 2, seed = 1,
                         progress = FALSE))
fs <- plink_fileset(prefix)
gx <- quorvex:::genotype_rows(fs, center = TRUE)
gx <- gx[rowSums(gx != 0) > 0, , drop = FALSE]
gen_n <- 5000
for (what in c("matrix", "fileset")) {
  src <- if (what == "matrix") gx else fs
  s <- best_of(function() suppressMessages(
    fwer_mc(src, crit, nsim = gen_n, threads = cores, progress = FALSE)), reps = 2)
  us <- s / gen_n * 1e6
  rows[[length(rows) + 1]] <- data.frame(
    task = sprintf("fwer_mc, 20,000 markers as a %s, %d threads", what, cores),
    us_per_sim = round(us, 2), vs_R = NA, vs_peak = round(10 * floor_us / us, 2), target = "")
}
table <- do.call(rbind, rows)
cat("vs_R: times faster than the R baseline of its kind; vs_peak: the FMA floor of one core\n")
cat("over the time (at n threads the floor is n times lower, so vs_peak can exceed 1; the\n")
cat("genotype rows have 10 times the product of p = 2,000)\n\n")
print(table, row.names = FALSE, right = FALSE)

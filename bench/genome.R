# The genome path against permutations, at the sizes of a genome-wide study.
#
#   R_LIBS=.lib Rscript bench/genome.R            # both parts
#   QUORVEX_BENCH_DIR=/big/tmp R_LIBS=.lib Rscript bench/genome.R
#
# 1. p = 10^6 markers, N = 5,000 individuals, as a simulated PLINK fileset
#    (LD blocks along 22 chromosomes, 1% missing, 0.5% monomorphic) written
#    once into QUORVEX_BENCH_DIR (default: the temporary folder) and reused
#    when it is already there. critical_value() on it at one thread and at
#    every core, each in a child R process whose peak resident memory
#    (VmHWM) it reports; then the permutation threshold over the same
#    genotypes, streamed in blocks of markers through R's matrix products
#    (reference BLAS here): B = 20 permutations are timed and the time
#    scaled to B = 1,000, as the table says.
# 2. p = 10,000, N = 500 from a matrix: critical_value() at one thread
#    against 1,000 permutations through crossprod.
#
# The machine is shared with other jobs; the table reports the load average
# at the start so that the all-core figure can be read against it.
suppressPackageStartupMessages(library(quorvex))
source(file.path("bench", "helpers.R"))

cores <- parallel::detectCores()
load_avg <- function() scan("/proc/loadavg", quiet = TRUE, what = "")[1]

results <- list()
add <- function(case, seconds, memory_gb = NA, note = "") {
  results[[length(results) + 1]] <<- data.frame(case = case, seconds = seconds,
                                                peak_gb = memory_gb, note = note)
}
cat("load average at start:", load_avg(), "on", cores, "cores\n")

# ---- 1. the genome -------------------------------------------------------
dir <- Sys.getenv("QUORVEX_BENCH_DIR", tempdir())
prefix <- file.path(dir, "quorvex-genome-1e6x5000")
p <- 1e6
N <- 5000
if (!file.exists(paste0(prefix, ".bed")) ||
    file.size(paste0(prefix, ".bed")) != 3 + p * ceiling(N / 4)) {
  t <- system.time(simulate_plink(prefix, markers = p, individuals = N, chromosomes = 22,
                                  missing = 0.01, monomorphic = 0.005, seed = 1,
                                  threads = cores))[["elapsed"]]
  add("simulate the fileset (once)", t, note = "C++ writer")
}
cv <- function(threads) {
  child(c(sprintf("fs <- plink_fileset('%s')", prefix),
          "t0 <- proc.time()[['elapsed']]",
          sprintf("th <- suppressMessages(critical_value(fs, threads = %dL, progress = FALSE))", threads),
          "cat('\\nSECONDS', proc.time()[['elapsed']] - t0, '\\n')",
          "cat('CRIT', format(th$crit, digits = 17), '\\n')"))
}
one <- cv(1L)
all <- cv(cores)
add("critical_value(.bed), 1 thread", one$seconds, one$hwm)
add(sprintf("critical_value(.bed), %d threads", cores), all$seconds, all$hwm,
    sprintf("crit %.6f (same bits as 1 thread: %s)", all$crit, identical(all$crit, one$crit)))

# Permutations: the phenotype is permuted B times; each block of markers is
# decoded, centred and scaled, and multiplied by the B phenotypes; the
# threshold is the 95% quantile of the B maxima of |z|.
fs <- plink_fileset(prefix)
B <- 20
set.seed(2)
y <- stats::rnorm(N)
Y <- vapply(seq_len(B), function(b) sample(y), numeric(N))
# unit-variance phenotypes: then g . y / |g| is a z statistic
Y <- scale(Y)
block <- 20000
perm_seconds <- system.time({
  maxima <- rep(0, B)
  for (start in seq(1, p, by = block)) {
    rows <- start:min(p, start + block - 1)
    g <- quorvex:::genotype_rows(fs, rows, center = TRUE)
    norm <- sqrt(rowSums(g * g))
    keep <- norm > 0
    z <- tcrossprod(g[keep, , drop = FALSE], t(Y)) / norm[keep]
    maxima <- pmax(maxima, apply(abs(z), 2, max))
  }
})[["elapsed"]]
add(sprintf("permutations over the .bed, B = %d", B), perm_seconds,
    note = sprintf("largest of %d maxima of |z|: %.3f", B, max(maxima)))
add("permutations over the .bed, B = 1000 (scaled)", perm_seconds * 1000 / B,
    note = sprintf("ratio to critical_value at %d threads: %.0f", cores,
                   perm_seconds * 1000 / B / all$seconds))

# ---- 2. the matrix -------------------------------------------------------
set.seed(3)
pm <- 10000
Nm <- 500
x <- matrix(stats::rnorm(pm * Nm), pm)
for (i in 2:pm) x[i, ] <- 0.9 * x[i - 1, ] + sqrt(1 - 0.81) * x[i, ]
t_cv <- system.time(th <- critical_value(x, threads = 1L, progress = FALSE))[["elapsed"]]
xs <- x / sqrt(rowSums(x * x))
ym <- stats::rnorm(Nm)
Ym <- vapply(seq_len(1000), function(b) sample(ym), numeric(Nm))
Ym <- scale(Ym)
t_perm <- system.time({
  z <- crossprod(t(xs), Ym)
  perm_crit <- stats::quantile(apply(abs(z), 2, max), 0.95)
})[["elapsed"]]
add("critical_value(matrix 10,000 x 500), 1 thread", t_cv,
    note = sprintf("crit %.4f", th$crit))
add("1,000 permutations, crossprod", t_perm,
    note = sprintf("ratio %.1f; permutation threshold %.4f", t_perm / t_cv, perm_crit))

cat("\n")
print(do.call(rbind, results), row.names = FALSE, right = FALSE)
cat("\ntargets: .bed at all cores <= 60 s and <= 4 GB, >= 100x faster than 1,000",
    "permutations; matrix >= 10x faster than 1,000 permutations\n")
cat("load average at end:", load_avg(), "\n")

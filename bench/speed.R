# The default answer against the permutations it replaces, in one run.
#
#   R_LIBS=.lib Rscript bench/speed.R
#   QUORVEX_BENCH_DIR=/big/tmp R_LIBS=.lib Rscript bench/speed.R
#   QUORVEX_BENCH_PARTS=small,kernel R_LIBS=.lib Rscript bench/speed.R
#
# QUORVEX_BENCH_PARTS picks parts (default all): big (p = 10^6), small (p =
# 10^5), wide (N = 200,000), kernel (the kernel against the peak and the
# memory bandwidth), counts (hard calls counted instead of multiplied).
#
# From simulated PLINK filesets of N = 5,000 individuals (LD blocks along 22
# chromosomes, 1% missing, 0.5% monomorphic), written once into
# QUORVEX_BENCH_DIR (default: the temporary folder) and reused:
# - p = 10^6 markers: critical_value() at order 1 and order 2 (the default)
#   on every core and on 2 threads, order 1 on 1 thread; the package's own
#   perm_threshold() with 1,000 permutations of a simulated quantitative
#   phenotype on every core; PLINK 1.9 --assoc mperm=1000 with the same
#   phenotype on every core, when plink1.9 is installed;
# - p = 10^5 markers: order 2 on every core against the same two baselines,
#   order 1 on every core and on 1 thread;
# - 5,000 markers of N = 200,000: order 1, for its peak resident memory.
# Each figure comes from a child R process (its peak resident memory is
# reported) and carries the load average when it started: the machine may be
# shared. Then the window kernel alone, on one thread over rows held in
# memory, against the per-core fused multiply-add peak of the registers it
# uses, measured by a loop of independent FMA chains, and on every core
# beside the memory bandwidth of plain stores and loads on one and on every
# core (decoding a block writes 8 N bytes per marker, and the pairs read them
# back: what the reading of p = 10^6 needs at the least); and, for hard calls,
# the counting kernel against the multiplying one and against its own peak.
suppressPackageStartupMessages(library(quorvex))

cores <- parallel::detectCores()
rscript <- file.path(R.home("bin"), "Rscript")
lib_env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
load_avg <- function() scan("/proc/loadavg", quiet = TRUE, what = "")[1]
dir <- Sys.getenv("QUORVEX_BENCH_DIR", tempdir())
N <- 5000

fileset <- function(p) {
  prefix <- file.path(dir, sprintf("quorvex-speed-%gx%d", p, N))
  if (!file.exists(paste0(prefix, ".bed")) ||
      file.size(paste0(prefix, ".bed")) != 3 + p * ceiling(N / 4)) {
    simulate_plink(prefix, markers = p, individuals = N, chromosomes = 22, missing = 0.01,
                   monomorphic = 0.005, seed = 1, threads = cores, progress = FALSE)
  }
  prefix
}

# The phenotype, for both permutation baselines: one value per individual,
# written beside the run's own files (the filesets' folder may be shared and
# read only).
phenotype <- function(prefix) {
  path <- file.path(tempdir(), paste0(basename(prefix), ".pheno"))
  fam <- utils::read.table(paste0(prefix, ".fam"), colClasses = "character")
  set.seed(7)
  y <- round(stats::rnorm(nrow(fam)), 6)
  utils::write.table(data.frame(fam[, 1:2], y), path, quote = FALSE, row.names = FALSE,
                     col.names = FALSE)
  path
}

# Runs code in a child R process; its lines "KEY value" are read back.
child <- function(code) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(quorvex))", code,
               "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
               "cat('\\nHWM', as.numeric(gsub('[^0-9]', '', hwm)) / 1024^2, '\\n')"), script)
  load <- load_avg()
  out <- system2(rscript, shQuote(script), stdout = TRUE, stderr = TRUE, env = lib_env)
  last <- function(key) {
    hit <- grep(paste0("^", key, " "), out, value = TRUE)
    if (length(hit) == 0) {
      cat(out, sep = "\n")
      stop("the child printed no ", key)
    }
    as.numeric(sub(paste0("^", key, " "), "", hit[length(hit)]))
  }
  list(seconds = last("SECONDS"), crit = last("CRIT"), hwm = last("HWM"), load = load)
}

critical <- function(prefix, order, threads) {
  child(c(sprintf("fs <- plink_fileset('%s')", prefix),
          "t0 <- proc.time()[['elapsed']]",
          sprintf("th <- suppressMessages(critical_value(fs, order = %dL, threads = %dL, progress = FALSE))",
                  order, threads),
          "cat('\\nSECONDS', proc.time()[['elapsed']] - t0, '\\n')",
          "cat('CRIT', format(th$crit, digits = 17), '\\n')"))
}

permutations <- function(prefix, pheno) {
  child(c(sprintf("fs <- plink_fileset('%s')", prefix),
          sprintf("y <- utils::read.table('%s')[[3]]", pheno),
          "set.seed(8)",
          "t0 <- proc.time()[['elapsed']]",
          sprintf("th <- suppressMessages(perm_threshold(fs, y, nperm = 1000, threads = %dL, progress = FALSE))",
                  cores),
          "cat('\\nSECONDS', proc.time()[['elapsed']] - t0, '\\n')",
          "cat('CRIT', format(th$crit, digits = 17), '\\n')"))
}

plink <- Sys.which("plink1.9")
plink_mperm <- function(prefix, pheno) {
  if (!nzchar(plink)) return(NULL)
  out <- tempfile("plink")
  load <- load_avg()
  t <- system.time(system2(plink, c("--bfile", prefix, "--pheno", pheno, "--assoc",
                                    "mperm=1000", "--allow-no-sex", "--threads", cores,
                                    "--seed", "9", "--out", out), stdout = FALSE,
                           stderr = FALSE))[["elapsed"]]
  list(seconds = t, crit = NA, hwm = NA, load = load)
}

rows <- list()
add <- function(case, r, target = "", baseline = NULL) {
  ratio <- if (is.null(baseline) || is.null(r)) NA else baseline$seconds / r$seconds
  rows[[length(rows) + 1]] <<- data.frame(
    case = case, seconds = if (is.null(r)) NA else round(r$seconds, 2),
    peak_gb = if (is.null(r)) NA else round(r$hwm, 2),
    crit = if (is.null(r)) NA else round(r$crit, 6),
    load = if (is.null(r)) NA else r$load, target = target,
    perm_over_this = round(ratio, 1))
}
cat("load average at start:", load_avg(), "on", cores, "cores\n")
parts <- strsplit(Sys.getenv("QUORVEX_BENCH_PARTS", "big,small,wide,kernel,counts"), ",")[[1]]
plink_big <- plink_small <- o2 <- s2 <- NULL

if ("big" %in% parts) {
big <- fileset(1e6)
big_pheno <- phenotype(big)
perm_big <- permutations(big, big_pheno)
plink_big <- plink_mperm(big, big_pheno)
o1 <- critical(big, 1L, cores)
o2 <- critical(big, 2L, cores)
o1_two <- critical(big, 1L, 2L)
o2_two <- critical(big, 2L, 2L)
o1_one <- critical(big, 1L, 1L)
add(sprintf("p 1e6: perm_threshold, 1,000 permutations, %d threads", cores), perm_big)
add(sprintf("p 1e6: plink1.9 --assoc mperm=1000, %d threads", cores), plink_big)
add(sprintf("p 1e6: order 1, %d threads", cores), o1, "<= 4 s", perm_big)
add(sprintf("p 1e6: order 2, %d threads", cores), o2, "<= 6 s, >= 10x perm", perm_big)
add("p 1e6: order 1, 2 threads", o1_two, "", perm_big)
add("p 1e6: order 2, 2 threads", o2_two, "<= 40 s", perm_big)
add("p 1e6: order 1, 1 thread", o1_one, "", perm_big)
}

if ("small" %in% parts) {
small <- fileset(1e5)
small_pheno <- phenotype(small)
perm_small <- permutations(small, small_pheno)
plink_small <- plink_mperm(small, small_pheno)
s2 <- critical(small, 2L, cores)
s1 <- critical(small, 1L, cores)
s1_one <- critical(small, 1L, 1L)
add(sprintf("p 1e5: perm_threshold, 1,000 permutations, %d threads", cores), perm_small)
add(sprintf("p 1e5: plink1.9 --assoc mperm=1000, %d threads", cores), plink_small)
add(sprintf("p 1e5: order 2, %d threads", cores), s2, ">= 10x perm", perm_small)
add(sprintf("p 1e5: order 1, %d threads", cores), s1, "", perm_small)
add("p 1e5: order 1, 1 thread", s1_one, "", perm_small)
}

# Memory at biobank sizes: the rows read per step are sized in bytes.
if ("wide" %in% parts) {
wide <- file.path(dir, "quorvex-speed-5000x2e5")
if (!file.exists(paste0(wide, ".bed"))) {
  simulate_plink(wide, markers = 5000, individuals = 200000, chromosomes = 1, missing = 0.01,
                 monomorphic = 0.005, seed = 1, threads = cores, progress = FALSE)
}
add(sprintf("5,000 markers x 200,000: order 1, %d threads", cores), critical(wide, 1L, cores),
    "<= 1 GB peak")
}

options(width = 160)
if (length(rows) > 0) {
  cat("\n")
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
  cat(sprintf("\norder 2 against PLINK 1.9 mperm=1000: %.1fx at p 1e6, %.1fx at p 1e5\n",
              if (is.null(plink_big) || is.null(o2)) NA else plink_big$seconds / o2$seconds,
              if (is.null(plink_small) || is.null(s2)) NA else plink_small$seconds / s2$seconds))
}
scaling <- function(label, many, one) {
  cat(sprintf("%s: order 1, %d threads against 1 thread: %.1fx (target >= 10x); same bits: %s\n",
              label, cores, one$seconds / many$seconds, identical(many$crit, one$crit)))
}
if ("big" %in% parts) scaling("p 1e6", o1, o1_one)
if ("small" %in% parts) scaling("p 1e5", s1, s1_one)

# ---- the kernel against the per-core peak ------------------------------------
if ("kernel" %in% parts) {
set.seed(3)
x <- matrix(stats::rnorm(N * 4000), N)  # each column one row of the kernel
kernel <- function(isa, threads = 1L) {
  peak <- .Call("quorvex_kernel_peak", 500L, isa, PACKAGE = "quorvex")
  best <- Inf
  for (i in 1:5) {
    r <- .Call("quorvex_kernel_probe", x, 100L, threads, isa, PACKAGE = "quorvex")
    best <- min(best, r$pairs)
  }
  data.frame(build = c("portable", "avx2", "avx512")[r$isa + 1], threads = threads,
             peak_gfma = round(peak$fma / peak$seconds / 1e9, 2),
             pairs_gfma_per_thread = round(r$pair_fma / best / threads / 1e9, 2),
             fraction = round(r$pair_fma / best / threads / (peak$fma / peak$seconds), 3),
             load = load_avg())
}
cat("\nwindow kernel, window 100, N = 5,000 (target fraction >= 0.75 on one thread):\n")
print(rbind(kernel(0L), kernel(2L), kernel(0L, cores)), row.names = FALSE)
bandwidth <- function(threads) {
  best <- list(write_seconds = Inf, read_seconds = Inf)
  for (i in 1:3) {
    r <- .Call("quorvex_bandwidth_probe", 2048L, threads, PACKAGE = "quorvex")
    best$write_seconds <- min(best$write_seconds, r$write_seconds)
    best$read_seconds <- min(best$read_seconds, r$read_seconds)
  }
  data.frame(threads = threads, write_gb_s = round(r$bytes / best$write_seconds / 1e9, 1),
             read_gb_s = round(r$bytes / best$read_seconds / 1e9, 1), load = load_avg())
}
bw <- rbind(bandwidth(1L), bandwidth(cores))
cat("\nmemory bandwidth, 2 GB buffer, plain stores and loads:\n")
print(bw, row.names = FALSE)
cat(sprintf(paste0("decoded rows of p = 10^6, N = %d written and read once: %.0f GB, ",
                   "at least %.2f s on %d threads\n"), N, 2 * 8 * N * 1e6 / 1e9,
            8 * N * 1e6 * (1 / (bw$write_gb_s[2] * 1e9) + 1 / (bw$read_gb_s[2] * 1e9)), cores))
}
if ("counts" %in% parts) {
# Hard calls counted instead of multiplied: the window's pairs of 3,000
# random markers (30,000 on every core; window 100) through the real kernel, counted from bit
# planes and, in the same run, multiplied by the FMA kernel, on one thread
# and on every core; the fraction is the counting rate (64-bit words of two
# planes intersected, counted and added) against the peak of those steps in
# independent chains on one core, measured here too (bench/counts.R sets the
# tile against another build in the same run); max_difference is the
# largest difference between the two correlations.
# Each repetition times the peak loop right before the window's pairs, so
# that both see the same load; the best of each is kept.
counting <- function(n, miss, isa, threads) {
  best <- list(fma_seconds = Inf, count_seconds = Inf, peak = 0)
  for (i in 1:3) {
    pk <- .Call("quorvex_count_peak", 100L, isa, PACKAGE = "quorvex")
    best$peak <- max(best$peak, pk$intersections / pk$seconds)
    r <- .Call("quorvex_count_probe", if (threads > 1) 30000L else 3000L, n, miss, 1L, 100L,
               threads, isa, PACKAGE = "quorvex")
    best$fma_seconds <- min(best$fma_seconds, r$fma_seconds)
    best$count_seconds <- min(best$count_seconds, r$count_seconds)
  }
  data.frame(build = c("portable", "avx2", "avx512")[r$isa + 1], N = n, missing = miss,
             threads = threads, fma_s = round(best$fma_seconds, 4),
             counts_s = round(best$count_seconds, 4),
             speedup = round(best$fma_seconds / best$count_seconds, 1),
             peak_gwords = round(best$peak / 1e9, 1),
             fraction = round(r$intersections / best$count_seconds / threads / best$peak, 3),
             max_difference = signif(r$max_difference, 2), load = load_avg())
}
cat("\nhard calls: counted against multiplied, window 100 (target fraction >= 0.75 on one thread):\n")
counts <- rbind(
  do.call(rbind, lapply(c(1000L, 5000L, 20000L), function(n) {
    do.call(rbind, lapply(c(0, 0.01), function(miss) counting(n, miss, 0L, 1L)))
  })),
  counting(5000L, 0.01, 2L, 1L),
  counting(5000L, 0.01, 0L, cores))
print(counts, row.names = FALSE)
}
cat("load average at end:", load_avg(), "\n")

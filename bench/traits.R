# One threshold over many markers and many correlated traits, built on the
# product of the markers' table and the traits' correlation.
#
#   R_LIBS=.lib Rscript bench/traits.R
#   QUORVEX_BENCH_P=2e4 QUORVEX_BENCH_NSIM=1000 R_LIBS=.lib Rscript bench/traits.R   # quicker
#
# 1. Small cases, against the explicit pK x pK statistics (rows x_j (x) t_k
#    whose uncentred correlations are exactly r_jj' rho_kk'): the exact
#    probability by mvtnorm for pK <= 20, and fwer_bound() of the explicit
#    rows for pK up to 2,000.
# 2. p markers (default 10^5, a simulated fileset with N = 2,000) x K = 20
#    traits whose correlations come from a general and three group factors
#    (0.2 to 0.8, as metabolite or protein panels show): the threshold, its cost against
#    the one-trait threshold in the same run, and a Monte Carlo check from
#    the product itself (the simulations of fwer_mc(traits =), 10,000 by
#    default): the family-wise error at the threshold with its standard
#    error, and the Monte Carlo threshold (the 1 - alpha quantile of the same
#    maxima) to see how much of the way from Bonferroni over pK tests to it
#    the bound's threshold goes. The quantile is itself uncertain by about
#    se / (density of the maximum), 0.01 to 0.02 here, which the share
#    inherits against a gap of about 0.05.
suppressPackageStartupMessages(library(quorvex))
cores <- parallel::detectCores()
load_avg <- function() paste(scan("/proc/loadavg", quiet = TRUE, what = "")[1:3], collapse = " ")
cat("load average at start:", load_avg(), "on", cores, "cores\n")
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

# A general factor shared by every trait and one of three group factors
# (lipids, amino acids, ... in a metabolite panel): correlations about 0.2
# to 0.35 between groups and up to about 0.8 within one.
factor_rho <- function(K, seed) {
  set.seed(seed)
  a <- stats::runif(K, 0.45, 0.6)
  b <- stats::runif(K, 0.4, 0.7)
  group <- rep_len(1:3, K)
  r <- a %o% a + (b %o% b) * outer(group, group, "==")
  diag(r) <- 1
  r
}

explicit_rows <- function(xc, rho) {
  t <- t(chol(rho))
  do.call(rbind, lapply(seq_len(nrow(xc)), function(j) {
    t(vapply(seq_len(nrow(rho)), function(k) as.vector(outer(xc[j, ], t[k, ])),
             numeric(ncol(xc) * nrow(rho))))
  }))
}

# ---- 1. small cases --------------------------------------------------------
small <- list()
for (case in list(c(p = 5, K = 4), c(p = 10, K = 2), c(p = 100, K = 20), c(p = 400, K = 5))) {
  p <- case[["p"]]
  K <- case[["K"]]
  set.seed(p + K)
  x <- apply(matrix(stats::rnorm(200 * p), 200), 1, cumsum)
  x <- x + matrix(stats::rnorm(length(x), sd = 2), nrow(x))
  xc <- x - rowMeans(x)
  rho <- factor_rho(K, p)
  crit <- c(2.5, 3, 3.5)
  product <- fwer_bound(x, crit, center = TRUE, traits = rho)
  explicit <- fwer_bound(explicit_rows(xc, rho), crit)
  exact <- if (p * K <= 20) {
    corr <- kronecker(stats::cor(t(xc)), rho)
    vapply(crit, function(c) {
      1 - mvtnorm::pmvnorm(rep(-c, p * K), rep(c, p * K), corr = corr,
                           algorithm = mvtnorm::GenzBretz(maxpts = 2e6, abseps = 1e-7))
    }, numeric(1))
  } else rep(NA_real_, length(crit))
  small[[length(small) + 1]] <- data.frame(p = p, K = K, crit = crit, product = product,
                                           explicit = explicit,
                                           ratio = product / explicit, exact = exact)
}
cat("\n1. Small cases: the product bound, the bound of the explicit statistics, the exact probability\n")
print(do.call(rbind, small), row.names = FALSE, digits = 4)

# ---- 2. a genome-sized panel -----------------------------------------------
p <- as.numeric(Sys.getenv("QUORVEX_BENCH_P", "1e5"))
N <- 2000
K <- 20
nsim <- as.numeric(Sys.getenv("QUORVEX_BENCH_NSIM", "10000"))
alpha <- 0.05
dir <- Sys.getenv("QUORVEX_BENCH_DIR", tempdir())
prefix <- file.path(dir, sprintf("quorvex-traits-%gx%d", p, N))
if (!file.exists(paste0(prefix, ".bed"))) {
  simulate_plink(prefix, markers = p, individuals = N, chromosomes = 10, seed = 4,
                 threads = cores)
}
fs <- plink_fileset(prefix)
rho <- factor_rho(K, 20)
off <- rho[upper.tri(rho)]
one <- elapsed(suppressMessages(critical_value(fs, alpha = alpha, threads = cores,
                                               progress = FALSE)))
many <- elapsed(suppressMessages(critical_value(fs, alpha = alpha, traits = rho,
                                                threads = cores, progress = FALSE)))
th <- many$value
# one run of the simulations on the product gives both the error at the
# threshold and the Monte Carlo threshold, from the same maxima
set.seed(21)
sim <- elapsed(suppressMessages(quorvex:::simulate_native(
  fs, NULL, th$crit, nsim, TRUE, 0L, cores, FALSE, keep = TRUE,
  mix = quorvex:::trait_mix(rho))))
maxima <- sim$value$maxima
fwer <- mean(maxima >= th$crit)
mc <- list(value = list(fwer = fwer, se = sqrt(fwer * (1 - fwer) / nsim)), seconds = sim$seconds)
truth <- stats::quantile(maxima, 1 - alpha, type = 1, names = FALSE)
cat(sprintf("\n2. %g markers x %d traits (trait correlations %.2f to %.2f), N = %d, alpha = %g\n",
            p, K, min(off), max(off), N, alpha))
print(data.frame(
  quantity = c("threshold, product bound (order 2)", "Bonferroni over pK tests",
               "Monte Carlo threshold (1 - alpha quantile)", "one-trait threshold",
               "Monte Carlo FWER at the threshold", "its standard error",
               "share of the way from Bonferroni to the Monte Carlo threshold"),
  value = c(th$crit, th$bonferroni, truth, one$value$crit, mc$value$fwer, mc$value$se,
            (th$bonferroni - th$crit) / (th$bonferroni - truth))
), row.names = FALSE, digits = 4)
cat(sprintf("\nFWER <= alpha + 2 se: %s; share >= 0.4: %s\n",
            mc$value$fwer <= alpha + 2 * mc$value$se,
            (th$bonferroni - th$crit) / (th$bonferroni - truth) >= 0.4))
print(data.frame(
  case = c("critical_value(.bed), one trait", sprintf("critical_value(.bed, traits = ), %d traits", K),
           sprintf("simulations on the product (fwer_mc(traits = )), %g", nsim)),
  seconds = c(one$seconds, many$seconds, mc$seconds),
  ratio = c(1, many$seconds / one$seconds, NA)
), row.names = FALSE, digits = 3)
cat("cost of K traits against one:", format(many$seconds / one$seconds, digits = 3),
    "(target at most", K, ")\n")
cat("load average at the end:", load_avg(), "\n")

# Band-exit sums at the summation-dominated shape (900 thresholds x 899
# links): the fast path against the straightforward probfun loop kept as an
# unexported entry, on one core, then its scaling over threads. Every run is
# checked to give the same bits as the straightforward loop.
# Run by hand after `make install`:  Rscript bench/band_sums.R
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})

best_of <- function(f, reps = 5) {
  best <- Inf
  for (i in seq_len(reps)) best <- min(best, system.time(f())[["elapsed"]])
  best
}
same_bits <- function(x, y) identical(writeBin(x, raw()), writeBin(y, raw()))
fast <- function(cor, crit, threads) .Call("quorvex_band_sums", cor, crit, threads, PACKAGE = "quorvex")
plain <- function(cor, crit) .Call("quorvex_band_sums_plain", cor, crit, PACKAGE = "quorvex")

set.seed(1)
ncrit <- 900
crit <- seq(1, 5, length.out = ncrit)
shapes <- list(
  "links uniform on (0, 1)" = runif(ncrit - 1),
  "links of a dense chain (0.9 to 0.999)" = sort(runif(ncrit - 1, 0.9, 0.999), decreasing = TRUE),
  "links below 0.3 (6-point rule)" = runif(ncrit - 1, 0, 0.3)
)

cat(sprintf("band-exit sums, %d thresholds x %d links, one core\n", ncrit, ncrit - 1))
rows <- list()
for (name in names(shapes)) {
  cor <- shapes[[name]]
  ref <- plain(cor, crit)
  t_plain <- best_of(function() plain(cor, crit))
  t_fast <- best_of(function() fast(cor, crit, 1L))
  rows[[name]] <- data.frame(
    links = name, plain_s = round(t_plain, 3), fast_s = round(t_fast, 3),
    speedup = round(t_plain / t_fast, 2), identical = same_bits(fast(cor, crit, 1L), ref))
}
print(do.call(rbind, rows), row.names = FALSE)

cores <- parallel::detectCores()
counts <- unique(c(1L, 2L, 4L, cores))
scaling <- function(ncrit) {
  crit <- seq(1, 5, length.out = ncrit)
  cor <- runif(ncrit - 1)
  ref <- plain(cor, crit)
  t1 <- best_of(function() fast(cor, crit, 1L))
  cat(sprintf("\nscaling, %d thresholds x %d links uniform on (0, 1), %d cores present\n",
              ncrit, ncrit - 1, cores))
  tab <- do.call(rbind, lapply(counts, function(th) {
    t <- if (th == 1L) t1 else best_of(function() fast(cor, crit, th))
    data.frame(threads = th, seconds = round(t, 4), speedup = round(t1 / t, 2),
               efficiency = round(t1 / t / th, 2),
               identical = same_bits(fast(cor, crit, th), ref))
  }))
  print(tab, row.names = FALSE)
}
scaling(900)
scaling(3000)

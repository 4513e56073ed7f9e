# Cost per link of the accurate exit terms against today's band sums, on the
# same links and thresholds (the summation-dominated shape of
# bench/band_sums.R: 900 thresholds x 899 links), one core, then the
# solver's shape (one threshold over many links) over threads. Every thread
# count is checked to give the same bits.
# Run by hand after `make install`:  Rscript bench/tails.R
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})

best_of <- function(f, reps = 5) {
  best <- Inf
  for (i in seq_len(reps)) best <- min(best, system.time(f())[["elapsed"]])
  best
}
same_bits <- function(x, y) identical(writeBin(x, raw()), writeBin(y, raw()))
band <- function(cor, crit, threads = 1L) {
  .Call("quorvex_band_sums", cor, crit, threads, PACKAGE = "quorvex")
}
exits <- function(cor, crit, one_sided = 0L, threads = 1L) {
  r <- matrix(cor, ncol = 1)
  .Call("quorvex_exit_sums", 1L, rep(1, length(cor)), r, crit, one_sided, threads, NULL,
        PACKAGE = "quorvex")$bound
}

set.seed(1)
ncrit <- 900
crit <- seq(1, 5, length.out = ncrit)
shapes <- list(
  "links uniform on (0, 1)" = runif(ncrit - 1),
  "links of a dense chain (0.9 to 0.999)" = sort(runif(ncrit - 1, 0.9, 0.999), decreasing = TRUE),
  "links below 0.3" = runif(ncrit - 1, 0, 0.3),
  "signed links uniform on (-1, 1)" = runif(ncrit - 1, -1, 1)
)
cat(sprintf("%d thresholds x %d links, one core; ns per threshold and link\n", ncrit, ncrit - 1))
per <- function(t) round(1e9 * t / (ncrit * (ncrit - 1)), 1)
rows <- list()
for (name in names(shapes)) {
  cor <- shapes[[name]]
  t_band <- best_of(function() band(abs(cor), crit))
  t_two <- best_of(function() exits(cor, crit, 0L))
  t_one <- best_of(function() exits(cor, crit, 1L))
  rows[[name]] <- data.frame(links = name, band_ns = per(t_band), two_sided_ns = per(t_two),
                             one_sided_ns = per(t_one),
                             two_sided_ratio = round(t_two / t_band, 2),
                             one_sided_ratio = round(t_one / t_band, 2))
}
print(do.call(rbind, rows), row.names = FALSE)

cores <- parallel::detectCores()
links <- runif(2e6)
cat(sprintf("\none threshold (4.5) over %g links uniform on (0, 1), %d cores present\n",
            length(links), cores))
ref <- exits(links, 4.5)
t_band1 <- best_of(function() band(links, 4.5), 3)
t1 <- best_of(function() exits(links, 4.5), 3)
tab <- do.call(rbind, lapply(unique(c(1L, 2L, 4L, 8L)), function(th) {
  t <- if (th == 1L) t1 else best_of(function() exits(links, 4.5, 0L, th), 3)
  data.frame(threads = th, seconds = round(t, 4), speedup = round(t1 / t, 2),
             identical = same_bits(exits(links, 4.5, 0L, th), ref))
}))
print(tab, row.names = FALSE)
cat(sprintf("band sums on one core at this shape: %.4f s (ratio %.2f)\n", t_band1, t1 / t_band1))

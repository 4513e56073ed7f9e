# Manhattan and QQ plots of a million results to PNG: manhattan() and qq()
# (weak results thinned to the pixel grid, the QQ band at a few hundred
# ranks) against the plain plot a user would draw instead, every point with
# base graphics in one plot() call (and, for the QQ, the band at every rank),
# both measured in this run on the same results. Targets: Manhattan at most
# 5 s, QQ at most 2 s. Each plot is drawn `reps` times and the median taken.
#
#   Rscript bench/plots.R [results] [reps]
suppressPackageStartupMessages(library(quorvex))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1e6
reps <- if (length(args) >= 2) args[2] else 3

# 22 chromosomes of null results with a few signals, as read_assoc() reads
# them from a table
set.seed(1)
chr <- sort(rep_len(1:22, n))
pos <- stats::ave(seq_len(n), chr, FUN = seq_along) * 2500
p <- stats::runif(n)
p[c(1e5, 4e5, 7.5e5) * n / 1e6] <- c(1e-30, 1e-12, 3e-9)
path <- tempfile(fileext = ".tsv")
data.table::fwrite(data.frame(SNP = paste0("rs", seq_len(n)), CHR = chr, BP = pos, P = p), path,
                   sep = "\t")
read_time <- system.time(
  assoc <- read_assoc(path, id = "SNP", chromosome = "CHR", position = "BP", p = "P",
                      quiet = TRUE)
)[["elapsed"]]
out <- tempfile(fileext = ".png")

naive_manhattan <- function() {
  grDevices::png(out, width = 10, height = 5, units = "in", res = 120)
  x <- pos + (chr - 1) * max(pos)
  plot(x, assoc$neg_log10_p, pch = 20, cex = 0.45, col = c("#1f4e79", "#7fa7cf")[chr %% 2 + 1],
       xlab = "position", ylab = "-log10 p")
  graphics::abline(h = -log10(5e-8))
  grDevices::dev.off()
}
naive_qq <- function() {
  grDevices::png(out, width = 6, height = 6, units = "in", res = 120)
  y <- sort(assoc$neg_log10_p, decreasing = TRUE)
  x <- -log10(stats::ppoints(n))
  i <- seq_len(n)
  plot(x, y, pch = 20, cex = 0.55)
  graphics::lines(x, -log10(stats::qbeta(0.025, i, n - i + 1)))
  graphics::lines(x, -log10(stats::qbeta(0.975, i, n - i + 1)))
  grDevices::dev.off()
}
timed <- function(f) {
  median(vapply(seq_len(reps), function(k) system.time(f())[["elapsed"]], 0))
}
cases <- list(
  list("Manhattan", function() manhattan(assoc, file = out), naive_manhattan, 5),
  list("QQ", function() qq(assoc, file = out), naive_qq, 2)
)
cat(sprintf("%s results (read by read_assoc() in %.2f s); median of %d runs; load %s\n",
            format(n, big.mark = ","), read_time, reps,
            paste(round(utils::tail(as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]), 3), 2),
                  collapse = " ")))
cat(sprintf("%-10s %10s %12s %8s %8s\n", "plot", "quorvex s", "every point s", "ratio", "target"))
for (case in cases) {
  ours <- timed(case[[2]])
  naive <- timed(case[[3]])
  cat(sprintf("%-10s %10.2f %12.2f %7.1fx %6.0f s %s\n", case[[1]], ours, naive, naive / ours,
              case[[4]], if (ours <= case[[4]]) "met" else "MISSED"))
}

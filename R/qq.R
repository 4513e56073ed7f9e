# The QQ plot of a study's p-values against the uniform, with the genomic
# inflation.
#
# Sorted p-values of a million results are a curve, not a cloud: the weak
# ones (p above 0.01) are thinned to the pixel grid, as in manhattan(), and
# the confidence band (the order statistics of uniforms are beta variables)
# is evaluated at a few hundred ranks spaced on the log scale, since the
# beta quantiles of every rank would cost more than the plot.

#' QQ plot of association p-values, with the genomic inflation
#'
#' Draws the observed \eqn{-\log_{10} p}{-log10 p} of the results, sorted,
#' against the values expected for as many uniform p-values, with the
#' diagonal and a pointwise 95\% band (the i-th smallest of n uniform
#' p-values has a Beta(i, n - i + 1) distribution). The genomic inflation
#' \eqn{\lambda}{lambda} (the median of the results' 1-df chi-square, from
#' their p, over its expected median 0.455) is written on the plot.
#'
#' @inheritParams manhattan
#' @param level Coverage of the band.
#' @return Invisibly, a list with `file`, `lambda` and `drawn` (points
#'   drawn).
#' @examples
#' set.seed(3)
#' path <- tempfile()
#' write.table(data.frame(SNP = paste0("rs", 1:5000), P = runif(5000)), path,
#'             row.names = FALSE, quote = FALSE)
#' qq(read_assoc(path, id = "SNP", p = "P", quiet = TRUE))
#' @export
qq <- function(assoc, file = NULL, thin = 0.01, level = 0.95, width = 6, height = 6,
               res = 120, main = NULL) {
  assoc <- check_markers(assoc)
  thin <- check_rate(thin, "thin")
  level <- check_rate(level, "level")
  device <- check_plot_file(file)
  y <- assoc$neg_log10_p[!is.na(assoc$neg_log10_p)]
  n <- length(y)
  if (n < 2) argument_error("assoc has fewer than 2 results with a p-value; a QQ plot needs more.")
  y <- sort(y, decreasing = TRUE)
  x <- -log10(stats::ppoints(n))
  lambda <- genomic_inflation(y)
  # the band at ranks spaced evenly in -log10 of the expected p
  ranks <- unique(round(exp(seq(0, log(n), length.out = 300))))
  lo <- -log10(stats::qbeta((1 + level) / 2, ranks, n - ranks + 1))
  hi <- -log10(stats::qbeta((1 - level) / 2, ranks, n - ranks + 1))
  if (!is.null(file)) {
    open_device(file, device, width, height, res)
    on.exit(grDevices::dev.off())
  }
  old <- par(mar = c(4.2, 4.4, if (is.null(main)) 1.5 else 3, 1), mgp = c(2.6, 0.7, 0))
  on.exit(par(old), add = TRUE, after = FALSE)
  top <- max(y, hi) * 1.05
  plot.new()
  plot.window(xlim = c(0, max(x) * 1.03), ylim = c(0, top), xaxs = "i", yaxs = "i")
  graphics::polygon(c(x[ranks], rev(x[ranks])), c(lo, rev(hi)), col = "grey88", border = NA)
  graphics::abline(0, 1, col = "grey40", lty = 2)
  keep <- thinned(x, y, rep("a", n), thin > 0 & y < -log10(thin))
  graphics::points(x[keep], y[keep], pch = 20, cex = 0.55, col = "#1f4e79")
  axis(1)
  axis(2, las = 1)
  box(bty = "l")
  title(xlab = expression(expected ~ -log[10](italic(p))),
        ylab = expression(observed ~ -log[10](italic(p))))
  if (!is.null(main)) title(main = main, cex.main = 1)
  graphics::legend("topleft", bty = "n", inset = 0.02, cex = 0.85,
                   # plotmath's lambda, which every device can draw
                   legend = c(as.expression(bquote(lambda == .(sprintf("%.3f", lambda)) ~
                                                     .(sprintf("(%s results)",
                                                               format(n, big.mark = ","))))),
                              sprintf("%g%% band under the null", 100 * level)),
                   pch = c(NA, 15), col = c(NA, "grey88"), pt.cex = 1.8)
  invisible(list(file = file, lambda = lambda, drawn = sum(keep)))
}

# median chi-square (1 df) of the p-values over its null median, from
# -log10 p so that no p underflows
genomic_inflation <- function(neg_log10_p) {
  m <- stats::median(neg_log10_p)
  stats::qchisq(-m * log(10), 1, lower.tail = FALSE, log.p = TRUE) / stats::qchisq(0.5, 1)
}

# The Manhattan plot of a study's results, with the threshold drawn.
#
# A genome-wide scan has a million points, and almost all of them are noise
# near the floor: drawn one by one they cost seconds and give a device
# nothing it can show, since at most one point fits each pixel. So results
# with p above 0.01 are thinned to the pixel grid of the plot (one point per
# pixel and colour), which leaves the picture as it was, and the rest (the
# part a reader looks at) are all drawn. Base graphics only, to PNG, PDF or
# SVG by the file's extension.

#' Manhattan plot of association results, with the family-wise threshold
#'
#' Draws \eqn{-\log_{10} p}{-log10 p} of every result against its position,
#' chromosome after chromosome in alternating colours, with three labelled
#' lines: the threshold of `th` (the per-test p it asks for), Bonferroni's
#' for the results tested, and the conventional 5e-8. Results beyond the
#' threshold (the [hits()]) are drawn in red; the ids of the strongest can
#' be written beside them, one a locus. The legend sits above the plotting region, clear
#' of the points, and chromosome labels that would overlap their neighbours
#' are left out.
#'
#' Results with p above `thin` are thinned to the pixel grid of the plot
#' (one point per pixel and colour), which a device cannot tell apart from
#' drawing them all; a million results draw in about a second to PNG.
#'
#' @param assoc Results from [read_assoc()].
#' @param th `NULL`, or a threshold from [critical_value()] with
#'   `markers = assoc`: its threshold line and its hits are drawn.
#' @param file `NULL` to draw on the current device, or a `.png`, `.pdf` or
#'   `.svg` file to write.
#' @param labels How many hits to label with their ids: the strongest, each
#'   the lead of its locus (no stronger hit within 2% of the plot's width).
#' @param thin Results with p above this are thinned to the pixel grid; 0
#'   draws every point.
#' @param width,height,res Size of the file's plot in inches, and the
#'   resolution of a PNG in pixels per inch.
#' @param main Title.
#' @param col Two colours alternating by chromosome.
#' @return Invisibly, a list with `file`, `drawn` (the points drawn),
#'   `lines` (a data frame of the lines: `label` and `neg_log10_p`) and
#'   `hits` (the hits drawn: `id`, and `x` and `y` in the plot's
#'   coordinates).
#' @seealso [qq()].
#' @examples
#' set.seed(2)
#' path <- tempfile()
#' n <- 3000
#' write.table(data.frame(CHR = rep(1:3, each = n / 3), BP = rep(seq_len(n / 3), 3) * 1000,
#'                        P = c(runif(n - 3), 1e-12, 1e-9, 3e-8)),
#'             path, row.names = FALSE, quote = FALSE)
#' assoc <- read_assoc(path, chromosome = "CHR", position = "BP", p = "P", quiet = TRUE)
#' manhattan(assoc)
#' @importFrom graphics axis box mtext par plot.new plot.window strwidth text title
#' @export
manhattan <- function(assoc, th = NULL, file = NULL, labels = 0L, thin = 0.01,
                      width = 10, height = 5, res = 120, main = NULL,
                      col = c("#1f4e79", "#7fa7cf")) {
  assoc <- check_markers(assoc)
  if (!is.null(th) && !inherits(th, "quorvex_threshold")) {
    argument_error("th must be NULL or a threshold from critical_value(); it is ",
                   describe_value(th), ".")
  }
  match <- if (!is.null(th)) threshold_match(th, assoc)
  labels <- check_count_or_zero(labels, "labels")
  thin <- check_rate(thin, "thin")
  device <- check_plot_file(file)
  tested <- which(!is.na(assoc$neg_log10_p))
  if (!length(tested)) argument_error("assoc has no result with a p-value to draw.")
  if (all(is.na(assoc$position[tested]))) {
    argument_error("assoc has no positions: a Manhattan plot needs chromosome and position.")
  }
  y <- assoc$neg_log10_p[tested]
  place <- genome_axis(assoc$chromosome[tested], assoc$position[tested])
  lines <- threshold_lines(th, length(tested))
  hit <- rep(FALSE, length(tested))
  if (!is.null(th)) {
    stat <- tested_statistic(assoc, match, th$alternative)[tested]
    hit <- !is.na(stat) & stat >= th$crit
  }
  if (!is.null(file)) {
    open_device(file, device, width, height, res)
    on.exit(grDevices::dev.off())
  }
  old <- par(mar = c(4.2, 4.2, if (is.null(main)) 2.6 else 4.6, 1), mgp = c(2.6, 0.7, 0))
  on.exit(par(old), add = TRUE, after = FALSE)
  ymax <- max(c(y, lines$neg_log10_p), na.rm = TRUE) * 1.06
  plot.new()
  xpad <- diff(range(place$x)) * 0.01
  plot.window(xlim = range(place$x) + c(-xpad, xpad), ylim = c(0, ymax), yaxs = "i")
  colour <- col[(place$index - 1L) %% 2L + 1L]
  keep <- thinned(place$x, y, colour, thin > 0 & y < -log10(thin))
  keep <- keep & !hit
  graphics::points(place$x[keep], y[keep], pch = 20, cex = 0.45, col = colour[keep])
  if (any(hit)) graphics::points(place$x[hit], y[hit], pch = 20, cex = 0.8, col = "#c0392b")
  line_col <- c("#c0392b", "grey35", "grey55")[seq_len(nrow(lines))]
  graphics::abline(h = lines$neg_log10_p, col = line_col, lty = c(1, 2, 3)[seq_len(nrow(lines))],
                   lwd = 1.4)
  chromosome_labels(place)
  axis(2, las = 1)
  box(bty = "l")
  title(xlab = "chromosome", line = 2)
  title(ylab = expression(-log[10](italic(p))))
  if (!is.null(main)) title(main = main, line = 3.2, cex.main = 1)
  if (labels > 0 && any(hit)) {
    top <- locus_leads(place$x, y, hit, labels)
    text(place$x[top], y[top], assoc$id[tested][top], pos = 4, cex = 0.7, offset = 0.3)
  }
  legend_above(sprintf("%s: %.2f", lines$label, lines$neg_log10_p), line_col,
               c(1, 2, 3)[seq_len(nrow(lines))], hits = sum(hit))
  invisible(list(file = file, drawn = sum(keep) + sum(hit), lines = lines,
                 hits = data.frame(id = assoc$id[tested][hit], x = place$x[hit], y = y[hit],
                                   stringsAsFactors = FALSE)))
}

# The strongest hits, one a locus: a hit within 2% of the plot's width of a
# stronger one shares its label's place and is passed over.
locus_leads <- function(x, y, hit, k) {
  near <- diff(range(x)) * 0.02
  kept <- integer(0)
  for (i in which(hit)[order(-y[hit])]) {
    if (length(kept) == k) break
    if (all(abs(x[kept] - x[i]) > near)) kept <- c(kept, i)
  }
  kept
}

# Cumulative positions: chromosomes in PLINK's numeric order (others after,
# as they come), each after the last with a small gap.
genome_axis <- function(chromosome, position) {
  code <- chromosome_code(chromosome)
  labels <- unique(code)
  num <- suppressWarnings(as.numeric(labels))
  labels <- labels[order(is.na(num), num, seq_along(labels))]
  index <- match(code, labels)
  position <- as.double(position)
  position[is.na(position)] <- 0
  lo <- vapply(split(position, factor(index, levels = seq_along(labels))), min, 0)
  hi <- vapply(split(position, factor(index, levels = seq_along(labels))), max, 0)
  span <- pmax(hi - lo, 1)
  gap <- sum(span) * 0.004
  start <- c(0, cumsum(span + gap))[seq_along(labels)]
  shown <- labels
  shown[shown == "23"] <- "X"
  shown[shown == "24"] <- "Y"
  shown[shown == "25"] <- "XY"
  shown[shown == "26"] <- "MT"
  list(x = start[index] + position - lo[index], index = index, labels = shown,
       centre = start + span / 2)
}

# Points that share a pixel and a colour with an earlier one are not drawn;
# only among `thin` (the weak results), every other is kept.
thinned <- function(x, y, colour, thin) {
  keep <- rep(TRUE, length(x))
  if (!any(thin)) return(keep)
  usr <- par("usr")
  pin <- grDevices::dev.size(units = "px")
  plt <- par("plt")
  wide <- max(1, round(pin[1] * diff(plt[1:2])))
  high <- max(1, round(pin[2] * diff(plt[3:4])))
  i <- which(thin)
  px <- round((x[i] - usr[1]) / (usr[2] - usr[1]) * wide)
  py <- round((y[i] - usr[3]) / (usr[4] - usr[3]) * high)
  key <- (px * (high + 1) + py) * 2 + (colour[i] == colour[1])
  keep[i] <- !duplicated(key)
  keep
}

# Labels under the chromosomes' centres, each only where it clears the one
# before it.
chromosome_labels <- function(place) {
  cex <- if (length(place$labels) > 15) 0.75 else 0.9
  w <- strwidth(place$labels, cex = cex) * 1.3
  right <- -Inf
  for (k in seq_along(place$labels)) {
    if (place$centre[k] - w[k] / 2 < right) next
    axis(1, at = place$centre[k], labels = place$labels[k], cex.axis = cex, tick = FALSE,
         line = -0.6)
    right <- place$centre[k] + w[k] / 2
  }
}

# The lines drawn: the threshold's, Bonferroni's and 5e-8, as -log10 p.
threshold_lines <- function(th, tests) {
  if (is.null(th)) {
    return(data.frame(label = c(sprintf("Bonferroni (%s tests)", format(tests, big.mark = ",")),
                                "5e-8"),
                      neg_log10_p = c(-log10(0.05 / tests), -log10(5e-8)),
                      stringsAsFactors = FALSE))
  }
  sides <- alternative_sides(th$alternative)
  level <- -log_test_level(c(th$crit, th$bonferroni), sides) / log(10)
  data.frame(label = c(sprintf("%s (alpha %s)", bound_label(th), format(th$alpha)),
                       sprintf("Bonferroni (%s tests)", format(th$tests, big.mark = ",")),
                       "5e-8"),
             neg_log10_p = c(level, -log10(5e-8)), stringsAsFactors = FALSE)
}

# A legend in the top margin, in one row laid out by the widths of its
# entries: it never covers a point, and entries never run into each other.
legend_above <- function(text, col, lty, hits = 0L) {
  if (hits > 0) {
    text <- c(text, sprintf("%d %s", hits, if (hits == 1) "hit" else "hits"))
    col <- c(col, "#c0392b")
    lty <- c(lty, NA)
  }
  usr <- par("usr")
  cex <- 0.8
  seg <- graphics::strwidth("MMM", cex = cex)
  gap <- graphics::strwidth("MM", cex = cex)
  w <- seg + graphics::strwidth(text, cex = cex) + gap
  # shrink the text until the row fits the plot's width
  while (sum(w) > diff(usr[1:2]) && cex > 0.5) {
    cex <- cex - 0.05
    seg <- graphics::strwidth("MMM", cex = cex)
    gap <- graphics::strwidth("MM", cex = cex)
    w <- seg + graphics::strwidth(text, cex = cex) + gap
  }
  left <- mean(usr[1:2]) - sum(w) / 2 + c(0, cumsum(w)[-length(w)])
  y <- usr[4] + graphics::strheight("M", cex = cex) * 1.6
  for (k in seq_along(text)) {
    if (is.na(lty[k])) {
      graphics::points(left[k] + seg * 0.45, y, pch = 20, col = col[k], xpd = NA, cex = 1.2)
    } else {
      graphics::segments(left[k], y, left[k] + seg * 0.9, y, col = col[k], lty = lty[k],
                         lwd = 1.4, xpd = NA)
    }
    text(left[k] + seg, y, text[k], adj = c(0, 0.5), cex = cex, xpd = NA)
  }
}

plot_formats <- c(png = "png", pdf = "pdf", svg = "svg")

# The device a file's extension names; refused before any drawing.
check_plot_file <- function(file) {
  if (is.null(file)) return(NULL)
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    argument_error("file must be NULL or the path of a .png, .pdf or .svg file; it is ",
                   describe_value(file), ".")
  }
  ext <- tolower(tools::file_ext(file))
  if (!ext %in% names(plot_formats)) {
    argument_error("file must end in .png, .pdf or .svg, the format to write; it is '", file, "'.")
  }
  if (!dir.exists(dirname(file))) {
    argument_error("file must be in an existing folder; '", dirname(file), "' is not one.")
  }
  if (ext == "svg" && !isTRUE(capabilities("cairo"))) {
    argument_error("file cannot be an SVG: this R has no cairo; use .png or .pdf.")
  }
  plot_formats[[ext]]
}

open_device <- function(file, device, width, height, res) {
  switch(device,
    png = grDevices::png(file, width = width, height = height, units = "in", res = res),
    pdf = grDevices::pdf(file, width = width, height = height),
    svg = grDevices::svg(file, width = width, height = height)
  )
}

check_count_or_zero <- function(v, name) {
  if (!is.numeric(v) || length(v) != 1 || is.na(v) || v < 0 || v != round(v)) {
    argument_error(name, " must be a whole number >= 0; it is ", describe_value(v), ".")
  }
  as.integer(v)
}

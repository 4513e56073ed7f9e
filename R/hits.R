# The answers a study reads off its threshold: which markers pass it, and
# the family-wise adjusted p of every result.
#
# Both use the statistics as the threshold tests them (|z| from the exact
# log p, or z turned to the panel's alleles for one-sided tests) and the
# neighbour table the threshold was solved over, so that a hit is exactly a
# result beyond the threshold and its adjusted p is the bound at its own
# statistic, over the same family.

#' Markers beyond a threshold, with their family-wise adjusted p-values
#'
#' Given a threshold computed for a study's results
#' (`critical_value(panel, markers = assoc)`), returns the results whose
#' statistic reaches it: \eqn{|z| \ge c}{|z| >= c} (two-sided, from the
#' exact p), or \eqn{z \ge c}{z >= c} (`"greater"`; \eqn{z \le -c}{z <= -c}
#' for `"less"`) with z in the orientation of the panel's first allele (a
#' result whose alleles are the panel's swapped has its z flipped). Each hit
#' comes with its adjusted p-value from [adjusted_p()], which is at most the
#' threshold's alpha.
#'
#' @param th The result of [critical_value()] with `markers = assoc`.
#' @param assoc The results of [read_assoc()] the threshold was computed for.
#' @param threads Number of threads.
#' @return A data frame, one row per hit, sorted by adjusted p and then by p
#'   (smallest first), with the columns `chromosome`, `position`, `id`,
#'   `a1`, `a2`, `z`, `p`, `neg_log10_p` and `line` of `assoc`, `adjusted_p`
#'   and `matched` (how the marker was found in the panel: `"id"`,
#'   `"position"`, or, for a marker the panel could not link, `"absent"`,
#'   `"alleles differ"` or `"taken"`). No hit gives a data frame of no rows.
#' @seealso [manhattan()] to see them.
#' @examples
#' prefix <- file.path(tempdir(), "hits")
#' simulate_plink(prefix, markers = 400, individuals = 200, chromosomes = 2, seed = 4)
#' fs <- plink_fileset(prefix)
#' set.seed(4)
#' z <- rnorm(fs$markers)
#' z[c(50, 300)] <- c(6.5, -7)
#' path <- tempfile()
#' write.table(data.frame(SNP = fs$map$id, Z = z), path, row.names = FALSE, quote = FALSE)
#' assoc <- read_assoc(path, id = "SNP", z = "Z", quiet = TRUE)
#' th <- critical_value(fs, markers = assoc, progress = FALSE)
#' hits(th, assoc)
#' @export
hits <- function(th, assoc, threads = getOption("quorvex.threads", 1L)) {
  if (!inherits(th, "quorvex_threshold")) {
    argument_error("th must be a threshold from critical_value(); it is ", describe_value(th), ".")
  }
  match <- threshold_match(th, assoc)
  threads <- check_threads(threads)
  stat <- tested_statistic(assoc, match, th$alternative)
  beyond <- which(!is.na(stat) & stat >= th$crit)
  adjusted <- adjusted_from_table(th$table, stat[beyond], th$alternative, threads)
  out <- result_frame(assoc, beyond, adjusted, match)
  out <- out[order(out$adjusted_p, -out$neg_log10_p), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The rows `rows` of the results with their adjusted p and how each was
# matched, as a plain data frame.
result_frame <- function(assoc, rows, adjusted, match) {
  keep <- c("chromosome", "position", "id", "a1", "a2", "z", "p", "neg_log10_p", "line")
  out <- as.data.frame(unclass(assoc)[keep], stringsAsFactors = FALSE)[rows, , drop = FALSE]
  out$adjusted_p <- adjusted
  out$matched <- match$how[rows]
  rownames(out) <- NULL
  out
}

# adjusted_p() for results: one adjusted p per row, NA for rows without p.
assoc_adjusted <- function(table, assoc, match, alternative, threads) {
  stat <- tested_statistic(assoc, match, alternative)
  adjusted <- adjusted_from_table(table, stat, alternative, threads)
  result_frame(assoc, seq_len(nrow(assoc)), adjusted, match)
}

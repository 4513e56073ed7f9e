# Which markers of a genotype panel are the statistics of a study's results.
#
# The bound needs the correlations of the statistics that were tested, so
# the panel is cut to the tested markers before anything is read from it:
# only the matched rows reach the kernel. A result is found by its id, and
# otherwise by chromosome, position and alleles. The alleles also give the
# orientation: a result whose tested allele is the panel's other allele has
# the sign of its z flipped against the panel's genotypes, which changes
# nothing for two-sided tests but everything for one-sided ones.
#
# A tested marker that the panel cannot give correlations for (absent from
# it, matched with alleles that disagree, or without variation in it) still
# has a statistic, and the family-wise error counts it: it enters the bound
# as a statistic linked to no other, its own single-test term. That is what
# independence would give, and the bound stays valid whatever its true
# correlations, since a first term of a tree is never smaller than a link's.

# The keyed joins of data.table, called without importing it whole.
.datatable.aware <- TRUE

# The panel's map: the fileset's, or the row names of a matrix.
panel_map <- function(x, chromosome = NULL) {
  if (is_genotype_source(x)) return(as_genotype_source(x)$map)
  if (is.matrix(x)) {
    if (is.null(rownames(x))) {
      argument_error("markers = needs the rows of x named by marker id (rownames), or a ",
                     "genotype fileset with its map.")
    }
    p <- nrow(x)
    return(data.frame(chromosome = if (is.null(chromosome)) rep(NA_character_, p) else
                        as.character(chromosome),
                      id = rownames(x), position = rep(NA_integer_, p),
                      a1 = rep(NA_character_, p), a2 = rep(NA_character_, p),
                      stringsAsFactors = FALSE))
  }
  argument_error("markers = needs x to be a genotype fileset (plink_fileset(), a BEDMatrix) ",
                 "or a matrix with marker ids as row names; it is ", describe_value(x), ".")
}

check_markers <- function(markers) {
  if (!inherits(markers, "quorvex_assoc")) {
    argument_error("markers must be association results from read_assoc() (or assoc_results()); ",
                   "it is ", describe_value(markers), ".")
  }
  markers
}

# Chromosome codes as PLINK numbers them, so that "chr1", "1", "X" and "23"
# name what they mean on both sides.
chromosome_code <- function(v) by_unique(v, function(v) {
  v <- toupper(sub("^chr", "", as.character(v), ignore.case = TRUE))
  v[v == "X"] <- "23"
  v[v == "Y"] <- "24"
  v[v == "XY"] <- "25"
  v[v %in% c("M", "MT")] <- "26"
  sub("^0+([0-9])", "\\1", v)
})

# f over the distinct values of v only: a genome has a million markers but
# a few dozen chromosome names and a handful of alleles.
by_unique <- function(v, f) {
  u <- unique(as.character(v))
  f(u)[match(as.character(v), u)]
}

upper <- function(v) by_unique(v, toupper)

#' Match association results to the markers of a genotype panel
#'
#' Finds, for every result of [read_assoc()] with a p-value, the marker of
#' the panel it was computed for: by id where the id is in the panel once
#' (and in the results once), otherwise by chromosome, position and alleles
#' (chromosomes compared as PLINK codes them: `chr1` is `1`, `X` is `23`).
#' Where both sides name alleles they must agree: the result's `a1` is the
#' panel's first allele (same orientation) or its second (swapped: the sign
#' of z is flipped against the panel's genotypes, which matters for
#' one-sided tests). A result without alleles is matched by id, or by a
#' position that holds one marker of the panel.
#'
#' This is the step that [critical_value()], [fwer_bound()] and
#' [adjusted_p()] take with `markers =`; it is exported to see the match
#' before computing anything.
#'
#' @param x A PLINK fileset ([plink_fileset()]), a `BEDMatrix`, or a matrix
#'   whose row names are marker ids.
#' @param markers Results from [read_assoc()].
#' @return A list of class `quorvex_match`: `row` (per result, the panel
#'   marker, `NA` where none), `flip` (per result, 1 or -1, `NA` where
#'   unmatched), `how` (per result: `"id"`, `"position"`, `"absent"`,
#'   `"alleles differ"`, `"taken"` (a panel marker already matched by
#'   another result) or `"untested"` (no p-value)), and `counts`, a named
#'   vector of how many results fall in each.
#' @examples
#' prefix <- file.path(tempdir(), "panel")
#' simulate_plink(prefix, markers = 50, individuals = 30, chromosomes = 1, seed = 1)
#' fs <- plink_fileset(prefix)
#' path <- tempfile()
#' writeLines(c("SNP P", "snp3 0.01", "snp4 0.5", "rs999 0.2"), path)
#' m <- match_markers(fs, read_assoc(path, id = "SNP", p = "P", quiet = TRUE))
#' m$how
#' @export
match_markers <- function(x, markers) {
  markers <- check_markers(markers)
  map <- panel_map(x)
  new_match(map, markers)
}

new_match <- function(map, assoc) {
  n <- nrow(assoc)
  tested <- !is.na(assoc$neg_log10_p)
  row <- rep(NA_integer_, n)
  flip <- rep(NA_real_, n)
  how <- ifelse(tested, "absent", "untested")
  unique_in <- function(v) !is.na(v) & v != "." & !(duplicated(v) | duplicated(v, fromLast = TRUE))

  # by id, where the id names one marker on both sides
  panel_ids <- map$id
  panel_ids[!unique_in(panel_ids)] <- NA_character_
  ids <- assoc$id
  ids[!(tested & unique_in(ifelse(tested, ids, NA_character_)))] <- NA_character_
  by_id <- match(ids, panel_ids, incomparables = NA)
  orient <- allele_orientation(assoc$a1, assoc$a2, map$a1[by_id], map$a2[by_id])
  found <- !is.na(by_id)
  differ <- found & is.na(orient)
  row[found & !differ] <- by_id[found & !differ]
  flip[found & !differ] <- orient[found & !differ]
  how[found & !differ] <- "id"
  how[differ] <- "alleles differ"

  # by chromosome, position and alleles, for the rest: both alleles named on
  # both sides is the common case, matched at once in either orientation;
  # what is left is tried against each panel marker at its position
  rest <- which(tested & !found & !is.na(assoc$position) & !is.na(assoc$chromosome))
  if (length(rest) && !all(is.na(map$position))) {
    panel <- data.table::data.table(chromosome = chromosome_code(map$chromosome),
                                    position = as.double(map$position),
                                    a1 = upper(map$a1), a2 = upper(map$a2))
    results <- data.table::data.table(chromosome = chromosome_code(assoc$chromosome[rest]),
                                      position = as.double(assoc$position[rest]),
                                      a1 = upper(assoc$a1[rest]), a2 = upper(assoc$a2[rest]))
    both <- !is.na(results$a1) & !is.na(results$a2)
    # a keyed join, in either orientation: the panel row of each result
    on <- c("chromosome", "position", "a1", "a2")
    same <- panel[results, on = on, which = TRUE, mult = "first"]
    swapped <- data.table::copy(results)
    data.table::setnames(swapped, c("a1", "a2"), c("a2", "a1"))
    swap <- panel[swapped, on = on, which = TRUE, mult = "first"]
    same[!both] <- NA_integer_
    swap[!both] <- NA_integer_
    at <- ifelse(is.na(same), swap, same)
    hit <- !is.na(at)
    row[rest[hit]] <- at[hit]
    flip[rest[hit]] <- ifelse(is.na(same[hit]), -1, 1)
    how[rest[hit]] <- "position"
    rest <- rest[!hit]
    results <- results[!hit]
    # the panel's markers at each position left, and only those
    near <- panel[results, on = c("chromosome", "position"), which = TRUE, nomatch = NULL]
    near <- sort(unique(near))
    panel_key <- paste(panel$chromosome[near], panel$position[near])
    pos_rows <- split(near, panel_key)
    cands <- pos_rows[paste(results$chromosome, results$position)]
    for (k in seq_along(rest)) {
      i <- rest[k]
      rows <- cands[[k]]
      if (is.null(rows)) next
      o <- allele_orientation(rep(assoc$a1[i], length(rows)), rep(assoc$a2[i], length(rows)),
                              map$a1[rows], map$a2[rows])
      ok <- which(!is.na(o))
      # without alleles, a position is a marker only where it holds one
      if (is.na(assoc$a1[i]) && length(rows) > 1) ok <- integer(0)
      if (length(ok)) {
        row[i] <- rows[ok[1]]
        flip[i] <- o[ok[1]]
        how[i] <- "position"
      } else {
        how[i] <- "alleles differ"
      }
    }
  }
  # one panel marker carries one statistic
  taken <- !is.na(row) & duplicated(row)
  row[taken] <- NA_integer_
  flip[taken] <- NA_real_
  how[taken] <- "taken"
  swapped <- sum(flip == -1, na.rm = TRUE)
  structure(list(
    row = row, flip = flip, how = how,
    counts = c(results = n, tested = sum(tested), id = sum(how == "id"),
               position = sum(how == "position"), swapped = swapped,
               absent = sum(how == "absent"), alleles_differ = sum(how == "alleles differ"),
               taken = sum(how == "taken"), untested = sum(how == "untested")),
    results = n, ids = assoc$id
  ), class = "quorvex_match")
}

# 1 where the result's allele a1 is the panel's a1, -1 where it is the
# panel's a2, NA where the alleles named disagree; 1 where either side names
# none (nothing to compare: the panel's orientation is taken).
allele_orientation <- function(r1, r2, p1, p2) {
  n <- length(r1)
  up <- function(v) toupper(as.character(v))
  r1 <- up(r1)
  r2 <- up(r2)
  p1 <- up(p1)
  p2 <- up(p2)
  out <- rep(1, n)
  known <- !is.na(r1) & !is.na(p1)
  same <- known & r1 == p1 & (is.na(r2) | is.na(p2) | r2 == p2)
  swap <- known & !is.na(p2) & r1 == p2 & (is.na(r2) | r2 == p1)
  out[known] <- NA_real_
  out[same] <- 1
  out[swap & !same] <- -1
  out
}

#' @export
print.quorvex_match <- function(x, ...) {
  writeLines(match_lines(x$counts))
  invisible(x)
}

match_lines <- function(counts, constant = 0L) {
  big <- function(v) format(v, big.mark = ",")
  k <- as.list(counts)
  unlinked <- k$absent + k$alleles_differ + k$taken + constant
  c(sprintf("markers: %s results with a p-value; %s matched in the panel (%s by id, %s by position and alleles; %s with alleles swapped, z flipped)",
            big(k$tested), big(k$id + k$position), big(k$id), big(k$position), big(k$swapped)),
    if (unlinked > 0) {
      sprintf("  %s not in the panel%s%s%s: each enters the bound as an unlinked statistic (its own single-test term)",
              big(k$absent),
              if (k$alleles_differ) sprintf(", %s with alleles that differ from it", big(k$alleles_differ)) else "",
              if (k$taken) sprintf(", %s on a panel marker already matched", big(k$taken)) else "",
              if (constant) sprintf(", %s without variation in it", big(constant)) else "")
    },
    if (k$untested > 0) sprintf("  %s %s without a p-value: no test, left out", big(k$untested),
                                if (k$untested == 1) "result" else "results"))
}

# The panel's rows behind the matched results, in panel order: the only
# rows the kernel reads.
matched_rows <- function(match) sort(match$row[!is.na(match$row)])

# The tested markers the panel gave no correlations for, added to the
# genome's tables as statistics without neighbours: one single-test term
# each. The panel's constant matched markers join them; nothing is added
# when every tested marker is linked, so that the tables are then those of
# the matched markers as a fileset of their own.
add_unlinked <- function(genome, match, order) {
  constant <- length(genome$dropped)
  k <- sum(is.na(match$row) & match$how != "untested") + constant
  genome$match <- match
  genome$constant <- constant
  if (k == 0) return(genome)
  unlinked <- list(order = as.integer(order), stat = rep(NA_integer_, k),
                   nb = matrix(NA_integer_, k, order),
                   r = matrix(NA_real_, k, pair_columns(order)),
                   dropped = integer(0))
  tables <- genome$tables
  for (i in seq_along(tables)) tables[[i]]$dropped <- integer(0)
  labels <- c(as.character(genome$chromosomes$chromosome), "unlinked")
  combined <- combine_tables(c(tables, list(unlinked)), labels, order, genome$given)
  genome[names(combined)] <- combined
  genome
}

# The match a threshold was solved for, checked against the results given
# with it.
threshold_match <- function(th, assoc) {
  assoc <- check_markers(assoc)
  m <- th$match
  if (is.null(m)) {
    argument_error("x is a threshold computed without markers =, for every marker of its panel; ",
                   "compute it for these results with critical_value(panel, markers = assoc).")
  }
  if (nrow(assoc) != m$results || !identical(assoc$id, m$ids)) {
    argument_error("x is a threshold for other results (", m$results, " rows); these have ",
                   nrow(assoc), ". Compute it with critical_value(panel, markers = assoc).")
  }
  m
}

# Each result's statistic as the threshold tests it: |z| two-sided (from
# log p, exact in the far tail), z in the panel's orientation one-sided.
tested_statistic <- function(assoc, match, alternative) {
  if (alternative == "two.sided") {
    log_p <- -assoc$neg_log10_p * log(10)
    return(stats::qnorm(log_p - log(2), lower.tail = FALSE, log.p = TRUE))
  }
  if (all(is.na(assoc$z[!is.na(assoc$neg_log10_p)]))) {
    argument_error("one-sided tests need the direction of each result, and these results have ",
                   "none (z is NA): use alternative = \"two.sided\".")
  }
  flip <- ifelse(is.na(match$flip), 1, match$flip)
  z <- assoc$z * flip
  if (alternative == "less") -z else z
}

check_found <- function(match) {
  k <- match$counts
  if (k[["id"]] + k[["position"]] == 0) {
    argument_error("none of the ", k[["tested"]], " tested results of markers is in the panel x, ",
                   "by id or by chromosome, position and alleles: are they from the same ",
                   "genome build and naming of markers?")
  }
  invisible(match)
}

check_tree_markers <- function(markers, method) {
  if (!is.null(markers) && method != "tree") {
    argument_error("markers = applies to method = \"tree\"; the chain joins every row of x.")
  }
  markers
}

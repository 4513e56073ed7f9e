# The maximum spanning tree of the window graph and the neighbour table built
# from it, for matrices (and, through the same native room, genotype files).
#
# The correlations come from the window kernel, whose arithmetic is fixed to
# the bit: rows scaled by a power of two, dot products by fused multiply-adds
# in fixed lanes, one division per pair. The tree and the table therefore do
# not depend on threads, blocks or the plan that ran them.

# The window the tree searches by default: "auto", every pair on a
# chromosome of at most all_pairs_markers markers and a window of
# auto_window rows on longer ones, with the search for links beyond the
# window when the window's correlations say the rows are out of order (see
# the window argument of fwer_bound(), bench/window.R and bench/gap.R for the
# measurements behind these numbers).
default_window <- "auto"
auto_window <- 100L
all_pairs_markers <- 4000L

# The window one chromosome's tree is built with.
chromosome_window <- function(window, markers) {
  if (!identical(window, "auto")) return(window)
  if (markers <= all_pairs_markers) NULL else auto_window
}

# The search for links beyond the window on one chromosome: only the default
# window of a long chromosome searches, and only if its rows look out of
# order, so that an explicit window gives the tree it always gave.
chromosome_links <- function(window, markers) {
  if (identical(window, "auto") && markers > all_pairs_markers) "auto" else "none"
}

#' Maximum spanning tree of the correlations between nearby rows
#'
#' Builds, within each chromosome, the maximum spanning tree of the
#' correlations between rows at most `window` rows apart (Prim's algorithm,
#' grown from the chromosome's first row), and returns its links in the order
#' the tree adds them. Any maximum spanning tree has the same sorted link
#' weights, so it gives the same first-order bound; ties are broken by row.
#' With the default `window = "auto"`, a chromosome of more than 4,000 rows
#' out of map order also offers the tree the links beyond the window that
#' the sketch search finds (see the section Links beyond the window in
#' [fwer_bound()]).
#'
#' The correlations are the rows' ordinary correlations (the default
#' `center = TRUE`; uncentred with `center = FALSE`). Missing values (NA) are replaced by the row's mean of the
#' observed values; rows with no variation (all zero, or after centring all
#' equal) carry no correlation and are dropped, and the number dropped is
#' given in a message. Each correlation is computed with fused multiply-adds
#' in a fixed order and one division per pair, from rows scaled by a power of
#' two, so its bits depend on its two rows alone: not on `threads`, the
#' blocks the rows are read in, or the execution plan.
#'
#' Hard calls of at least 1,000 individuals (a PLINK 1 fileset, a BEDMatrix
#' or a PLINK 2 fileset of hard calls only, centred, without covariates or
#' weights) are counted instead of multiplied: each marker's calls are kept as
#' bit planes, and each pair's centred cross-product (a missing call at the
#' marker's mean, as above) is an exact integer of popcounts, so its
#' correlation carries five rounded operations and lies within a few units
#' in the last place of the exact one. Every reader of the same calls, every
#' thread count and every block gives the same bits; a matrix of the same
#' genotypes (multiplied) agrees to about 1e-15 in each correlation.
#'
#' @inheritParams fwer_bound
#' @param x Numeric matrix of variables and observations (rows are variables
#'   unless `variables = "columns"`), a data frame of numeric columns, a
#'   genotype source ([plink_fileset()], [genotype_file()], ...) or a
#'   `BEDMatrix` object; NA values take the row's mean. Or the result of
#'   [critical_value()] with the tree: its links, without building the tree
#'   again.
#' @param alternative `"two.sided"` (the default) weighs a link by the
#'   absolute correlation; `"greater"` and `"less"` by the signed
#'   correlation, since a one-sided statistic is held below the threshold
#'   only by positively correlated neighbours.
#' @return A data frame with one row per link, in the order the links were
#'   added, chromosome by chromosome: `from` (the row already in the tree),
#'   `to` (the row the link adds; both are row numbers of `x`) and `cor` (the
#'   weight the tree maximised: the absolute correlation for two-sided tests,
#'   the signed one otherwise). A chromosome's first row is its tree's root
#'   and is the `to` of no link. When the variables have names (the row
#'   names of a matrix, the marker ids of a fileset), also `from_name` and
#'   `to_name`. Given the result of [critical_value()], the links it holds,
#'   without computing them again.
#' @examples
#' set.seed(1)
#' x <- apply(matrix(rnorm(50 * 12), 50), 1, cumsum)
#' tree_links(x, window = 5)
#' tree_links(x, chromosome = rep(c("1", "2"), each = 6))
#' @export
tree_links <- function(x, window = "auto",
                       alternative = c("two.sided", "greater", "less"),
                       center = TRUE, chromosome = NULL,
                       threads = getOption("quorvex.threads", 1L),
                       progress = interactive(), variables = c("rows", "columns"),
                       covariates = NULL, weights = NULL, data = NULL,
                       na = c("refuse", "drop")) {
  if (inherits(x, "quorvex_threshold")) return(threshold_links(x, "tree"))
  x <- orient_x(x, variables, !missing(variables))
  alternative <- check_alternative(alternative)
  model <- check_model(x, covariates, data, weights, na)
  genome <- genome_tables(x, window = window, center = center, chromosome = chromosome,
                          order = 1L, signed = alternative != "two.sided",
                          threads = threads, progress = progress, model = model)
  report_dropped(genome)
  table_links(genome$table, alternative, genome$names)
}

# The links of a neighbour table, every row with its first neighbour, named
# as the rows are. The frame is put together directly: data.frame() and
# adding the names a column at a time copied a million-row frame twice, and
# the collections its copies set off cost more than the copies.
table_links <- function(table, alternative, names) {
  linked <- which(!is.na(table$nb[, 1L]))
  from <- table$nb[linked, 1L]
  to <- table$stat[linked]
  cor <- table$r[linked, 1L]
  links <- list(from = from, to = to, cor = if (alternative == "two.sided") abs(cor) else cor)
  if (!is.null(names)) {
    links$from_name <- names[from]
    links$to_name <- names[to]
  }
  structure(links, row.names = .set_row_names(length(linked)), class = "data.frame")
}

# The native neighbour table of the rows `rows` of a source (anything
# as_source() takes) taken as one chromosome; window NULL means every pair.
# block and isa ("best", "portable", "avx2": the kernel's build; "multiply":
# the best build, multiplying even hard calls it would count) exist for
# the tests and benchmarks (the bits must not depend on them). context NA
# orders the statistics by the tree; context k >= 0 is a segment in row order
# whose first k rows are only earlier neighbours. model: NULL, or the native
# covariate model (model_native()), which reads the analysis individuals;
# without one the tree reads the source's ld individuals. With crit, the
# table's bound at those thresholds is summed in the same native call and
# kept in the table's `sums`, which table_sums() then uses. links: "none",
# "auto" (the search for links beyond the window when the window's
# correlations say the rows are out of order) or "always"; the links the
# tree's graph had are the table's `links` (from < to, rows of the source,
# and r). Arguments are checked by callers.
neighbour_table <- function(source, rows, window, order = 1L, signed = FALSE,
                            center = if (inherits(source, "quorvex_source")) source$center else TRUE,
                            threads = 1L, progress = FALSE, block = 0L, isa = "best",
                            context = NA_integer_, model = NULL, crit = NULL, links = "none") {
  source <- as_source(source, center = center)
  w <- if (is.null(window)) 0L else as.integer(window)
  native <- if (is.null(model)) source$ld else source$native
  t <- .Call("quorvex_neighbour_table", native, as.double(rows), source$center, model, w,
             as.integer(order), signed, as.integer(threads), progress, as.integer(block),
             isa_code(isa), as.integer(context), if (!is.null(crit)) as.double(crit),
             match(links, c("none", "auto", "always")) - 1L, PACKAGE = "quorvex")
  table <- native_table(t, order)
  if (!is.null(crit)) {
    table$sums <- list(crit = as.double(crit), one_sided = if (signed) 1L else 0L,
                       scaled = t$scaled, bound = t$bound, log_bound = t$log_bound)
  }
  table
}

# The tables of several tasks (each a list of rows, window, context and
# links as segment_tasks() makes them) of one source, built `lanes` at a
# time in one native call, the threads shared among them: a chromosome's
# serial steps (opening its rows, growing its tree, the ends of its loops)
# then overlap another's kernel. Each table is the same as neighbour_table()
# gives for its task alone, whatever the lanes and threads.
neighbour_tables <- function(source, tasks, order = 1L, signed = FALSE,
                             center = if (inherits(source, "quorvex_source")) source$center else TRUE,
                             threads = 1L, lanes = 1L, progress = FALSE, block = 0L, isa = "best",
                             model = NULL) {
  source <- as_source(source, center = center)
  native <- if (is.null(model)) source$ld else source$native
  int_of <- function(name) vapply(tasks, function(t) as.double(t[[name]]), 0)
  windows <- vapply(tasks, function(t) if (is.null(t$window)) 0 else as.double(t$window), 0)
  links <- match(vapply(tasks, `[[`, "", "links"), c("none", "auto", "always")) - 1L
  out <- .Call("quorvex_neighbour_tables", native, lapply(tasks, function(t) as.double(t$rows)),
               source$center, model, windows, int_of("context"), as.double(links),
               as.integer(order), signed, as.integer(threads), as.integer(lanes), progress,
               as.integer(block), isa_code(isa), PACKAGE = "quorvex")
  lapply(out, native_table, order = order)
}

native_table <- function(t, order) {
  table <- as_table(t, order)
  if (length(t$link_r)) table$links <- data.frame(from = t$link_from, to = t$link_to, r = t$link_r)
  table
}

isa_code <- function(isa) {
  builds <- c("best", "portable", "avx2", "multiply")
  match(match.arg(isa, builds), builds) - 1L
}

# The native tables' nb and r come as matrices already.
as_table <- function(t, order) {
  list(order = as.integer(order), stat = t$stat, nb = t$nb, r = t$r, dropped = t$dropped)
}

check_method <- function(method) {
  choices <- c("tree", "chain")
  if (identical(method, choices)) return("tree")
  if (!is.character(method) || length(method) != 1 || !method %in% choices) {
    argument_error("method must be \"tree\" or \"chain\"; it is ", describe_value(method), ".")
  }
  method
}

check_window <- function(window) {
  if (is.null(window) || identical(window, "auto")) return(window)
  if (!is_whole_number(window)) {
    argument_error("window must be a positive whole number of rows, NULL for every pair or ",
                   "\"auto\"; it is ", describe_value(window), ".")
  }
  as.integer(window)
}

check_center <- function(center) {
  if (!is.logical(center) || length(center) != 1 || is.na(center)) {
    argument_error("center must be TRUE or FALSE; it is ", describe_value(center), ".")
  }
  center
}

check_chromosome <- function(chromosome, p) {
  if (is.null(chromosome)) return(NULL)
  if (!is.atomic(chromosome) || is.matrix(chromosome) || length(chromosome) != p) {
    argument_error("chromosome must be a vector with one label per row of x (", p,
                   "); it is ", describe_value(chromosome), ".")
  }
  # an empty label is no chromosome: it would leave its rows out unnoticed
  labels <- as.character(chromosome)
  bad <- which(is.na(labels) | !nzchar(labels))
  if (length(bad)) {
    argument_error("chromosome must be a label for every row of x, neither empty nor NA; ",
                   "element ", bad[1], " (for row ", bad[1], " of x) is ",
                   if (is.na(labels[bad[1]])) "NA" else "\"\"",
                   if (length(bad) > 1) paste0(" (and ", length(bad) - 1, " more are)"), ".")
  }
  labels
}

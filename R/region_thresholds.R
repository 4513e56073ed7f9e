# One threshold per region (a gene's cis window, a gene set, any list of
# markers), each the answer critical_value() gives for the region's markers
# alone, from tables that share one pass of the window kernel per stretch of
# a chromosome.
#
# Regions become parts (their markers on one chromosome) and parts become
# tasks: batches of parts of one chromosome, each with the stretch of the
# chromosome's rows that covers them. A task builds its parts' tables in one
# native call and solves every region that lies wholly in it, so that under
# a multisession plan the solving runs where the tables are; a region on
# several chromosomes is solved by the driver once its parts are in. The
# driver joins the answers in region order, so they are the same bits under
# every plan.

# Parts per task: enough to share a stretch's pass among many regions, few
# enough that a genome's regions make work for every worker.
region_batch <- 500L

#' Family-wise thresholds per region
#'
#' For each region (a gene's cis window, a gene set, a list of markers), the
#' threshold [critical_value()] gives for the region's markers alone: the
#' threshold at which the tree bound on the family-wise error over the
#' region's statistics equals `alpha`. Every argument of [critical_value()]
#' that applies to a region (`window`, `center`, `alternative`, `order`,
#' `covariates` and `weights`)
#' applies to each region, and each region's threshold is the same number,
#' to the bit, as `critical_value()` on the region's rows of `x` (with their
#' chromosome labels, when a region spans several chromosomes).
#'
#' The window is chosen per region as [critical_value()] chooses it per
#' chromosome: with the default `"auto"`, every pair of a region of at most
#' 4,000 markers and a window of 100 markers in larger ones (without the
#' search for links beyond the window that `critical_value()` makes on
#' long chromosomes out of map order).
#'
#' Regions may overlap as much as cis windows of neighbouring genes do. The
#' correlations of nearby markers are computed once for each stretch of a
#' chromosome and shared by every region in it; each region's tree is the
#' maximum spanning tree of the correlations inside it, grown from its first
#' marker, and its higher-order terms take their neighbours from that tree.
#' A region given as a list of markers that are not consecutive on their
#' chromosome gets a pass of its own over its rows, so that its window
#' counts the region's rows as `critical_value()` would.
#'
#' The work runs as `future` tasks (batches of regions of one chromosome):
#' under `future::plan(multisession)` they spread over the workers, with
#' `threads` threads inside each; `progress = TRUE` shows a `progressr` bar
#' over the tasks. Options `quorvex.segment` do not apply to regions.
#'
#' @inheritParams critical_value
#' @param covariates,weights,data,na The covariate model, as for
#'   [critical_value()]: every region's statistics are adjusted for it.
#' @param regions A data frame with a column `name` (unique, one per region)
#'   and either columns `chromosome`, `start` and `end` (the region holds the
#'   markers of that chromosome with `start <= position <= end`; positions
#'   from the fileset's map, or from `position` for a matrix) or a list
#'   column `markers` whose elements are marker ids (character: a fileset's
#'   map ids, a matrix's row names) or row numbers of `x`.
#' @param chromosome For a matrix `x`: `NULL` (every row on chromosome
#'   `"1"`) or one label per row. Filesets take their map's.
#' @param position For a matrix `x` and regions given by `start` and `end`:
#'   one position per row (`NULL`: the row numbers). Filesets take their
#'   map's.
#' @return A data frame of class `quorvex_regions`, one row per region in
#'   the order of `regions`: `region` (its name), `markers` (markers used),
#'   `threshold`, `p` (the per-test p-value at the threshold), `m_eff`,
#'   `bound` (the region's bound at its threshold) and `dropped` (markers of
#'   the region left out for having no variation). A region with no marker
#'   used has `NA` in the threshold columns. The tables behind each
#'   threshold are kept with the result, for [adjusted_p()].
#' @seealso [adjusted_p()] for each region's adjusted p-value of its best
#'   marker and of every marker in it.
#' @examples
#' set.seed(1)
#' x <- apply(matrix(rnorm(100 * 60), 100), 1, cumsum)
#' genes <- data.frame(name = c("g1", "g2", "g3"), chromosome = "1",
#'                     start = c(1, 15, 30), end = c(25, 40, 60))
#' th <- region_thresholds(x, genes, center = TRUE)
#' th
#' # the same numbers as critical_value() on each region's rows
#' critical_value(x[1:25, ], center = TRUE)$crit
#' sets <- data.frame(name = c("a", "b"))
#' sets$markers <- list(c(2, 4, 6, 8), 50:55)
#' region_thresholds(x, sets, center = TRUE)
#' @export
region_thresholds <- function(x, regions, alpha = 0.05, window = "auto",
                              center = TRUE, alternative = c("two.sided", "greater", "less"),
                              order = 2L, chromosome = NULL, position = NULL,
                              threads = getOption("quorvex.threads", 1L),
                              progress = interactive(), variables = c("rows", "columns"),
                              covariates = NULL, weights = NULL, data = NULL,
                              na = c("refuse", "drop")) {
  # the stretches share the kernel's buffers; they go once the regions are done
  on.exit(.Call("quorvex_tree_scratch", TRUE, PACKAGE = "quorvex"), add = TRUE)
  x <- orient_x(x, variables, !missing(variables))
  alpha <- check_alpha(alpha)
  alternative <- check_alternative(alternative)
  order <- check_order(order)
  window <- check_window(window)
  center <- check_center(center)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  model <- check_model(x, covariates, data, weights, na)
  src <- region_source(x, center, chromosome, position, model)
  members <- region_members(regions, src)
  parts <- region_parts(members$rows, src$chromosome)
  tasks <- region_tasks(parts, src$chromosome, window)
  settings <- list(alpha = alpha, alternative = alternative, order = order, window = window,
                   threads = threads)
  done <- run_tasks(tasks, region_worker(src$native, settings), progress, pass_task = TRUE)
  answers <- region_answers(members, parts, tasks, done, settings)
  new_regions(members, answers, src, settings)
}

# What the regions are read against: the native description of x, and per
# row its id, chromosome and position.
region_source <- function(x, center, chromosome, position, model = NULL) {
  native <- model_native(model)
  if (is_genotype_source(x)) {
    if (!is.null(chromosome) || !is.null(position)) {
      argument_error("chromosome and position apply to a matrix x; a fileset's come from ",
                     "its map.")
    }
    fs <- as_genotype_source(x)
    src <- as_source(fs, center = TRUE)
    # a model reads the raw values the genotypes of the analysis hold
    described <- list(source = if (is.null(native)) src$ld else src$native, center = TRUE,
                      model = native)
    return(list(native = described,
                p = fs$markers, ids = as.character(fs$map$id),
                chromosome = as.character(fs$map$chromosome),
                position = as.double(fs$map$position), genotypes = TRUE))
  }
  x <- check_source_matrix(x)
  p <- nrow(x)
  chromosome <- check_chromosome(chromosome, p)
  if (!is.null(position) && (!is.numeric(position) || length(position) != p ||
                             anyNA(position))) {
    argument_error("position must be NULL or one number per row of x (", p, "); it is ",
                   describe_value(position), ".")
  }
  list(native = list(source = as_source(x, center = center)$native, center = center,
                     model = native), p = p,
       ids = rownames(x), chromosome = if (is.null(chromosome)) rep("1", p) else chromosome,
       position = if (is.null(position)) as.double(seq_len(p)) else as.double(position),
       genotypes = FALSE)
}

# The rows of x each region holds, increasing, checked: list(name, rows).
region_members <- function(regions, src) {
  if (!is.data.frame(regions)) {
    argument_error("regions must be a data frame with a column name and either columns ",
                   "chromosome, start and end or a list column markers; it is ",
                   describe_value(regions), ".")
  }
  name <- regions$name
  if (is.null(name) || !is.atomic(name) || anyNA(name)) {
    argument_error("regions must have a column name without NA, one name per region.")
  }
  name <- as.character(name)
  if (anyDuplicated(name)) {
    argument_error("regions must have one row per region; the name \"",
                   name[anyDuplicated(name)], "\" is given twice.")
  }
  interval <- all(c("chromosome", "start", "end") %in% names(regions))
  if (!interval && !is.list(regions$markers)) {
    argument_error("regions must have either columns chromosome, start and end or a list ",
                   "column markers of marker ids or row numbers.")
  }
  rows <- if (interval) interval_rows(regions, name, src) else listed_rows(regions$markers, name, src)
  list(name = name, rows = rows)
}

interval_rows <- function(regions, name, src) {
  start <- regions$start
  end <- regions$end
  if (!is.numeric(start) || !is.numeric(end) || anyNA(start) || anyNA(end)) {
    argument_error("regions$start and regions$end must be numbers without NA.")
  }
  back <- which(end < start)
  if (length(back)) {
    argument_error("regions must have start <= end; region \"", name[back[1]], "\" runs from ",
                   format(start[back[1]]), " to ", format(end[back[1]]), ".")
  }
  chromosome <- as.character(regions$chromosome)
  if (anyNA(chromosome)) {
    argument_error("regions$chromosome must not be NA; region \"",
                   name[which(is.na(chromosome))[1]], "\" has none.")
  }
  known <- unique(src$chromosome)
  missing <- setdiff(unique(chromosome), known)
  if (length(missing) == length(unique(chromosome))) {
    argument_error("regions lie on chromosomes the map does not have (",
                   paste0("\"", utils::head(missing, 3), "\"", collapse = ", "),
                   if (length(missing) > 3) ", ...", "); the map's are ",
                   paste0("\"", utils::head(known, 3), "\"", collapse = ", "),
                   if (length(known) > 3) ", ...", ".")
  }
  if (length(missing)) {
    off <- sum(chromosome %in% missing)
    message(off, " region", if (off == 1) " lies" else "s lie", " on chromosome",
            if (length(missing) == 1) " " else "s ",
            paste0("\"", utils::head(missing, 3), "\"", collapse = ", "),
            if (length(missing) > 3) ", ...", ", not in the map, and ",
            if (off == 1) "has" else "have", " no markers.")
  }
  # rows of each chromosome by position, so that a region is a range of them
  by_chromosome <- split(seq_len(src$p), factor(src$chromosome, levels = known))
  out <- vector("list", length(name))
  for (ch in intersect(unique(chromosome), known)) {
    rows <- by_chromosome[[ch]]
    rows <- rows[order(src$position[rows], rows)]
    pos <- src$position[rows]
    at <- which(chromosome == ch)
    lo <- findInterval(start[at], pos, left.open = TRUE) + 1L
    hi <- findInterval(end[at], pos)
    for (k in seq_along(at)) {
      out[[at[k]]] <- if (hi[k] >= lo[k]) sort(rows[lo[k]:hi[k]]) else integer(0)
    }
  }
  for (k in which(vapply(out, is.null, logical(1)))) out[[k]] <- integer(0)
  out
}

listed_rows <- function(markers, name, src) {
  out <- vector("list", length(name))
  for (k in seq_along(name)) {
    m <- markers[[k]]
    if (is.character(m) || is.factor(m)) {
      if (is.null(src$ids)) {
        argument_error("regions$markers gives marker ids, but x has no row names; give row ",
                       "numbers instead.")
      }
      rows <- match(as.character(m), src$ids)
      unknown <- unique(as.character(m)[is.na(rows)])
      if (length(unknown)) {
        argument_error("region \"", name[k], "\" names ", length(unknown), " marker",
                       if (length(unknown) > 1) "s", " that x does not have: ",
                       paste0("\"", utils::head(unknown, 3), "\"", collapse = ", "),
                       if (length(unknown) > 3) ", ...", ".")
      }
    } else if (is.numeric(m) || is.null(m) || is.logical(m) && length(m) == 0) {
      rows <- as.double(m)
      bad <- which(is.na(rows) | rows < 1 | rows > src$p | rows != round(rows))
      if (length(bad)) {
        argument_error("region \"", name[k], "\" gives row ", format(m[bad[1]]),
                       ", which is not a row of x (1 to ", src$p, ").")
      }
      rows <- as.integer(rows)
    } else {
      argument_error("regions$markers must hold marker ids or row numbers; region \"",
                     name[k], "\" holds ", describe_value(m), ".")
    }
    if (anyDuplicated(rows)) {
      argument_error("region \"", name[k], "\" lists the marker in row ", rows[anyDuplicated(rows)],
                     " more than once.")
    }
    out[[k]] <- sort(rows)
  }
  out
}

# Each region's rows cut by chromosome, in the order the chromosomes first
# appear among them: list(region, chromosome, rows) per part.
region_parts <- function(rows, chromosome) {
  parts <- list()
  for (k in seq_along(rows)) {
    r <- rows[[k]]
    if (!length(r)) next
    labels <- chromosome[r]
    for (ch in unique(labels)) {
      parts[[length(parts) + 1L]] <- list(region = k, chromosome = ch, rows = r[labels == ch])
    }
  }
  parts
}

# Batches of parts of one chromosome, by their first row, each with the
# stretch of the chromosome's rows from its first member to its last.
region_tasks <- function(parts, chromosome, window) {
  if (!length(parts)) return(list())
  of <- vapply(parts, `[[`, "", "chromosome")
  first <- vapply(parts, function(p) p$rows[1], integer(1))
  tasks <- list()
  for (ch in unique(of)) {
    rows <- which(chromosome == ch)
    mine <- which(of == ch)
    mine <- mine[order(first[mine])]
    for (b in split(mine, ceiling(seq_along(mine) / region_batch))) {
      at <- lapply(parts[b], function(p) match(p$rows, rows))
      lo <- min(vapply(at, min, integer(1)))
      hi <- max(vapply(at, max, integer(1)))
      # each part's window as critical_value() would choose it for its rows
      windows <- vapply(parts[b], function(p) {
        w <- chromosome_window(window, length(p$rows))
        if (is.null(w)) 0L else as.integer(w)
      }, integer(1))
      tasks[[length(tasks) + 1L]] <- list(parts = b, rows = rows[lo:hi],
                                          at = lapply(at, function(a) a - lo + 1L),
                                          windows = windows)
    }
  }
  tasks
}

# The function each task runs, closed over the source's native description
# and the settings alone: a future ships a function's environment to its
# worker, and the caller's holds the map and every region's rows.
region_worker <- function(native, settings) {
  env <- list2env(list(native = native, settings = settings), parent = asNamespace("quorvex"))
  f <- function(task, native_progress) region_task(native, task, settings, native_progress)
  environment(f) <- env
  f
}

# One task: its parts' tables, and the thresholds of the regions that lie
# wholly in it.
region_task <- function(native, task, settings, native_progress) {
  at <- task$at
  sizes <- lengths(at)
  t <- .Call("quorvex_region_tables", native$source, as.double(task$rows), native$center,
             native$model, as.double(unlist(at)),
             as.double(c(0, cumsum(sizes))[seq_along(sizes)]), as.double(sizes),
             as.double(task$windows), settings$order,
             settings$alternative != "two.sided", settings$threads, native_progress,
             PACKAGE = "quorvex")
  tables <- split_tables(t, settings$order)
  list(tables = tables, answers = lapply(tables, solve_region, settings = settings))
}

# The native result of several tables as one table each.
split_tables <- function(t, order) {
  m <- length(t$stat)
  cols <- pair_columns(order)
  nb <- matrix(t$nb, m, order)
  r <- matrix(t$r, m, cols)
  end <- cumsum(t$size)
  dend <- cumsum(t$dropped_size)
  lapply(seq_along(t$size), function(g) {
    i <- seq_len(t$size[g]) + end[g] - t$size[g]
    list(order = as.integer(order), stat = t$stat[i], nb = nb[i, , drop = FALSE],
         r = r[i, , drop = FALSE],
         dropped = t$dropped[seq_len(t$dropped_size[g]) + dend[g] - t$dropped_size[g]])
  })
}

# The threshold of one region's table, as critical_value() solves it: with
# its parts (chromosomes) as the table's segments.
solve_region <- function(table, settings, segments = length(table$stat)) {
  tests <- length(table$stat)
  if (tests == 0) return(NULL)
  solve_table(table, settings$alpha, tests, settings$alternative, settings$threads,
              segments = segments)
}

# Every region's answer in region order; a region of several parts has its
# parts' tables joined in the order of its parts and is solved here.
region_answers <- function(members, parts, tasks, done, settings) {
  n <- length(members$name)
  part_table <- vector("list", length(parts))
  part_answer <- vector("list", length(parts))
  for (k in seq_along(tasks)) {
    part_table[tasks[[k]]$parts] <- done[[k]]$tables
    part_answer[tasks[[k]]$parts] <- done[[k]]$answers
  }
  of <- vapply(parts, `[[`, 0L, "region")
  tables <- vector("list", n)
  answers <- vector("list", n)
  for (g in seq_len(n)) {
    mine <- which(of == g)
    if (length(mine) == 1L) {
      tables[[g]] <- part_table[[mine]]
      answers[[g]] <- part_answer[[mine]]
    } else if (length(mine) > 1L) {
      joined <- combine_tables(part_table[mine], character(length(mine)), settings$order, FALSE)
      tables[[g]] <- c(joined$table, list(dropped = joined$dropped))
      answers[[g]] <- solve_region(tables[[g]], settings, joined$chromosomes$markers)
    }
  }
  list(tables = tables, answers = answers)
}

new_regions <- function(members, answers, src, settings) {
  pick <- function(field) {
    vapply(answers$answers, function(a) if (is.null(a)) NA_real_ else a[[field]], numeric(1))
  }
  for (k in seq_along(answers$answers)) {
    if (!is.null(answers$answers[[k]])) answers$answers[[k]]$bound <- answers$answers[[k]]$value$bound
  }
  out <- data.frame(
    region = members$name,
    markers = vapply(answers$tables, function(t) if (is.null(t)) 0L else length(t$stat),
                     integer(1)),
    threshold = pick("crit"),
    p = pick("p_threshold"),
    m_eff = pick("m_eff"),
    bound = pick("bound"),
    dropped = vapply(answers$tables, function(t) if (is.null(t)) 0L else length(t$dropped),
                     integer(1)),
    stringsAsFactors = FALSE
  )
  attr(out, "regions") <- list(tables = answers$tables, rows = members$rows, ids = src$ids,
                               p = src$p, alpha = settings$alpha,
                               alternative = settings$alternative, order = settings$order,
                               window = settings$window)
  class(out) <- c("quorvex_regions", "data.frame")
  out
}

#' @export
print.quorvex_regions <- function(x, ...) {
  info <- attr(x, "regions")
  if (is.null(info)) {
    print(as.data.frame(unclass(x), stringsAsFactors = FALSE), row.names = FALSE)
    return(invisible(x))
  }
  cat("Family-wise thresholds for ", nrow(x), " region", if (nrow(x) == 1) "" else "s",
      " at alpha = ", format(info$alpha), ", ", tests_label(info$alternative),
      ", tree bound of order ", info$order, "\n\n", sep = "")
  shown <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  print(utils::head(shown, 20), row.names = FALSE)
  if (nrow(x) > 20) cat("... and", nrow(x) - 20, "more regions\n")
  invisible(x)
}

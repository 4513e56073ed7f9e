# Chromosomes as independent tasks. Links never cross chromosomes, so each
# chromosome's tree and neighbour table is built on its own, wherever the
# future plan puts it (sequential by default, with threads inside each task;
# plan(multisession) or a cluster plan spread the tasks). A task returns its
# small table; the driver concatenates the tables in chromosome order, so the
# bound summed over them is the same bits under every plan.

# Everything the bound needs from x: the concatenated neighbour table, the
# per-chromosome tables and the per-chromosome counts. Checks its arguments.
# `rows`, when given, are the only rows read (the tested markers of a study),
# taken in their own order within each chromosome. With crit and a single
# task, the bound at crit is summed in the task's own native call (the table
# carries it; see neighbour_table()).
genome_tables <- function(x, window, center, chromosome, order, signed, threads, progress,
                          model = NULL, rows = NULL, crit = NULL) {
  # the chromosomes share the kernel's buffers; they go once the genome is done
  on.exit(.Call("quorvex_tree_scratch", TRUE, PACKAGE = "quorvex"), add = TRUE)
  window <- check_window(window)
  center <- check_center(center)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  native <- model_native(model)
  # genotype sources are always centred: the score statistics of a
  # regression with an intercept
  src <- as_source(x, center = if (is_genotype_source(x)) TRUE else center)
  genotypes <- src$unit == "marker"
  p <- src$markers
  chromosome <- if (is.null(chromosome) && !is.null(src$map)) {
    as.character(src$map$chromosome)
  } else {
    check_chromosome(chromosome, p)
  }
  sum_at <- NULL
  task <- function(rows, native_progress, context, window) {
    neighbour_table(src, rows, window, order = order, signed = signed, threads = threads,
                    progress = native_progress, context = context, model = native,
                    crit = sum_at)
  }
  labels <- if (is.null(chromosome)) rep("1", p) else chromosome
  if (is.null(rows)) rows <- seq_len(p)
  chromosomes <- split(rows, factor(labels[rows], levels = unique(labels[rows])))
  segment <- check_segment(getOption("quorvex.segment"), window)
  tasks <- segment_tasks(chromosomes, segment, window)
  if (length(tasks) == 1L) sum_at <- crit
  done <- run_tasks(tasks, task, progress)
  # a chromosome's segments, in order, are one table
  of <- factor(vapply(tasks, `[[`, "", "chromosome"), levels = names(chromosomes))
  tables <- lapply(split(done, of), function(parts) {
    t <- combine_tables(parts, character(length(parts)), order, FALSE)
    c(t$table, list(dropped = t$dropped))
  })
  genome <- combine_tables(tables, names(chromosomes), order, given = !is.null(chromosome))
  if (!is.null(sum_at)) genome$table$sums <- done[[1]]$sums
  genome$segment <- segment
  genome$genotypes <- genotypes
  # for the printed counts and the links' names
  genome$observations <- if (!is.null(model)) model$observations else src$individuals
  genome$model <- model_summary(model)
  genome$names <- src$names
  genome$source <- src
  genome
}

# The tasks: one per chromosome, each with its window, or, with segments of
# `segment` rows, one per segment, each reading the `window` rows before it
# as context.
segment_tasks <- function(chromosomes, segment, window) {
  tasks <- list()
  if (!is.null(segment) && identical(window, "auto")) window <- auto_window
  for (name in names(chromosomes)) {
    rows <- chromosomes[[name]]
    if (is.null(segment)) {
      tasks[[length(tasks) + 1L]] <- list(chromosome = name, rows = rows, context = NA_integer_,
                                          window = chromosome_window(window, length(rows)))
      next
    }
    for (start in seq(1L, length(rows), by = segment)) {
      from <- max(1L, start - window)
      stop <- min(length(rows), start + segment - 1L)
      tasks[[length(tasks) + 1L]] <- list(chromosome = name, rows = rows[from:stop],
                                          context = start - from, window = window)
    }
  }
  tasks
}

# Segments of long chromosomes, from options(quorvex.segment = rows); NULL for
# whole chromosomes. They need a window: a segment's context is its length.
check_segment <- function(segment, window) {
  if (is.null(segment)) return(NULL)
  if (!is_whole_number(segment)) {
    argument_error("options(quorvex.segment) must be a positive whole number of rows or NULL; ",
                   "it is ", describe_value(segment), ".")
  }
  if (is.null(window)) {
    argument_error("segments (options(quorvex.segment)) need a window; window is NULL.")
  }
  as.integer(segment)
}

# Runs task(rows, native_progress, context, window) (with pass_task,
# task(t, native_progress) for each task t) over the tasks through
# future.apply; with progress, a progressr bar counts the finished tasks (one
# task alone shows the native bar instead).
run_tasks <- function(tasks, task, progress, pass_task = FALSE) {
  one <- length(tasks) == 1L
  # Under the sequential plan the tasks run here anyway; calling them directly
  # saves future's bookkeeping (a tenth of a second a call, as long as a
  # whole 10,000-row task) and gives the same tables.
  apply <- if (inherits(future::plan(), "sequential")) {
    function(X, FUN) lapply(X, FUN)
  } else {
    function(X, FUN) future.apply::future_lapply(X, FUN, future.seed = NULL)
  }
  run <- function() {
    tick <- progressr::progressor(steps = length(tasks))
    apply(tasks, function(t) {
      out <- if (pass_task) task(t, progress && one) else
        task(t$rows, progress && one, t$context, t$window)
      tick()
      out
    })
  }
  if (progress && !one) progressr::with_progress(run()) else run()
}

combine_tables <- function(tables, labels, order, given) {
  names(tables) <- NULL
  table <- list(
    order = as.integer(order),
    stat = unlist(lapply(tables, `[[`, "stat"), use.names = FALSE),
    nb = do.call(rbind, lapply(tables, `[[`, "nb")),
    r = do.call(rbind, lapply(tables, `[[`, "r"))
  )
  if (is.null(table$stat)) table$stat <- integer(0)
  dropped <- lapply(tables, `[[`, "dropped")
  list(
    table = table,
    tables = tables,
    chromosomes = data.frame(chromosome = labels,
                             markers = vapply(tables, function(t) length(t$stat), integer(1)),
                             dropped = lengths(dropped)),
    dropped = sort(unlist(dropped, use.names = FALSE)),
    given = given
  )
}

# Says how many rows carried no variation, once per call.
report_dropped <- function(genome) {
  k <- length(genome$dropped)
  what <- if (isTRUE(genome$genotypes)) "marker" else "row"
  if (sum(genome$chromosomes$markers) == 0) {
    argument_error("x has no ", what, " with variation: every ", what, " is ",
                   "all zero (or, centred, constant).")
  }
  report_no_variation(k, what, genome$source)
  invisible(genome)
}

# The rows without variation are said once per data: a call on the data the
# last report was about (a threshold, then its Monte Carlo check, say) says
# nothing again. `adjusted` words it for a covariate model.
no_variation <- new.env(parent = emptyenv())

report_no_variation <- function(k, what, source = NULL, adjusted = FALSE) {
  if (k == 0) return(invisible())
  key <- if (!is.null(source)) list(source_key(source), as.double(k), adjusted)
  if (!is.null(key) && identical(no_variation$last, key)) return(invisible())
  no_variation$last <- key
  message(k, " ", what, if (k == 1) " has" else "s have", " no variation",
          if (adjusted) " once adjusted for the covariates", " and ",
          if (k == 1) "was" else "were", " left out.")
}

# The tree bound of the whole genome, and of each chromosome, at thresholds.
genome_bound <- function(genome, crit, alternative, threads) {
  bound_from_table(genome$table, crit, alternative, threads)
}

# The per-chromosome table at a threshold, from the evaluation there (whose
# segments are the chromosomes).
chromosome_table <- function(genome, crit, value, alternative) {
  out <- genome$chromosomes
  out$bound <- value$segment_bound[, 1L]
  out$m_eff <- effective_tests(crit, out$bound, alternative_sides(alternative), out$markers)
  out
}

# critical_value() on the tree path: the tables are built once, the solver
# then only sums terms. Arguments other than alpha are checked here.
tree_threshold <- function(x, alpha, window, center, chromosome, threads, progress,
                           alternative = "two.sided", order = 1L, model = NULL,
                           markers = NULL, traits = NULL) {
  rho <- check_traits(traits, source_observations(x), model)
  if (!is.null(rho) && !is.null(markers)) {
    argument_error("traits and markers cannot be combined yet: give the traits' statistics ",
                   "for the markers of x.")
  }
  genome <- tested_tables(x, window, center, chromosome, order, alternative, threads, progress,
                          markers, model)
  threads <- check_threads(threads)
  marker_table <- genome$table
  genome <- genome_traits(genome, rho, alternative != "two.sided")
  tests <- sum(genome$chromosomes$markers) * (if (is.null(rho)) 1L else nrow(rho))
  table <- genome$table
  K <- if (is.null(rho)) 1L else nrow(rho)
  levels <- solve_table(table, alpha, tests, alternative, threads,
                        segments = genome$chromosomes$markers * K)
  crit <- levels$crit
  linked <- !is.na(marker_table$nb[, 1L])
  links <- name_links(data.frame(from = marker_table$nb[linked, 1L],
                                 to = marker_table$stat[linked],
                                 cor = if (alternative == "two.sided") abs(marker_table$r[linked, 1L]) else
                                   marker_table$r[linked, 1L]), genome$names)
  new_threshold(levels, alpha, alternative, tests, genome$observations, links, table,
                method = "tree", order = order, window = window,
                chromosomes = chromosome_table(genome, crit, levels$value, alternative),
                dropped = length(genome$dropped), genotypes = isTRUE(genome$genotypes),
                chromosome_given = genome$given, model = genome$model, match = genome$match,
                constant = genome$constant, traits = rho)
}

# solve_levels() for the bound summed over a neighbour table, its segments
# (consecutive runs of rows, such as chromosomes) summed apart as well:
# every tree threshold (a genome's, a region's) is solved here, so that they
# agree to the bit. The evaluation at the threshold is levels$value.
solve_table <- function(table, alpha, tests, alternative, threads, segments = NULL) {
  evaluate <- function(c) table_sums(table, c, alternative, threads, segments = segments)
  # the first-order bound of the same table starts the solver near the root
  guide <- if (table$order > 1L) {
    first <- first_order_table(table)
    function(c) table_sums(first, c, alternative, threads)
  }
  solve_levels(evaluate, alpha, tests, alternative, guide = guide)
}

# The tables of every marker of x, or, with markers (association results),
# of the tested markers alone: the matched rows of x and an unlinked term for
# each tested marker x cannot link. Reports what was left out.
tested_tables <- function(x, window, center, chromosome, order, alternative, threads, progress,
                          markers = NULL, model = NULL, crit = NULL) {
  match <- NULL
  if (!is.null(markers)) {
    match <- new_match(panel_map(x, chromosome), check_markers(markers))
    check_found(match)
  }
  genome <- genome_tables(x, window = window, center = center, chromosome = chromosome,
                          order = order, signed = alternative != "two.sided",
                          threads = threads, progress = progress, model = model,
                          rows = if (!is.null(match)) matched_rows(match),
                          crit = if (is.null(match)) crit)
  if (!is.null(match)) genome <- add_unlinked(genome, match, order)
  report_dropped(genome)
}

# The bound of a threshold object at other thresholds, for its plot.
threshold_bound <- function(th, crit, threads) {
  bound_from_table(th$table, crit, th$alternative, threads)
}

bound_label <- function(th) {
  if (!identical(th$method, "tree")) return("chain bound")
  if (is.null(th$order)) "tree bound" else sprintf("tree bound, order %d", th$order)
}

# The per-chromosome table, for genotype input and for matrices given
# chromosome labels.
print_chromosomes <- function(th, digits) {
  ch <- th$chromosomes
  if (is.null(ch) || !(isTRUE(th$genotypes) || isTRUE(th$chromosome_given))) return(invisible())
  shown <- data.frame(
    chromosome = ch$chromosome,
    markers = ch$markers,
    dropped = ch$dropped,
    bound = formatC(ch$bound, digits = 3, format = "e"),
    m_eff = formatC(ch$m_eff, digits = 1, format = "f")
  )
  cat("\nPer chromosome, at the threshold", formatC(th$crit, digits = digits, format = "f"),
      "\n")
  # beyond a few dozen (contigs, scaffolds) the table is for reading, not
  # printing: the chromosomes of the largest bounds, and where the rest are
  if (nrow(shown) > shown_chromosomes) {
    top <- sort(order(ch$bound, decreasing = TRUE)[seq_len(shown_chromosomes)])
    print(shown[top, ], row.names = FALSE, right = TRUE)
    cat("... ", format(nrow(shown) - shown_chromosomes, big.mark = ","), " more chromosomes, ",
        "with smaller bounds; all ", format(nrow(shown), big.mark = ","),
        " are in the result's $chromosomes\n", sep = "")
    return(invisible())
  }
  print(shown, row.names = FALSE, right = TRUE)
  invisible()
}

# Chromosomes printed at most.
shown_chromosomes <- 30L

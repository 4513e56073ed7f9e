# Chromosomes as independent tasks. Links never cross chromosomes, so each
# chromosome's tree and neighbour table is built on its own, wherever the
# future plan puts it (sequential by default; plan(multisession) or a cluster
# plan spread the tasks). Under the sequential plan with threads to share,
# one native call builds several chromosomes at once, each on a few of the
# threads: a chromosome alone leaves most threads waiting through its serial
# steps (opening its rows, the ends of its loops, its tree and table), which
# then overlap the others' kernels. A task returns its small table; the
# driver concatenates the tables in chromosome order, so the bound summed
# over them is the same bits under every plan.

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
  task <- function(t, native_progress) {
    neighbour_table(src, t$rows, t$window, order = order, signed = signed, threads = threads,
                    progress = native_progress, context = t$context, model = native,
                    crit = sum_at, links = t$links)
  }
  chromosomes <- chromosome_rows(rows, chromosome, p)
  segment <- check_segment(getOption("quorvex.segment"), window)
  tasks <- segment_tasks(chromosomes, segment, window)
  if (length(tasks) == 1L) sum_at <- crit
  lanes <- task_lanes(threads, length(tasks))
  done <- if (lanes > 1L && sequential_plan()) {
    neighbour_tables(src, tasks, order = order, signed = signed, threads = threads,
                     lanes = lanes, progress = progress, model = native)
  } else {
    run_tasks(tasks, task, progress, pass_task = TRUE)
  }
  # a chromosome's segments, in order, are one table
  of <- factor(vapply(tasks, `[[`, "", "chromosome"), levels = names(chromosomes))
  tables <- lapply(split(done, of), function(parts) {
    # a whole chromosome is its table already: copying a million rows'
    # matrices once more sets off collections of the whole heap
    if (length(parts) == 1L) {
      t <- parts[[1L]]
      return(list(order = as.integer(order), stat = t$stat, nb = t$nb, r = t$r,
                  dropped = sort(t$dropped)))
    }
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

# The rows of each chromosome (labels checked: character, never NA), in
# order of first appearance: all p rows, or `rows` alone. A million labels
# go through one hashing pass; factor() and its checks took twice as long
# and made another million-row copy.
chromosome_rows <- function(rows, chromosome, p) {
  if (is.null(rows)) rows <- seq_len(p)
  if (is.null(chromosome)) {
    return(if (length(rows)) list(`1` = rows) else stats::setNames(list(), character(0)))
  }
  labels <- if (length(rows) == length(chromosome) && identical(rows, seq_len(p))) {
    chromosome
  } else {
    chromosome[rows]
  }
  levels <- unique(labels)
  split(rows, structure(match(labels, levels), levels = levels, class = "factor"))
}

# The tasks: one per chromosome, each with its window and its search for
# links beyond it, or, with segments of `segment` rows, one per segment, each
# reading the `window` rows before it as context.
segment_tasks <- function(chromosomes, segment, window) {
  tasks <- list()
  if (!is.null(segment) && identical(window, "auto")) window <- auto_window
  for (name in names(chromosomes)) {
    rows <- chromosomes[[name]]
    if (is.null(segment)) {
      tasks[[length(tasks) + 1L]] <- list(chromosome = name, rows = rows, context = NA_integer_,
                                          window = chromosome_window(window, length(rows)),
                                          links = chromosome_links(window, length(rows)))
      next
    }
    for (start in seq(1L, length(rows), by = segment)) {
      from <- max(1L, start - window)
      stop <- min(length(rows), start + segment - 1L)
      tasks[[length(tasks) + 1L]] <- list(chromosome = name, rows = rows[from:stop],
                                          context = start - from, window = window,
                                          links = "none")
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
  apply <- if (sequential_plan()) {
    function(X, FUN) lapply(X, FUN)
  } else {
    function(X, FUN) future.apply::future_lapply(X, FUN, future.seed = NULL)
  }
  run <- function() {
    tick <- if (progress && !one) progressr::progressor(steps = length(tasks)) else function() NULL
    apply(tasks, function(t) {
      out <- if (pass_task) task(t, progress && one) else
        task(t$rows, progress && one, t$context, t$window)
      tick()
      out
    })
  }
  if (progress && !one) progressr::with_progress(run()) else run()
}

# Whether future's plan is the sequential one, without loading future (a
# tenth of a second) when nothing can have chosen another plan: a plan is set
# through future itself, its option or its environment variable.
sequential_plan <- function() {
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !nzchar(Sys.getenv("R_FUTURE_PLAN"))) {
    return(TRUE)
  }
  inherits(future::plan(), "sequential")
}

# How many tasks the sequential plan builds at once in one process: one per
# two threads, so that each chromosome's serial steps overlap the others'
# kernels. At p = 10^5 and 10^6 on 15 threads, lanes of 2 threads were as
# fast as lanes of 1 and faster than lanes of 3 or 5 (15% at p = 10^5), and
# held 0.68 GB at p = 10^6 where lanes of 1 held 1 GB; the native side runs
# fewer at once when their buffers would not fit its budget.
task_lanes <- function(threads, tasks) {
  as.integer(max(1L, min(tasks, threads %/% lane_threads)))
}
lane_threads <- 2L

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

# The tree bound of the whole genome, and of each chromosome, at thresholds.
genome_bound <- function(genome, crit, alternative, threads) {
  bound_from_table(genome$table, crit, alternative, threads)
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


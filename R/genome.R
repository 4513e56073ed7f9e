# Chromosomes as independent tasks. Links never cross chromosomes, so each
# chromosome's tree and neighbour table is built on its own, wherever the
# future plan puts it (sequential by default, with threads inside each task;
# plan(multisession) or a cluster plan spread the tasks). A task returns its
# small table; the driver concatenates the tables in chromosome order, so the
# bound summed over them is the same bits under every plan.

# Everything the bound needs from x: the concatenated neighbour table, the
# per-chromosome tables and the per-chromosome counts. Checks its arguments.
genome_tables <- function(x, window, center, chromosome, order, signed, threads, progress) {
  window <- check_window(window)
  center <- check_center(center)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  genotypes <- is_genotype_source(x)
  if (genotypes) {
    # genotypes are always centred: the score statistics of a regression
    # with an intercept
    fs <- as_genotype_source(x)
    p <- fs$markers
    chromosome <- if (is.null(chromosome)) as.character(fs$map$chromosome) else
      check_chromosome(chromosome, p)
    task <- function(rows, native_progress) {
      bed_neighbour_table(fs, rows, window, order = order, signed = signed,
                          threads = threads, progress = native_progress)
    }
  } else {
    x <- check_tree_x(x)
    p <- nrow(x)
    chromosome <- check_chromosome(chromosome, p)
    task <- function(rows, native_progress) {
      neighbour_table(x, rows, window, order = order, signed = signed, center = center,
                      threads = threads, progress = native_progress)
    }
  }
  labels <- if (is.null(chromosome)) rep("1", p) else chromosome
  tasks <- split(seq_len(p), factor(labels, levels = unique(labels)))
  tables <- run_tasks(tasks, task, progress)
  genome <- combine_tables(tables, names(tasks), order, given = !is.null(chromosome))
  genome$genotypes <- genotypes
  genome
}

# Runs task(rows, native_progress) over the chromosomes through future.apply;
# with progress, a progressr bar counts the finished chromosomes (one
# chromosome alone shows the native bar instead).
run_tasks <- function(tasks, task, progress) {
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
    apply(tasks, function(rows) {
      out <- task(rows, progress && one)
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
  if (k > 0) {
    message(k, " ", what, if (k == 1) " has" else "s have",
            " no variation and ", if (k == 1) "was" else "were", " left out.")
  }
  invisible(genome)
}

# The tree bound of the whole genome, and of each chromosome, at thresholds.
genome_bound <- function(genome, crit, alternative, threads) {
  bound_from_table(genome$table, crit, alternative, threads)
}

chromosome_table <- function(genome, crit, alternative, threads) {
  bound <- vapply(genome$tables, function(t) {
    if (length(t$stat) == 0) return(0)
    bound_from_table(t, crit, alternative, threads)
  }, numeric(1))
  out <- genome$chromosomes
  out$bound <- bound
  out$m_eff <- effective_tests(crit, bound)
  out
}

# critical_value() on the tree path: the tables are built once, the solver
# then only sums terms. Arguments other than alpha are checked here.
tree_threshold <- function(x, alpha, window, center, chromosome, threads, progress,
                           alternative = "two.sided", order = 1L) {
  genome <- genome_tables(x, window = window, center = center, chromosome = chromosome,
                          order = order, signed = alternative != "two.sided",
                          threads = threads, progress = progress)
  report_dropped(genome)
  threads <- check_threads(threads)
  tests <- sum(genome$chromosomes$markers)
  sides <- if (alternative == "two.sided") 2 else 1
  single <- stats::qnorm(alpha / sides, lower.tail = FALSE)
  bonferroni <- stats::qnorm(alpha / (sides * tests), lower.tail = FALSE)
  bound <- function(c) genome_bound(genome, c, alternative, threads)
  crit <- if (order >= 2L) {
    higher_order_threshold(genome$table, bound, alpha, single, bonferroni, alternative,
                           threads)
  } else {
    solve_threshold(bound, alpha, single, bonferroni)
  }
  table <- genome$table
  linked <- !is.na(table$nb[, 1L])
  structure(list(
    crit = crit,
    alpha = alpha,
    bound = bound(crit),
    single = single,
    bonferroni = bonferroni,
    sidak = sidak_threshold(alpha, tests),
    m_eff = effective_tests(crit, alpha),
    tests = tests,
    links = data.frame(from = table$nb[linked, 1L], to = table$stat[linked],
                       cor = abs(table$r[linked, 1L])),
    method = "tree",
    order = order,
    window = window,
    chromosomes = chromosome_table(genome, crit, alternative, threads),
    dropped = length(genome$dropped),
    table = table,
    alternative = alternative,
    genotypes = isTRUE(genome$genotypes),
    chromosome_given = genome$given
  ), class = "quorvex_threshold")
}

# The bound of a threshold object at other thresholds, for its plot.
threshold_bound <- function(th, crit, threads) {
  if (identical(th$method, "tree")) {
    bound_from_table(th$table, crit, th$alternative, threads)
  } else {
    bound_from_links(th$links$cor, crit, threads)
  }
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
  print(shown, row.names = FALSE, right = TRUE)
  invisible()
}

# The exit terms and the solver against the code they replaced, in one run.
#
#   R_LIBS=.lib Rscript bench/terms.R
#   QUORVEX_BASELINE_LIB=/path/to/lib R_LIBS=.lib Rscript bench/terms.R
#   QUORVEX_BASELINE_COMMIT=edf5486 R_LIBS=.lib Rscript bench/terms.R
#
# The baseline is the package as it was at commit 4152ba7 (adaptive nested
# quadrature for every order-2 term, the uniroot solver, term sums on one
# thread for tables of up to 1,024 rows), or at QUORVEX_BASELINE_COMMIT
# (edf5486: the fixed order-2 rule with the C library's exp and erfc, one
# value at a time), installed into a second library: from
# QUORVEX_BASELINE_LIB, or built here from `git archive` of the commit into
# a temporary library. Two versions of a package cannot share a session, so
# the baseline's timings run in a child R process on the same tables, saved
# by this one.
#
# 1. Microseconds per order-2 term, one thread, on the neighbour tables of
#    simulated genome filesets (p = 10^5 markers on 22 chromosomes, LD
#    blocks, 1% missing) at N = 500 and N = 5,000, at the order-2 threshold.
#    The cost of a term depends on the correlations a tree gives, not on p,
#    so 10^5 markers give the figure of a 10^6 genome in a tenth of the time.
# 2. Evaluations of the bound per critical_value() solve on those filesets,
#    counted by tracing the one function that sums terms (table_sums),
#    by the order of the table summed.
# 3. An order-3 table of 900 rows (one chromosome of a simulated fileset):
#    one evaluation on 1 and 4 threads, and the cost of an order-3 term
#    against an order-2 one on the same markers.
#
# The filesets are written into QUORVEX_BENCH_DIR (default: the temporary
# folder) and reused when present. The machine is shared: the load average
# is printed at the start.
suppressPackageStartupMessages(library(quorvex))
source(file.path("bench", "helpers.R"))

cat(sprintf("machine: %d cores, load average %s\n", parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))

baseline_commit <- Sys.getenv("QUORVEX_BASELINE_COMMIT", "4152ba7")
baseline_lib <- Sys.getenv("QUORVEX_BASELINE_LIB", "")
if (!nzchar(baseline_lib)) {
  baseline_lib <- file.path(tempdir(), "baseline-lib")
  src <- file.path(tempdir(), "baseline-src")
  dir.create(baseline_lib, showWarnings = FALSE)
  dir.create(src, showWarnings = FALSE)
  status <- system(sprintf("git archive %s | tar -x -C %s && %s CMD INSTALL --no-multiarch --library=%s %s >%s 2>&1",
                           baseline_commit, shQuote(src), file.path(R.home("bin"), "R"), shQuote(baseline_lib),
                           shQuote(src), shQuote(file.path(tempdir(), "baseline.log"))))
  if (status != 0) stop("could not build the baseline from commit ", baseline_commit, " (see ", tempdir(), ")")
}

# Runs code in a child R process with the baseline library first; the code
# leaves its result in `out`, which comes back through an RDS file.
baseline <- function(code, ...) {
  args <- list(...)
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  saveRDS(args, input)
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("suppressPackageStartupMessages(library(quorvex, lib.loc = '%s'))",
                       baseline_lib),
               sprintf("list2env(readRDS('%s'), globalenv())", input),
               paste0("per_call <- ", deparse(per_call)[1]), deparse(per_call)[-1], code, sprintf("saveRDS(out, '%s')", output)), script)
  status <- system2(rscript, shQuote(script))
  if (status != 0) stop("the baseline run failed")
  readRDS(output)
}

dir <- Sys.getenv("QUORVEX_BENCH_DIR", tempdir())
threads <- min(8L, parallel::detectCores())

# ---- 1 and 2: order-2 terms and evaluations per solve ---------------------
counted <- function(f) {
  seen <- new.env()
  seen$orders <- integer(0)
  tracer <- bquote(assign("orders", c(get("orders", envir = .(seen)), table$order),
                          envir = .(seen)))
  suppressMessages(trace(quorvex:::table_sums, tracer, print = FALSE,
                         where = asNamespace("quorvex")))
  on.exit(suppressMessages(untrace(quorvex:::table_sums, where = asNamespace("quorvex"))))
  value <- f()
  list(value = value, orders = seen$orders)
}
count_code <- c(
  "seen <- new.env(); seen$orders <- integer(0)",
  "tracer <- bquote(assign('orders', c(get('orders', envir = .(seen)), table$order), envir = .(seen)))",
  "suppressMessages(trace(quorvex:::table_sums, tracer, print = FALSE, where = asNamespace('quorvex')))",
  "t <- system.time(th <- suppressMessages(critical_value(plink_fileset(prefix), threads = threads, progress = FALSE, order = 2L)))[['elapsed']]",
  "suppressMessages(untrace(quorvex:::table_sums, where = asNamespace('quorvex')))",
  "rows <- seq_len(min(20000L, nrow(table$r)))",
  "sub <- list(order = table$order, stat = table$stat[rows], nb = table$nb[rows, , drop = FALSE], r = table$r[rows, , drop = FALSE])",
  "term <- per_call(function() quorvex:::bound_from_table(sub, crit, threads = 1L)) / length(rows)",
  "out <- list(orders = seen$orders, crit = th$crit, seconds = t, term = term)"
)
rows_out <- list()
for (N in c(500L, 5000L)) {
  prefix <- file.path(dir, sprintf("quorvex-terms-1e5x%d", N))
  if (!file.exists(paste0(prefix, ".bed"))) {
    simulate_plink(prefix, markers = 1e5, individuals = N, chromosomes = 22, missing = 0.01,
                   monomorphic = 0.005, seed = 1, threads = threads, progress = FALSE)
  }
  t <- system.time(run <- counted(function() suppressMessages(
    critical_value(plink_fileset(prefix), threads = threads, progress = FALSE, order = 2L))))
  th <- run$value
  table <- th$table
  rows <- seq_len(min(20000L, nrow(table$r)))
  sub <- list(order = table$order, stat = table$stat[rows], nb = table$nb[rows, , drop = FALSE],
              r = table$r[rows, , drop = FALSE])
  new_term <- per_call(function() quorvex:::bound_from_table(sub, th$crit, threads = 1L)) /
    length(rows)
  old <- baseline(count_code, prefix = prefix, threads = threads, table = table, crit = th$crit)
  rows_out[[length(rows_out) + 1L]] <- data.frame(
    N = N,
    us_per_term_old = round(1e6 * old$term, 2), us_per_term_new = round(1e6 * new_term, 2),
    faster = round(old$term / new_term, 1),
    evals_order2_old = sum(old$orders == 2L), evals_order2_new = sum(run$orders == 2L),
    evals_order1_new = sum(run$orders == 1L),
    solve_s_old = round(old$seconds, 2), solve_s_new = round(t[["elapsed"]], 2),
    crit_old = sprintf("%.10f", old$crit), crit_new = sprintf("%.10f", th$crit))
}
cat("\norder-2 terms (one thread, 20,000 rows of the table at the order-2 threshold) and\n")
cat(sprintf("critical_value(order = 2) on %d threads, baseline = commit %s:\n", threads, baseline_commit))
print(do.call(rbind, rows_out), row.names = FALSE)
cat("(the baseline's order-2 count includes its per-chromosome and total evaluations at the solution)\n")

# ---- 3: order 3 on a 900-row table -----------------------------------------
prefix <- file.path(dir, "quorvex-terms-900x500")
if (!file.exists(paste0(prefix, ".bed"))) {
  simulate_plink(prefix, markers = 900, individuals = 500, chromosomes = 1, missing = 0.01,
                 monomorphic = 0, seed = 3, threads = 1L, progress = FALSE)
}
fs <- plink_fileset(prefix)
th2 <- suppressMessages(critical_value(fs, threads = threads, progress = FALSE, order = 2L))
th3 <- suppressMessages(critical_value(fs, threads = threads, progress = FALSE, order = 3L))
crit <- th3$crit
timing <- function(table, k) per_call(function() quorvex:::bound_from_table(table, crit, threads = k))
new3 <- c(timing(th3$table, 1L), timing(th3$table, 4L))
new2 <- timing(th2$table, 1L)
old <- baseline(c(
  "timing <- function(table, k) per_call(function() quorvex:::bound_from_table(table, crit, threads = k))",
  "out <- c(timing(t3, 1L), timing(t3, 4L), timing(t2, 1L))"), t3 = th3$table, t2 = th2$table,
  crit = crit)
cat(sprintf("\norder 3 on a 900-row table (one chromosome, N = 500), one evaluation at c = %.4f:\n", crit))
print(data.frame(
  code = c(paste("baseline", baseline_commit), "this build"),
  s_1_thread = signif(c(old[1], new3[1]), 3), s_4_threads = signif(c(old[2], new3[2]), 3),
  speedup_4 = round(c(old[1] / old[2], new3[1] / new3[2]), 2),
  order3_vs_order2_per_term = round(c(old[1] / old[3], new3[1] / new2), 1)
), row.names = FALSE)

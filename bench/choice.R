# The order-2 threshold's cost beyond the tables of order 1, against a
# baseline build: the second neighbour's choice (four candidates a row) and
# the solver's evaluations of the bound. For each data set, each build in
# its own child process, taking turns: the order-2 tables' elapsed and CPU
# seconds, the solve's seconds and its evaluations of the bound, and the
# threshold; then, between the builds, how many rows' neighbours differ and
# how far the threshold moved (the tightness the choice keeps).
#
# Data: the p = 10^5 and 10^6 filesets of bench/speed.R (QUORVEX_BENCH_DIR,
# skipped when absent) and the simulated genomes of bench/neighbours.R (N =
# 500 and 1,000, ordered and shuffled maps), written once into the run's
# temporary folder.
#
# Run by hand after `make install`, with a baseline library built from
# another commit (for example main before a change):
#   QUORVEX_BENCH_DIR=/tmp/kq/bench QUORVEX_BASELINE_LIB=/path/lib \
#     R_LIBS=.lib Rscript bench/choice.R [threads] [rounds]
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})
source(file.path("bench", "helpers.R"))
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else parallel::detectCores()
rounds <- if (length(args) >= 2) as.integer(args[2]) else 2L
load_avg <- function() scan("/proc/loadavg", quiet = TRUE, what = "")[1]
alpha <- 0.05

builds <- list(this = c(file.path(getwd(), ".lib"), .libPaths()))
base <- Sys.getenv("QUORVEX_BASELINE_LIB", "")
if (nzchar(base)) builds$baseline <- c(base, .libPaths())

sets <- list()
dir <- Sys.getenv("QUORVEX_BENCH_DIR", "")
for (p in c("100000", "1e+06")) {
  prefix <- file.path(dir, sprintf("quorvex-speed-%sx5000", p))
  if (nzchar(dir) && file.exists(paste0(prefix, ".bed"))) {
    sets[[length(sets) + 1]] <- list(label = sprintf("fileset p %s, N 5000", p),
                                     load = sprintf("x <- plink_fileset('%s'); chromosome <- NULL", prefix))
  }
}
genome <- function(markers, individuals, chromosomes, seed, shuffled = FALSE) {
  prefix <- tempfile("choice")
  simulate_plink(prefix, markers = markers, individuals = individuals,
                 chromosomes = chromosomes, seed = seed, threads = threads, progress = FALSE)
  rows <- genome_rows(plink_fileset(prefix), if (shuffled) seed)
  unlink(paste0(prefix, c(".bed", ".bim", ".fam")))
  path <- tempfile("choice", fileext = ".rds")
  saveRDS(rows, path)
  list(label = sprintf("genome %d x %d, %d chr%s", markers, individuals, chromosomes,
                       if (shuffled) ", shuffled" else ""),
       load = sprintf("r <- readRDS('%s'); x <- r$x; chromosome <- r$chromosome", path))
}
sets <- c(sets, list(genome(2000, 500, 1, 11), genome(2000, 1000, 1, 12),
                     genome(10000, 1000, 2, 13), genome(1279, 500, 1, 14, shuffled = TRUE),
                     genome(20000, 500, 5, 15, shuffled = TRUE)))

# One build on one data set: the order-2 tables and the solve, timed apart.
run <- function(set, libs, out) {
  r <- child(c("ns <- asNamespace('quorvex')", set$load,
               "t0 <- proc.time()",
               sprintf(paste("g <- suppressMessages(ns$tested_tables(x, 'auto', FALSE, chromosome,",
                             "2L, 'two.sided', %dL, FALSE))"), threads),
               "t1 <- proc.time()",
               sprintf(paste("lv <- ns$solve_table(g$table, %g, sum(g$chromosomes$markers),",
                             "'two.sided', %dL, segments = g$chromosomes$markers)"), alpha, threads),
               "t2 <- proc.time()",
               sprintf("saveRDS(g$table$nb, '%s')", out),
               "cpu <- function(d) d[['user.self']] + d[['sys.self']]",
               "cat('TABLES', (t1 - t0)[['elapsed']], '\\nTABLES_CPU', cpu(t1 - t0), '\\n')",
               "cat('SOLVE', (t2 - t1)[['elapsed']], '\\nEVALUATIONS', lv$evaluations, '\\n')",
               "cat('CRIT', sprintf('%.15f', lv$crit), '\\n')"),
             libs = libs)
  key <- function(k) as.numeric(sub(paste0("^", k, " "), "", grep(paste0("^", k, " "), r$out, value = TRUE)))
  if (length(key("CRIT")) == 0) {
    cat(r$out, sep = "\n")
    stop("the child printed no threshold")
  }
  data.frame(tables = key("TABLES"), tables_cpu = key("TABLES_CPU"), solve = key("SOLVE"),
             evaluations = key("EVALUATIONS"), crit = key("CRIT"), load = load_avg())
}

cat(sprintf("%d threads, %d rounds, builds taking turns (load %s at the start)\n", threads,
            rounds, load_avg()))
rows <- list()
for (set in sets) {
  got <- list()
  nb <- list()
  for (k in seq_len(rounds)) for (b in names(builds)) {
    out <- tempfile(fileext = ".rds")
    got[[length(got) + 1]] <- cbind(build = b, run(set, builds[[b]], out))
    nb[[b]] <- readRDS(out)
  }
  got <- do.call(rbind, got)
  for (b in names(builds)) {
    g <- got[got$build == b, ]
    rows[[length(rows) + 1]] <- data.frame(
      data = set$label, build = b, tables_s = min(g$tables), tables_cpu = min(g$tables_cpu),
      solve_s = min(g$solve), evaluations = g$evaluations[1], crit = g$crit[1],
      loads = paste(g$load, collapse = " "),
      rows_differ = if (b == "this") NA else
        sum(rowSums(xor(is.na(nb$this), is.na(nb[[b]])) | (nb$this != nb[[b]]) %in% TRUE) > 0),
      crit_moved = if (b == "this") NA else got$crit[got$build == "this"][1] - g$crit[1])
  }
}
options(width = 200)
print(do.call(rbind, rows), row.names = FALSE, digits = 10)

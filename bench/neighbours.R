# What choosing each statistic's second neighbour by its term (order 2)
# gains over the two heaviest neighbours, and what it costs.
#
# Gap closed: on bench/gap.R's data sets (simulated genomes, maps shuffled
# out of the order of their correlations, a smooth 20 x 20 field), the
# thresholds at alpha = 0.05 of order 1, of order 2 with the two heaviest
# earlier neighbours (the first two of the order-3 table: the table order 2
# kept before the choice), of order 2 as built now (the second neighbour
# chosen) and of order 3 (its third neighbour the most correlated after
# those two; beside it, where every pair is seen, order 3 with the three
# most correlated, as before the choice), all from the same tables and the same solver as
# critical_value(), against the Monte Carlo truth of bench/truth.R. The
# gain's standard error is (c_heaviest - c_chosen) se(t) / (B - t)^2: the
# two thresholds share the truth. Also, for the chosen table, how often the
# second neighbour is not the second heaviest, and the threshold when the
# choice is made at other thresholds than the one used (the choice barely
# depends on it).
#
# Cost: critical_value(order = 2) and order 1 on the p = 10^6, N = 5,000
# fileset of bench/speed.R (QUORVEX_BENCH_DIR, skipped when absent), each in
# a child process; order 1 does not choose, so order 2 / order 1 is the
# figure, against the same ratio of a build from before the choice when
# QUORVEX_BASELINE_LIB names a library holding one (both in the same run):
# an earlier commit, or these sources with the two `options.second_score =`
# lines of src/entry_tree.cpp and src/entry_regions.cpp taken out (the
# two most correlated neighbours, all else equal).
#
# Run by hand after `make install`:
#   Rscript bench/neighbours.R [threads] [nsim]    (nsim 0: the cost alone)
#   QUORVEX_BENCH_DIR=/tmp/kq/bench QUORVEX_BASELINE_LIB=/path/lib Rscript bench/neighbours.R 15
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
nsim <- if (length(args) >= 2) as.numeric(args[2]) else 2e5
alpha <- 0.05
ns <- asNamespace("quorvex")
source(file.path("bench", "truth.R"))
source(file.path("bench", "helpers.R"))
load_avg <- function() scan("/proc/loadavg", quiet = TRUE, what = "")[1]

tables_of <- function(x, center, chromosome, order) {
  suppressMessages(ns$genome_tables(x, window = "auto", center = center, chromosome = chromosome,
                                    order = order, signed = FALSE, threads = threads,
                                    progress = FALSE, model = NULL))
}
solve <- function(table, genome) {
  ns$solve_table(table, alpha, sum(genome$chromosomes$markers), "two.sided", threads,
                 segments = genome$chromosomes$markers)$crit
}
columns <- function(t, cols, r) list(order = length(cols), stat = t$stat,
                                     nb = t$nb[, cols, drop = FALSE], r = t$r[, r, drop = FALSE])

# The order-2 table of `t3`'s candidates rebuilt with the second neighbour
# chosen at threshold `at`: a plain-R pass over the order-3 table's rows
# (its third neighbour is the only candidate it has beyond the second), to
# see how much the threshold of the choice matters.
chosen_at <- function(t3, at) {
  a <- columns(t3, 1:2, c(1, 2, 4))
  b <- columns(t3, c(1, 3), c(1, 3, 5))
  n <- nrow(t3$nb)
  ok <- !is.na(t3$nb[, 3]) & !is.na(t3$r[, 5])
  term <- function(t) {
    as.vector(ns$table_sums(t, at, "two.sided", threads, segments = rep(1, n))$segment_bound)
  }
  better <- ok & term(b) < term(a)
  a$nb[better, ] <- b$nb[better, ]
  a$r[better, ] <- b$r[better, ]
  a
}

# The order-3 table with the three most correlated earlier neighbours, as it
# was before the choice, from plain-R correlations: for one chromosome whose
# tree sees every pair (the rows that keep those three are left as built).
heaviest3 <- function(t3, x) {
  R <- tcrossprod(x / sqrt(rowSums(x^2)))
  for (i in which(!is.na(t3$nb[, 3]))) {
    j <- t3$stat[i]
    earlier <- t3$stat[seq_len(i - 1)]
    top <- earlier[order(-abs(R[j, earlier]))][1:3]
    if (setequal(top, t3$nb[i, ])) next
    t3$nb[i, ] <- top
    t3$r[i, ] <- c(R[j, top], R[top[1], top[2]], R[top[1], top[3]], R[top[2], top[3]])
  }
  t3
}

gap_row <- function(label, x, center, chromosome = NULL) {
  g1 <- tables_of(x, center, chromosome, 1L)
  g2 <- tables_of(x, center, chromosome, 2L)
  g3 <- tables_of(x, center, chromosome, 3L)
  heaviest <- columns(g3$table, 1:2, c(1, 2, 4))
  c1 <- solve(g1$table, g1)
  ch <- solve(heaviest, g3)
  c2 <- solve(g2$table, g2)
  c3 <- solve(g3$table, g3)
  all_pairs <- is.null(chromosome) || length(unique(chromosome)) == 1 && nrow(x) <= 4000
  c3h <- if (all_pairs) solve(heaviest3(g3$table, x), g3) else NA
  tests <- sum(g1$chromosomes$markers)
  bonf <- ns$bonferroni_threshold(alpha, tests, 2)
  truth <- truth_threshold(x, seq(c1 - 0.3, bonf, by = 0.001), center, nsim, alpha, threads)
  gap <- bonf - truth$t
  second <- g2$table$nb[, 2]
  moved <- mean(!is.na(second) & second != heaviest$nb[, 2], na.rm = TRUE)
  data.frame(data = label, tests = tests, order1 = c1, heaviest = ch, chosen = c2, order3 = c3,
             truth = truth$t, truth_se = truth$se,
             closed1 = (bonf - c1) / gap, closed_heaviest = (bonf - ch) / gap,
             closed_chosen = (bonf - c2) / gap, closed3 = (bonf - c3) / gap,
             gain = (ch - c2) / gap, gain_se = abs(ch - c2) * truth$se / gap^2,
             moved = moved, order3_heaviest = c3h, gain3 = (c3h - c3) / gap)
}

genome_x <- function(markers, individuals, chromosomes, seed, shuffled = FALSE) {
  prefix <- tempfile("neighbours")
  simulate_plink(prefix, markers = markers, individuals = individuals,
                 chromosomes = chromosomes, seed = seed, threads = threads, progress = FALSE)
  on.exit(unlink(paste0(prefix, c(".bed", ".bim", ".fam"))))
  rows <- genome_rows(plink_fileset(prefix), if (shuffled) seed)
  c(rows, list(label = sprintf("genome %d x %d, %d chr%s", markers, individuals, chromosomes,
                               if (shuffled) " shuffled" else "")))
}

field_x <- function(width) {
  g <- expand.grid(i = 1:20, j = 1:20)
  d2 <- outer(g$i, g$i, "-")^2 + outer(g$j, g$j, "-")^2
  e <- eigen(exp(-d2 / (2 * width^2)), symmetric = TRUE)
  e$vectors %*% diag(sqrt(pmax(e$values, 0)))
}

if (nsim > 0) {
cat(sprintf("alpha = %g, %g simulations, %d threads (load %s at the start)\n", alpha, nsim,
            threads, load_avg()))
sets <- list(genome_x(2000, 500, 1, 11), genome_x(2000, 1000, 1, 12),
             genome_x(10000, 1000, 2, 13), genome_x(1279, 500, 1, 14, shuffled = TRUE),
             genome_x(20000, 1000, 5, 15, shuffled = TRUE))
rows <- lapply(sets, function(s) gap_row(s$label, s$x, center = FALSE, chromosome = s$chromosome))
for (width in c(1, 2)) {
  rows[[length(rows) + 1]] <- gap_row(sprintf("20 x 20 field, kernel sd %g", width),
                                      field_x(width), center = FALSE)
}
print(format(do.call(rbind, rows), digits = 4), row.names = FALSE)

# the threshold of the choice, on the first genome and the wider field: the
# second neighbour between the second heaviest and the order-3 table's third
cat("\nthreshold at which the second neighbour is chosen (between two candidates only)\n")
for (s in list(list(label = sets[[1]]$label, x = sets[[1]]$x, chromosome = sets[[1]]$chromosome),
               list(label = "20 x 20 field, kernel sd 2", x = field_x(2), chromosome = NULL))) {
  g3 <- tables_of(s$x, FALSE, s$chromosome, 3L)
  at <- c(3.5, 4.5, 6)
  crit <- vapply(at, function(a) solve(chosen_at(g3$table, a), g3), 0)
  print(data.frame(data = s$label, chosen_at = at, threshold = crit), row.names = FALSE)
}
}

# cost at p = 10^6
dir <- Sys.getenv("QUORVEX_BENCH_DIR", "")
prefix <- file.path(dir, "quorvex-speed-1e+06x5000")
if (!nzchar(dir) || !file.exists(paste0(prefix, ".bed"))) {
  cat("\ncost: skipped (set QUORVEX_BENCH_DIR to the folder of bench/speed.R's filesets)\n")
} else {
  time_order <- function(order, libs) {
    r <- child(c(sprintf("fs <- plink_fileset('%s')", prefix),
                 sprintf("s <- system.time(th <- suppressMessages(critical_value(fs, order = %dL, threads = %dL, progress = FALSE)))",
                         order, threads),
                 "cat('SECONDS', s[['elapsed']], '\\n'); cat('CRIT', sprintf('%.10f', th$crit), '\\n')",
                 "cat('CPU', s[['user.self']] + s[['sys.self']], '\\n')"),
               libs = libs)
    cpu <- as.numeric(sub("^CPU ", "", grep("^CPU ", r$out, value = TRUE)))
    data.frame(order = order, seconds = r$seconds, cpu = cpu, crit = r$crit, load = load_avg())
  }
  builds <- list(this = c(file.path(getwd(), ".lib"), .libPaths()))
  base <- Sys.getenv("QUORVEX_BASELINE_LIB", "")
  if (nzchar(base)) builds$baseline <- c(base, .libPaths())
  cat(sprintf("\ncost: critical_value() at p = 10^6, N = 5,000, %d threads, in child processes,\n",
              threads), "the builds taking turns, three runs each (best elapsed and CPU seconds)\n")
  runs <- list()
  for (k in 1:3) for (order in 2:1) for (b in names(builds)) {
    runs[[length(runs) + 1]] <- cbind(build = b, time_order(order, builds[[b]]))
  }
  runs <- do.call(rbind, runs)
  best <- aggregate(cbind(seconds, cpu, crit) ~ build + order, runs, min)
  best$load <- aggregate(load ~ build + order, runs, paste, collapse = " ")$load
  print(best, row.names = FALSE)
  for (b in names(builds)) {
    at <- function(o, what) best[[what]][best$build == b & best$order == o]
    cat(sprintf("%-8s order 2 / order 1: %.2f elapsed, %.2f CPU\n", b, at(2, "seconds") / at(1, "seconds"),
                at(2, "cpu") / at(1, "cpu")))
  }
  if (nzchar(base)) {
    at <- function(b, what) best[[what]][best$build == b & best$order == 2]
    cat(sprintf("order 2, this build / baseline: %.2f elapsed, %.2f CPU\n",
                at("this", "seconds") / at("baseline", "seconds"), at("this", "cpu") / at("baseline", "cpu")))
  }
}

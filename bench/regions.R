# Thresholds per gene against the genome-wide threshold on the same fileset,
# in the same run.
#
#   R_LIBS=.lib Rscript bench/regions.R                      # p = 10^6
#   QUORVEX_BENCH_P=1e5 R_LIBS=.lib Rscript bench/regions.R  # p = 10^5
#   QUORVEX_BENCH_DIR=/big/tmp ... (where the fileset is written and reused)
#
# A simulated PLINK fileset of p markers (22 chromosomes, one marker per kb,
# N = 5,000, 1% missing) and p / 50 genes at random places, each with its cis
# window of +-250 kb (about 500 markers; neighbouring windows overlap, so
# every marker lies in about ten of them). Timed, each in a child R process:
#   - critical_value(fs) at order 2 on every core (the baseline: the one
#     threshold a study would otherwise compute over the same markers);
#   - region_thresholds(fs, genes) at order 2 under plan(multisession) with
#     one worker per core and one thread each, with the genome's window (100
#     markers) and with the default "auto" (every pair of each region).
# The machine is shared: the load average is printed with the table.
suppressPackageStartupMessages(library(quorvex))
source(file.path("bench", "helpers.R"))

cores <- parallel::detectCores()
load_avg <- function() paste(scan("/proc/loadavg", quiet = TRUE, what = "")[1:3], collapse = " ")

p <- as.numeric(Sys.getenv("QUORVEX_BENCH_P", "1e6"))
N <- 5000
genes <- p / 50
dir <- Sys.getenv("QUORVEX_BENCH_DIR", tempdir())
prefix <- file.path(dir, sprintf("quorvex-regions-%gx%d", p, N))
cat("load average at start:", load_avg(), "on", cores, "cores\n")
if (!file.exists(paste0(prefix, ".bed")) ||
    file.size(paste0(prefix, ".bed")) != 3 + p * ceiling(N / 4)) {
  t <- system.time(simulate_plink(prefix, markers = p, individuals = N, chromosomes = 22,
                                  missing = 0.01, monomorphic = 0.005, seed = 1,
                                  spacing = 1000, threads = cores))[["elapsed"]]
  cat(sprintf("simulated the fileset in %.1f s\n", t))
}
fs <- plink_fileset(prefix)
set.seed(22)
map <- fs$map
at <- sort(sample(nrow(map), genes))
tss <- map$position[at]
regions <- data.frame(name = paste0("gene", seq_len(genes)), chromosome = map$chromosome[at],
                      start = tss - 250000, end = tss + 250000)
regions_file <- tempfile(fileext = ".rds")
saveRDS(regions, regions_file)

genome <- child(c(sprintf("fs <- plink_fileset('%s')", prefix),
                  "t0 <- proc.time()[['elapsed']]",
                  sprintf("th <- suppressMessages(critical_value(fs, threads = %dL, progress = FALSE))",
                          cores),
                  "cat('\\nSECONDS', proc.time()[['elapsed']] - t0, '\\n')"))
load_mid <- load_avg()
# window "auto" takes every pair of a region (at most 4,000 markers), as
# critical_value() would on the region alone; window = 100 the genome's window
per_gene <- function(window) {
  child(c(sprintf("fs <- plink_fileset('%s')", prefix),
          sprintf("regions <- readRDS('%s')", regions_file),
          sprintf("future::plan(future::multisession, workers = %dL)", cores),
          "t0 <- proc.time()[['elapsed']]",
          sprintf(paste0("th <- suppressMessages(region_thresholds(fs, regions, window = %s, ",
                         "threads = 1L, progress = FALSE))"), window),
          "cat('\\nSECONDS', proc.time()[['elapsed']] - t0, '\\n')",
          "cat('MARKERS', median(th$markers), '\\n')",
          "cat('SPAN', quantile(th$threshold, c(0.05, 0.5, 0.95), na.rm = TRUE), '\\n')"))
}
runs <- list(w100 = per_gene("100L"), auto = per_gene("'auto'"))
markers <- as.numeric(sub("^MARKERS ", "", grep("^MARKERS ", runs$w100$out, value = TRUE)))
span <- vapply(runs, function(r) sub("^SPAN ", "", grep("^SPAN ", r$out, value = TRUE)), "")
if (!length(genome$seconds) || any(lengths(lapply(runs, `[[`, "seconds")) == 0)) {
  writeLines(c(genome$out, unlist(lapply(runs, `[[`, "out"))))
  stop("a timed run failed")
}

seconds <- c(genome$seconds, vapply(runs, `[[`, 0, "seconds"))
table <- data.frame(
  case = c(sprintf("critical_value(.bed), order 2, %d threads", cores),
           sprintf("region_thresholds(.bed), %g genes, window 100, %d workers", genes, cores),
           sprintf("region_thresholds(.bed), %g genes, window auto (every pair), %d workers",
                   genes, cores)),
  seconds = seconds,
  peak_gb_main = c(genome$hwm, vapply(runs, `[[`, 0, "hwm")),
  ratio = seconds / genome$seconds
)
cat(sprintf("\np = %g markers, N = %d; %g genes of median %g markers (+-250 kb)\n", p, N,
            genes, markers))
print(table, row.names = FALSE, digits = 3)
cat("per-gene thresholds, 5%, 50% and 95% quantiles: window 100:", span[["w100"]],
    "; auto:", span[["auto"]], "\n")
cat("load average between the runs:", load_mid, "; at the end:", load_avg(), "\n")

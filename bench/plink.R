# Decoding a .bed: the package's reader against BEDMatrix's own subsetting
# and against readBin with a plain R decoding, on one simulated fileset, in
# the same run; and the time to simulate and write a fileset.
#
#   Rscript bench/plink.R                       # p = 50,000, N = 5,000
#   QUORVEX_BENCH_LARGE=1 Rscript bench/plink.R # also the p = 10^6, N = 5,000 file
#
# Throughput is megabytes of .bed per second of wall time. The machine is
# shared with other jobs: compare ratios within one run, not across runs.
suppressPackageStartupMessages(library(quorvex))

cores <- parallel::detectCores()
threads <- min(8L, cores)
markers <- 50000
individuals <- 5000
chunk <- 1000
dir <- tempfile("bench-plink")
dir.create(dir)
prefix <- file.path(dir, "genome")

wall <- function(expr) {
  gc()
  t <- system.time(expr)[["elapsed"]]
  max(t, 1e-3)
}

cat(sprintf("cores: %d (shared), threads for the parallel rows: %d\n", cores, threads))
t_sim <- wall(simulate_plink(prefix, markers = markers, individuals = individuals,
                             chromosomes = 5, missing = 0.01, seed = 1, threads = threads))
fs <- plink_fileset(prefix)
mb <- file.size(fs$bed) / 1e6
cat(sprintf("fileset: %d markers x %d individuals, %.1f MB .bed, simulated in %.2f s\n\n",
            fs$markers, fs$individuals, mb, t_sim))

chunks <- split(seq_len(fs$markers), ceiling(seq_len(fs$markers) / chunk))

# readBin + plain R: the bytes of each chunk, split into 2-bit codes, mapped
# to counts of A1 with NA for missing (no imputation).
plain_r <- function() {
  width <- ceiling(individuals / 4)
  con <- file(fs$bed, "rb")
  on.exit(close(con))
  readBin(con, "raw", 3)
  map <- c(2, NA, 1, 0)
  total <- 0
  for (rows in chunks) {
    bytes <- as.integer(readBin(con, "raw", width * length(rows)))
    codes <- rbind(bytes %% 4L, (bytes %/% 4L) %% 4L, (bytes %/% 16L) %% 4L, bytes %/% 64L)
    g <- matrix(map[codes + 1L], nrow = 4 * width)[seq_len(individuals), , drop = FALSE]
    total <- total + sum(g[1, ], na.rm = TRUE)
  }
  total
}

bedmatrix <- function(bm) {
  total <- 0
  for (rows in chunks) {
    g <- bm[, rows]
    total <- total + sum(g[1, ], na.rm = TRUE)
  }
  total
}

reader_matrix <- function() {
  total <- 0
  for (rows in chunks) total <- total + ncol(quorvex:::genotype_rows(fs, rows))
  total
}

stream <- function(threads) {
  .Call("quorvex_bed_stream_probe", fs$bed, fs$individuals, fs$markers, TRUE, threads,
        PACKAGE = "quorvex")
}

summary_pass <- function(threads) quorvex:::genotype_summary(fs, threads = threads)

# Warm the page cache once, so that every contender reads from memory.
invisible(readBin(fs$bed, "raw", file.size(fs$bed)))

rows <- list()
add <- function(name, seconds, does) {
  rows[[length(rows) + 1]] <<- data.frame(reader = name, seconds = seconds,
                                          MB_per_s = mb / seconds, does = does)
}
add("readBin + plain R", wall(plain_r()), "codes -> counts, NA missing; R matrices per chunk")
if (requireNamespace("BEDMatrix", quietly = TRUE)) {
  bm <- suppressMessages(BEDMatrix::BEDMatrix(prefix))
  add("BEDMatrix bm[, rows]", wall(bedmatrix(bm)), "codes -> counts, NA missing; R matrices per chunk")
} else {
  cat("BEDMatrix is not installed: its row is left out\n")
}
add("quorvex genotype_rows()", wall(reader_matrix()), "imputed doubles; R matrices per chunk")
add("quorvex row source, 1 thread", wall(stream(1L)), "imputed, centred doubles in blocks of 16 rows")
add(sprintf("quorvex row source, %d threads", threads), wall(stream(threads)), "the same")
add("quorvex summary, 1 thread", wall(summary_pass(1L)), "counts, mean, monomorphic per marker")
add(sprintf("quorvex summary, %d threads", threads), wall(summary_pass(threads)), "the same")
table <- do.call(rbind, rows)
base <- table$seconds[1]
table$vs_plain_R <- base / table$seconds
if (requireNamespace("BEDMatrix", quietly = TRUE)) table$vs_BEDMatrix <- table$seconds[2] / table$seconds
print(format(table, digits = 3), row.names = FALSE)

# The row source reads what genotype_rows() gives, to the bit.
check_rows <- chunks[[2]]
g <- quorvex:::genotype_rows(fs, check_rows, center = TRUE)
s <- stream(threads)$sums[check_rows]
stopifnot(isTRUE(all.equal(unname(rowSums(g)), s)))

if (identical(Sys.getenv("QUORVEX_BENCH_LARGE"), "1")) {
  big <- file.path(dir, "large")
  cat("\nwriting the p = 10^6, N = 5,000 fileset (1.25 GB .bed)\n")
  for (th in unique(c(1L, cores))) {
    t <- wall(simulate_plink(big, markers = 1e6, individuals = 5000, chromosomes = 22,
                             missing = 0.01, seed = 1, threads = th))
    cat(sprintf("  %2d threads: %.1f s (%.0f MB/s)\n", th, t, file.size(paste0(big, ".bed")) / 1e6 / t))
  }
  fb <- plink_fileset(big)
  t <- wall(quorvex:::genotype_summary(fb, threads = cores))
  cat(sprintf("  summary pass over it, %d threads: %.2f s\n", cores, t))
  t <- wall(.Call("quorvex_bed_stream_probe", fb$bed, fb$individuals, fb$markers, TRUE, cores,
                  PACKAGE = "quorvex"))
  cat(sprintf("  row source over it, %d threads: %.2f s\n", cores, t))
}
unlink(dir, recursive = TRUE)

# Reading a CSV of variables: read_variables_csv() (data.table::fread after
# one pass over the bytes for the shape) against the reader the demo script
# used before (utils::read.csv of every cell as text), on a file of 2,000
# variables by 10,000 observations with a header and a names column, as
# write.csv() writes it (about 190 MB).
#
# Each reader runs in a fresh Rscript, so that its peak memory (VmHWM, the
# high-water mark of the resident set) is its own; an Rscript that only loads
# the packages is measured too, as the floor both stand on.
#
#   Rscript bench/csv.R [variables] [observations]
args <- as.integer(commandArgs(trailingOnly = TRUE))
p <- if (length(args) >= 1) args[1] else 2000L
N <- if (length(args) >= 2) args[2] else 10000L

# the file is kept between runs in QUORVEX_BENCH_DIR when that is set
path <- file.path(Sys.getenv("QUORVEX_BENCH_DIR", tempdir()),
                  sprintf("quorvex-bench-%dx%d.csv", p, N))
if (!file.exists(path)) {
  set.seed(1)
  x <- matrix(round(rnorm(p * N), 6), p, N,
              dimnames = list(sprintf("var%05d", seq_len(p)), sprintf("obs%05d", seq_len(N))))
  data.table::fwrite(data.frame(id = rownames(x), x, check.names = FALSE), path)
  rm(x)
}
cat(sprintf("file: %d x %d, %.0f MB\n", p, N, file.size(path) / 1e6))

# The reader of inst/scripts/threshold.R before read_variables_csv().
old_reader <- quote({
  is_number <- function(cells) {
    !is.na(suppressWarnings(as.numeric(cells))) | toupper(cells) %in% c("NA", "NAN", "")
  }
  cells <- utils::read.csv(path, header = FALSE, colClasses = "character", strip.white = TRUE,
                           na.strings = character(0), blank.lines.skip = TRUE, fill = TRUE)
  cells <- as.matrix(cells)
  header <- !all(is_number(cells[1, -1]))
  if (header) cells <- cells[-1, , drop = FALSE]
  names <- NULL
  if (ncol(cells) > 1 && !all(is_number(cells[, 1]))) {
    names <- cells[, 1]
    cells <- cells[, -1, drop = FALSE]
  }
  values <- suppressWarnings(matrix(as.numeric(cells), nrow(cells), ncol(cells)))
  rownames(values) <- names
  values
})
new_reader <- quote(quorvex::read_variables_csv(path))
floor_only <- quote(NULL)

run <- function(expr) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages({library(quorvex); library(data.table)})",
    sprintf("path <- %s", deparse(path)),
    "gc()",
    sprintf("t <- system.time(x <- %s)[['elapsed']]", paste(deparse(expr), collapse = "\n")),
    "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
    "kb <- as.numeric(gsub('[^0-9]', '', hwm))",
    "cat(t, kb / 1024, if (is.null(x)) 0 else sum(x), '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                 env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}

base <- run(floor_only)
new <- run(new_reader)
old <- if (Sys.getenv("QUORVEX_BENCH_SKIP_OLD") == "") run(old_reader) else rep(NA, 3)
cat(sprintf("%-32s %8s %12s\n", "", "seconds", "peak MB"))
cat(sprintf("%-32s %8.2f %12.0f\n", "Rscript with the packages", base[1], base[2]))
cat(sprintf("%-32s %8.2f %12.0f\n", "old reader (read.csv as text)", old[1], old[2]))
cat(sprintf("%-32s %8.2f %12.0f\n", "read_variables_csv()", new[1], new[2]))
cat(sprintf("time ratio old / new: %.1f; memory above the floor, old / new: %.1f\n",
            old[1] / new[1], (old[2] - base[2]) / (new[2] - base[2])))
cat(sprintf("same values: %s\n", isTRUE(all.equal(old[3], new[3]))))
cat(sprintf("cores: %d, shared with other work (load average %s); fread uses %d threads\n",
            parallel::detectCores(), paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                                           collapse = " "),
            data.table::getDTthreads()))

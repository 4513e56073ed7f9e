# The chain bound against its straightforward transcription, measured in this
# one run and printed as ratios; every pair of results is compared bit for
# bit. Run by hand after `make install`:  Rscript bench/chain.R
# QUORVEX_BENCH_LARGE=1 adds p = 47,000 (about 9 GB), past the 32-bit limit.
suppressPackageStartupMessages({
  library(quorvex, lib.loc = c(file.path(getwd(), ".lib"), .libPaths()))
})
cores <- parallel::detectCores()

call_q <- function(name, ...) .Call(name, ..., PACKAGE = "quorvex")
same_bits <- function(a, b) {
  identical(writeBin(unlist(a), raw()), writeBin(unlist(b), raw()))
}
# Seconds of the best of `reps` runs, and the last result.
timed <- function(f, reps = 1) {
  best <- Inf
  for (i in seq_len(reps)) {
    t <- system.time(value <- f())[["elapsed"]]
    best <- min(best, t)
  }
  list(seconds = best, value = value)
}

rows <- list()
add <- function(case, what, seconds, base_seconds, identical_bits, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    case = case, path = what, seconds = signif(seconds, 3),
    speedup = signif(base_seconds / seconds, 3), bits = identical_bits, note = note)
}

set.seed(1)
cat("AVX2 build in use:", call_q("quorvex_kernel_has_avx2"), "; cores:", cores, "\n")

# The core's division throughput: nothing but divisions, as the kernel divides.
div <- min(sapply(1:3, function(i) call_q("quorvex_division_probe", 400000L)[1]))
cat(sprintf("pure division loop: %.3f ns per division\n\n", div * 1e9))

# Matrix-dominated: the kernel alone, then the whole entry, one core.
p <- 700
N <- 400
x <- matrix(rnorm(p * N), p, N)
terms_full <- p * p * N
terms_half <- p * (p + 1) / 2 * N
ref <- timed(function() call_q("quorvex_cormat_probe", x, N, 0L, 1L))
add("kernel p=700 N=400", "straightforward", ref$seconds, ref$seconds, TRUE,
    sprintf("%.2f ns/term", ref$seconds / terms_full * 1e9))
upper <- local({
  tm <- matrix(ref$value, p, p)
  tm[lower.tri(tm)]
})
for (v in 1:4) {
  r <- timed(function() call_q("quorvex_cormat_probe", x, N, v, 1L), reps = 3)
  want <- if (v < 3) ref$value else upper
  per_term <- r$seconds / terms_half
  add("kernel p=700 N=400",
      c("fast full AVX2/best", "fast full portable", "fast packed best",
        "fast packed portable")[v],
      r$seconds, ref$seconds, same_bits(r$value, want),
      sprintf("%.2f ns/term, %.2fx the division bound", per_term * 1e9,
              per_term / (2 * div)))
}

crit <- seq(2, 5, length.out = 900)
for (shape in list(c(700, 400, 2), c(900, 4, 900))) {
  p <- shape[1]
  N <- shape[2]
  k <- shape[3]
  x <- matrix(rnorm(p * N), p, N)
  case <- sprintf("entry p=%d N=%d k=%d", p, N, k)
  ref <- timed(function() call_q("quorvex_chain_bound_reference", x, N, k, crit))
  add(case, "straightforward", ref$seconds, ref$seconds, TRUE)
  r <- timed(function() call_q("file5d5320db", x, N, k, crit), reps = 3)
  add(case, "file5d5320db", r$seconds, ref$seconds, same_bits(r$value, ref$value))
}

# The chain alone over all rows, from the same matrix (the probe reports the
# chain's own seconds, without copying its matrix).
p <- 6000
x <- matrix(rnorm(p * 20), p, 20)
A <- call_q("quorvex_cormat_probe", x, 20L, 1L, cores)
chain_timed <- function(v) {
  r <- call_q("quorvex_chain_probe", A, p, v, 1L)
  list(seconds = r$seconds, value = r[1:3])
}
ref <- chain_timed(0L)
add("chain p=k=6000", "straightforward", ref$seconds, ref$seconds, TRUE)
for (v in 1:2) {
  r <- chain_timed(v)
  add("chain p=k=6000", c("fast full", "fast packed")[v], r$seconds, ref$seconds,
      same_bits(r$value, ref$value))
}
rm(A)

# The user-level path: links over all rows, then the sums over thresholds.
have_fwer <- exists("fwer_bound", envir = asNamespace("quorvex"), inherits = FALSE)
have_sums <- is.loaded("quorvex_band_sums", PACKAGE = "quorvex")
user_path <- function(x, threads) {
  if (have_fwer) {
    fwer <- get("fwer_bound", envir = asNamespace("quorvex"))
    return(fwer(x, crit = seq(3, 5, by = 0.5), threads = threads, progress = FALSE))
  }
  links <- call_q("quorvex_chain_links", x, ncol(x), threads, FALSE)
  if (have_sums) links$sums <- call_q("quorvex_band_sums", links$cor, seq(3, 5, by = 0.5),
                                      threads)
  links
}
what <- if (have_fwer) "fwer_bound" else if (have_sums) "links + band sums" else "links"
p <- 5000
N <- 1000
x <- matrix(rnorm(p * N), p, N)
base <- NULL
for (threads in unique(c(1L, 2L, cores))) {
  r <- timed(function() user_path(x, threads))
  if (is.null(base)) base <- r
  add(sprintf("user p=5000 N=1000, %d thread%s", threads, if (threads > 1) "s" else ""),
      what, r$seconds, base$seconds, same_bits(r$value, base$value),
      sprintf("%.2f of linear scaling", base$seconds / r$seconds / threads))
}

# Peak memory of the user path at p = 20,000, N = 50, in a fresh process.
peak_script <- tempfile(fileext = ".R")
writeLines(c(
  "lib <- c(Sys.getenv('QUORVEX_LIB'), .libPaths())",
  "suppressPackageStartupMessages(library(quorvex, lib.loc = lib))",
  "set.seed(2)",
  "p <- as.integer(Sys.getenv('P'))",
  "x <- matrix(rnorm(p * 50), p, 50)",
  "threads <- parallel::detectCores()",
  "ns <- asNamespace('quorvex')",
  "t <- system.time(if (exists('fwer_bound', envir = ns, inherits = FALSE)) {",
  "  what <- 'fwer_bound'",
  "  out <- get('fwer_bound', envir = ns)(x, crit = c(4, 4.5, 5), threads = threads,",
  "                                         progress = FALSE)",
  "} else {",
  "  what <- 'links + band sums'",
  "  links <- .Call('quorvex_chain_links', x, 50L, threads, FALSE, PACKAGE = 'quorvex')",
  "  out <- .Call('quorvex_band_sums', links$cor, c(4, 4.5, 5), threads, PACKAGE = 'quorvex')",
  "})[['elapsed']]",
  "hwm <- grep('VmHWM', readLines('/proc/self/status'), value = TRUE)",
  "cat(what, t, as.numeric(gsub('[^0-9]', '', hwm)) / 1024^2, '\\n')"
), peak_script)
rscript <- file.path(R.home("bin"), "Rscript")
sizes <- 20000L
if (nzchar(Sys.getenv("QUORVEX_BENCH_LARGE"))) sizes <- c(sizes, 47000L)
for (size in sizes) {
  env <- c(sprintf("P=%d", size), paste0("QUORVEX_LIB=", file.path(getwd(), ".lib")))
  out <- system2(rscript, peak_script, stdout = TRUE, env = env)
  v <- strsplit(trimws(out[length(out)]), " +")[[1]]
  seconds <- as.numeric(v[length(v) - 1])
  add(sprintf("user p=%d N=50, all threads", size), paste(head(v, -2), collapse = " "),
      seconds, seconds, NA,
      sprintf("peak memory %.2f GB", as.numeric(v[length(v)])))
}

table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = FALSE)
if (!all(table$bits, na.rm = TRUE)) stop("a fast path differs from the straightforward bits")

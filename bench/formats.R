# Streaming every genotype format through the imputing layer, as the window
# kernel reads rows, against the .bed of the same genotypes in the same run.
# plink2 writes each format from one simulated fileset; the figure is
# nanoseconds per marker x individual (wall time) and the ratio of the
# format's speed to the .bed's (target: at least 0.5; BGEN with zstd 0.25);
# then the whole critical_value() per format against the .bed's.
#
#   Rscript bench/formats.R                 # p = 4,000, N = 20,000
#   QUORVEX_BENCH_THREADS=4 Rscript bench/formats.R
#
# .bed is read two ways: its own decoder (the path a fileset without a
# subset takes) and the raw reader under the layer (the path every other
# format takes). The .pgen's one-time decode by pgenlibr is timed apart. The
# machine is shared with other jobs: compare ratios within one run.
suppressPackageStartupMessages(library(quorvex))

plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("bench/formats.R needs plink2 on the PATH")
threads <- as.integer(Sys.getenv("QUORVEX_BENCH_THREADS", "1"))
markers <- as.integer(Sys.getenv("QUORVEX_BENCH_MARKERS", "4000"))
individuals <- as.integer(Sys.getenv("QUORVEX_BENCH_INDIVIDUALS", "20000"))
dir <- tempfile("bench-formats")
dir.create(dir)
prefix <- file.path(dir, "g")
simulate_plink(prefix, markers = markers, individuals = individuals, chromosomes = 1,
               missing = 0.01, seed = 1, threads = max(threads, 4L))
run <- function(...) {
  status <- system2(plink2, c("--bfile", prefix, ..., "--threads", "4"), stdout = FALSE,
                    stderr = FALSE)
  if (status != 0) stop("plink2 failed: ", paste(...))
}
out <- function(name) file.path(dir, name)
run("--make-pgen", "--out", out("pgen"))
run("--export", "bgen-1.2", "bits=8", "--out", out("b12_8"))
run("--export", "bgen-1.2", "bits=16", "--out", out("b12_16"))
run("--export", "bgen-1.3", "bits=8", "--out", out("b13_8"))
run("--export", "vcf", "--out", out("plain"))
run("--export", "vcf-4.2", "bgz", "--out", out("bgz"))
run("--export", "bcf", "--out", out("bcf"))

wall <- function(expr) {
  gc()
  t <- system.time(expr)[["elapsed"]]
  max(t, 1e-3)
}
# best of three, so that a moment of load on the shared machine weighs less
best <- function(f) min(vapply(1:3, function(i) wall(f()), 0))

fs <- plink_fileset(prefix)
bed_own <- function() {
  .Call("quorvex_bed_stream_probe", fs$bed, fs$individuals, fs$markers, TRUE, threads,
        PACKAGE = "quorvex")
}
stream <- function(x) {
  native <- if (is.null(x$native)) quorvex:::bed_native(x) else x$native
  function() .Call("quorvex_source_stream_probe", native, as.double(seq_len(x$markers)), TRUE,
                   threads, PACKAGE = "quorvex")
}
t_pgen <- wall(pg <- pgen_fileset(out("pgen")))
sources <- list(
  ".bed (its own decoder)" = NULL,
  ".bed (raw reader + layer)" = fs,
  ".pgen (after pgenlibr)" = pg,
  "BGEN 1.2, 8 bits, zlib" = bgen_file(out("b12_8.bgen")),
  "BGEN 1.2, 16 bits, zlib" = bgen_file(out("b12_16.bgen")),
  "BGEN 1.3, 8 bits, zstd" = bgen_file(out("b13_8.bgen")),
  "VCF, plain text" = vcf_file(out("plain.vcf")),
  "VCF, bgzipped" = vcf_file(out("bgz.vcf.gz")),
  "BCF" = vcf_file(out("bcf.bcf"))
)
base <- best(bed_own)
cells <- as.double(markers) * individuals
reference <- bed_own()$sums
rows <- lapply(names(sources), function(name) {
  x <- sources[[name]]
  f <- if (is.null(x)) bed_own else stream(x)
  t <- if (is.null(x)) base else best(f)
  same <- isTRUE(all.equal(f()$sums, reference, tolerance = 1e-6))
  data.frame(format = name, seconds = round(t, 3), ns_per_genotype = round(1e9 * t / cells, 2),
             speed_vs_bed = round(base / t, 2), same_sums = same)
})
cat(sprintf("p = %d markers x N = %d individuals, %d thread%s; load %s\n", markers, individuals,
            threads, if (threads == 1) "" else "s",
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
print(do.call(rbind, rows), row.names = FALSE)
# The whole threshold, where decoding is one step of several: the time a
# user waits, per format, against the .bed's in the same run.
th_base <- best(function() suppressMessages(critical_value(fs, threads = threads)))
crit <- suppressMessages(critical_value(fs, threads = threads))$crit
th_rows <- lapply(names(sources)[-(1:2)], function(name) {
  x <- sources[[name]]
  t <- best(function() suppressMessages(critical_value(x, threads = threads)))
  same <- identical(suppressMessages(critical_value(x, threads = threads))$crit, crit)
  data.frame(format = name, seconds = round(t, 3), speed_vs_bed = round(th_base / t, 2),
             same_threshold = same)
})
cat(sprintf("\ncritical_value(): .bed %.3f s\n", th_base))
print(do.call(rbind, th_rows), row.names = FALSE)
cat(sprintf("\n.pgen: pgen_fileset() decoded it once with pgenlibr in %.2f s (%.2f ns per genotype)\n",
            t_pgen, 1e9 * t_pgen / cells))
unlink(dir, recursive = TRUE)

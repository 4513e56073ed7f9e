# What several benchmarks share, sourced by each so that the child-process
# measurements and the per-call timings are taken the same way everywhere.
# Run the benchmarks from the package's folder, as their headers say.

rscript <- file.path(R.home("bin"), "Rscript")

# Runs code in a child R process, so its peak resident memory (VmHWM, GB) is
# its own; the code prints lines "KEY value", of which SECONDS and CRIT come
# back (numeric(0) when the code did not print them). `libs`: the libraries
# the child loads the package from (another build, for a baseline).
child <- function(code, libs = .libPaths()) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(quorvex))", code,
               "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
               "cat('\\nHWM', as.numeric(gsub('[^0-9]', '', hwm)) / 1024^2, '\\n')"), script)
  env <- paste0("R_LIBS=", shQuote(paste(libs, collapse = .Platform$path.sep)))
  out <- system2(rscript, shQuote(script), stdout = TRUE, stderr = TRUE, env = env)
  last <- function(key) {
    as.numeric(sub(paste0("^", key, " "), "", grep(paste0("^", key, " "), out, value = TRUE)))
  }
  list(out = out, hwm = last("HWM"), seconds = last("SECONDS"), crit = last("CRIT"))
}

# Mean seconds per call, repeating f for at least `at_least` seconds.
per_call <- function(f, at_least = 0.5) {
  reps <- 0
  start <- proc.time()[["elapsed"]]
  repeat {
    f()
    reps <- reps + 1
    used <- proc.time()[["elapsed"]] - start
    if (used >= at_least) return(used / reps)
  }
}

# The centred genotype rows of a fileset without the rows that have no
# variation (the tree leaves them out), and their chromosomes; with
# `shuffle_seed`, each chromosome's rows in a random order: a map out of the
# order of its correlations.
genome_rows <- function(fs, shuffle_seed = NULL) {
  g <- quorvex:::genotype_rows(fs, center = TRUE)
  varies <- rowSums(g != 0) > 0
  g <- g[varies, , drop = FALSE]
  chromosome <- as.character(fs$map$chromosome)[varies]
  if (!is.null(shuffle_seed)) {
    set.seed(shuffle_seed)
    o <- unlist(lapply(split(seq_along(chromosome), chromosome),
                       function(r) r[sample.int(length(r))]))
    g <- g[o, , drop = FALSE]
    chromosome <- chromosome[o]
  }
  list(x = g, chromosome = chromosome)
}

# The genome path of the demo: a family-wise threshold for the markers of a
# genotype file (a PLINK 1 or PLINK 2 fileset, a BGEN, VCF or BCF file),
# chromosome by chromosome. Sourced by threshold.R, which calls
# genome_demo() when it is given no file or a genotype file (the format
# recognised from its name; the prefix of a fileset will do).
#
# Without a fileset it simulates a small genome into the temporary folder
# (simulate_plink()): several chromosomes of markers in blocks of linkage,
# with missing genotypes and a few markers that do not vary, so that every
# step a real study needs is shown. The genotypes are never loaded whole:
# each chromosome's markers are streamed from the file. It prints the
# per-chromosome table, the genome-wide threshold next to Bonferroni's, and
# the time of each step; on the genome it simulated, a study follows
# (study_demo() of assoc.R).

genome_demo <- function(opts, plot_file, device) {
  prefix <- opts$file
  if (is.null(prefix)) {
    prefix <- file.path(tempdir(), "quorvex-genome")
    timed("simulate a PLINK fileset", simulate_plink(
      prefix, markers = 8000, individuals = 600, chromosomes = 4, missing = 0.01,
      monomorphic = 0.002, seed = 20261222, threads = getOption("quorvex.threads", 1L)))
    what <- "a simulated genome"
  } else {
    what <- prefix
  }
  fs <- tryCatch(timed("read the map", genotype_file(prefix)),
                 quorvex_argument_error = function(e) fail(conditionMessage(e)))
  cat(sprintf("quorvex: %d markers on %d chromosomes, %d individuals, from %s\n",
              fs$markers, length(unique(fs$map$chromosome)), fs$individuals, what))
  model <- read_model(opts, fs)
  cat("  missing genotypes take their marker's mean",
      if (is.null(model)) "; genotypes are centred", "\n", sep = "")
  if (!is.null(model)) cat(model$line, "\n", sep = "")
  cat("\n")
  window <- if (is.null(opts$window)) 100L else as.integer(opts$window)
  th <- tryCatch(
    timed("trees and threshold", critical_value(fs, alpha = opts$alpha, window = window,
                                               progress = opts$progress, covariates = model$covariates,
                                               weights = model$weights, na = model_na(model))),
    quorvex_argument_error = function(e) fail("the genotypes cannot be used: ", conditionMessage(e))
  )
  print(th)
  cat(sprintf("\ngenome-wide threshold %.4f (p = %.3g) against Bonferroni %.4f over %d markers;",
              th$crit, 2 * stats::pnorm(-th$crit), th$bonferroni, th$tests),
      sprintf("window %d markers\n", window))
  set.seed(1)
  mc <- timed(sprintf("Monte Carlo, %d simulations", as.integer(opts$nsim)),
              suppressMessages(fwer_mc(fs, th$crit, nsim = opts$nsim, progress = opts$progress,
                                       covariates = model$covariates, weights = model$weights,
                                       na = model_na(model))))
  cat(sprintf("Monte Carlo FWER at the threshold: %.4f (se %.4f)\n", mc$fwer, mc$se))
  timed("plot", {
    open_plot(plot_file, device)
    tryCatch(plot(th, main = what, cex.main = 0.8), finally = grDevices::dev.off())
  })
  cat("\nplot written to", normalizePath(plot_file), "\n")
  if (is.null(opts$file)) study_demo(fs, opts, plot_file)
  cat("\ntime taken:\n")
  cat(sprintf("  %-32s %6.2f s\n", names(timings), unlist(timings)), sep = "")
  invisible(th)
}

# The study path of the demo: from association results to the threshold of
# the markers that were tested, the hits and the Manhattan and QQ plots.
# Sourced by threshold.R, which calls assoc_demo() for a file of results
# (PLINK 2 --glm, PLINK 1.9, REGENIE, SAIGE, BOLT-LMM) and study_demo() at
# the end of the genome path when it simulated the genome itself.
#
# The panel is the genotype file given with --panel (any format the genome
# path reads), or the PLINK fileset the results name:
# PLINK writes its command line into the .log beside its results, with the
# --bfile it read; failing that, a fileset beside the results whose name
# starts the results' name, or the only one there.

# The fileset behind the results: list(prefix, why), or NULL.
panel_of <- function(results) {
  dir <- dirname(results)
  name <- basename(results)
  stem <- sub("\\.gz$", "", name)
  candidates <- character(0)
  why <- character(0)
  # out.PHENO1.glm.linear and out.assoc.linear are written with out.log
  parts <- strsplit(stem, ".", fixed = TRUE)[[1]]
  for (k in rev(seq_along(parts))) {
    log <- file.path(dir, paste0(paste(parts[seq_len(k)], collapse = "."), ".log"))
    if (!file.exists(log)) next
    text <- readLines(log, warn = FALSE)
    hit <- regmatches(text, regexpr("--bfile[ =]+[^ ]+", text))
    if (length(hit)) {
      prefix <- sub("^--bfile[ =]+", "", hit[1])
      candidates <- c(candidates, file.path(dir, prefix), prefix)
      why <- c(why, rep(paste("named by", basename(log)), 2))
    }
    break
  }
  beds <- sub("\\.bed$", "", list.files(dir, pattern = "\\.bed$"))
  beside <- beds[startsWith(stem, beds)]
  if (length(beside)) {
    candidates <- c(candidates, file.path(dir, beside[which.max(nchar(beside))]))
    why <- c(why, "beside the results, their name's start")
  }
  if (length(beds) == 1) {
    candidates <- c(candidates, file.path(dir, beds))
    why <- c(why, "the only fileset beside the results")
  }
  found <- which(file.exists(paste0(candidates, ".bed")))
  if (length(found)) list(prefix = candidates[found[1]], why = why[found[1]]) else NULL
}

# A file the study path reads: its name says which program wrote it.
is_results <- function(path) {
  grepl("\\.(glm\\.linear|glm\\.logistic(\\.hybrid)?|assoc|qassoc|assoc\\.linear|assoc\\.logistic|regenie|saige|bolt|stats)(\\.gz)?$",
        path)
}

# The plots' files, beside the bound's plot.
study_plot_files <- function(plot_file) {
  stem <- sub("\\.[A-Za-z]+$", "", plot_file)
  ext <- tools::file_ext(plot_file)
  c(manhattan = paste0(stem, "-manhattan.", ext), qq = paste0(stem, "-qq.", ext))
}

# The threshold of the tested markers under the model the results were
# computed with (--covariates, --binary), the hits and the plots.
show_study <- function(fs, assoc, opts, plot_file, what, model = NULL) {
  window <- if (is.null(opts$window)) 100L else as.integer(opts$window)
  th <- tryCatch(
    timed("threshold of the tested markers",
          critical_value(fs, alpha = opts$alpha, window = window, markers = assoc,
                         progress = opts$progress, covariates = model$covariates,
                         weights = model$weights, na = model_na(model))),
    quorvex_argument_error = function(e) fail("the results cannot be used with this panel: ",
                                              conditionMessage(e))
  )
  cat("\n")
  print(th)
  top <- timed("hits and adjusted p", hits(th, assoc))
  cat(sprintf("\n%d %s beyond the threshold %.4f (p < %.3g)%s\n", nrow(top),
              if (nrow(top) == 1) "marker" else "markers", th$crit, th$p_threshold,
              if (nrow(top) > 10) "; the 10 strongest:" else if (nrow(top)) ":" else ""))
  if (nrow(top)) {
    shown <- utils::head(top, 10)
    shown <- data.frame(id = shown$id, chromosome = shown$chromosome, position = shown$position,
                        z = sprintf("%.2f", shown$z), p = formatC(shown$p, digits = 3, format = "g"),
                        `-log10 p` = sprintf("%.2f", shown$neg_log10_p),
                        `adjusted p` = formatC(shown$adjusted_p, digits = 3, format = "g"),
                        check.names = FALSE)
    print(shown, row.names = FALSE, right = TRUE)
  }
  files <- study_plot_files(plot_file)
  timed("Manhattan plot", manhattan(assoc, th, file = files[["manhattan"]], labels = 5,
                                    main = what))
  q <- timed("QQ plot", qq(assoc, file = files[["qq"]], main = what))
  cat(sprintf("\ngenomic inflation lambda = %.3f\n", q$lambda))
  cat("Manhattan plot written to", normalizePath(files[["manhattan"]]), "\n")
  cat("QQ plot written to", normalizePath(files[["qq"]]), "\n")
  invisible(th)
}

# A study on the simulated genome: a quantitative trait with a few planted
# signals, its results from the package's score statistics, written as a
# table and read back as any study's would be.
study_demo <- function(fs, opts, plot_file) {
  cat("\n== A study on this genome: a trait with 3 planted signals\n")
  set.seed(20261225)
  polymorphic <- which(!quorvex:::genotype_summary(fs)$monomorphic)
  causal <- sort(sample(polymorphic, 3))
  g <- quorvex:::genotype_rows(fs, causal, center = TRUE)
  effect <- c(0.3, -0.25, 0.22)
  y <- drop(crossprod(g / apply(g, 1, stats::sd), effect)) + stats::rnorm(fs$individuals)
  assoc <- timed("score statistics", score_assoc(fs, y))
  results <- file.path(tempdir(), "quorvex-study.tsv")
  data.table::fwrite(data.frame(ID = assoc$id, CHR = assoc$chromosome, POS = assoc$position,
                                A1 = assoc$a1, A2 = assoc$a2, Z = assoc$z, P = assoc$p),
                     results, sep = "\t", na = "NA", quote = FALSE)
  cat(sprintf("planted at %s; results written to %s\n",
              paste(fs$map$id[causal], collapse = ", "), results))
  assoc <- read_assoc(results, id = "ID", chromosome = "CHR", position = "POS", a1 = "A1",
                      a2 = "A2", z = "Z", quiet = TRUE)
  print(assoc, n = 3)
  show_study(fs, assoc, opts, plot_file, "a simulated study")
}

assoc_demo <- function(opts, plot_file) {
  assoc <- tryCatch(
    timed("read the results", read_assoc(opts$file, quiet = TRUE)),
    quorvex_file_error = function(e) fail(conditionMessage(e)),
    quorvex_argument_error = function(e) fail(conditionMessage(e))
  )
  print(assoc, n = 3)
  panel <- opts$panel
  if (is.null(panel)) {
    found <- panel_of(opts$file)
    if (is.null(found)) {
      fail("no genotype panel for '", opts$file, "': give one with --panel PREFIX (a PLINK ",
           "fileset); none is named in a PLINK .log beside the results or sits beside them.")
    }
    panel <- found$prefix
    cat("panel: ", panel, " (", found$why, ")\n", sep = "")
  }
  fs <- tryCatch(timed("read the panel's map", genotype_file(panel)),
                 quorvex_argument_error = function(e) fail(conditionMessage(e)))
  cat(sprintf("panel: %s markers, %s individuals from %s\n",
              format(fs$markers, big.mark = ","), format(fs$individuals, big.mark = ","), panel))
  model <- read_model(opts, fs)
  if (!is.null(model)) cat(model$line, "\n", sep = "")
  th <- show_study(fs, assoc, opts, plot_file, basename(opts$file), model)
  cat("\ntime taken:\n")
  cat(sprintf("  %-32s %6.2f s\n", names(timings), unlist(timings)), sep = "")
  invisible(th)
}

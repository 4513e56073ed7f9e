# A family-wise threshold for correlated test statistics, from the command line.
#
#   Rscript threshold.R [FILE.csv | GENOTYPES | RESULTS [--panel GENOTYPES]] [--alpha A]
#                       [--plot FILE] [--nsim N] [--no-center] [--header | --no-header]
#                       [--names | --no-names] [--threads T] [--window W]
#                       [--covariates FILE] [--binary FILE] [--drop-missing]
#
# Without a file, or with a genotype file (.bed, .pgen, .bgen, .vcf[.gz],
# .bcf, recognised by its name), it runs the genome path of
# genome.R beside this script (without a file, on a genome it simulates as a
# PLINK fileset, followed by a simulated study on it: the study path of
# assoc.R). With association results (PLINK 2 --glm, PLINK 1.9, REGENIE,
# SAIGE, BOLT-LMM; or any file given --panel), it runs the study path: what
# was recognised, the markers matched in the panel, the threshold of the
# tested markers, the hits and the Manhattan and QQ plots. With a CSV file, each
# row of the CSV is one variable and each column one observation. Rows are
# centred by default, so the statistics are those of a regression of a trait
# on each variable with an intercept, whose correlations are the rows'
# ordinary correlations; --no-center keeps the rows as they are, for
# statistics whose correlations are the rows' uncentred ones. Either way it
# prints which model was used, the tree threshold with the Bonferroni and
# Sidak thresholds, m_eff and a Monte Carlo check of the family-wise error at
# the tree threshold, writes the plot of the bound (PNG, PDF or SVG, by the
# file's extension), and says how long each step took.
#
# --covariates and --binary change the model to the score statistics of a
# covariate-adjusted regression (linear, or logistic for a 0/1 trait, whose
# null fit gives the weights); the model: line says which was used, and the
# Monte Carlo check simulates under the same model.
#
# `make demo` runs this script with the package installed in the project's
# .lib/; `make demo ARGS="data.csv --alpha 0.01 --plot out.pdf"` passes options.

usage <- paste(
  "usage: threshold.R [FILE.csv | GENOTYPES | RESULTS [--panel GENOTYPES]] [--alpha A]",
  "                   [--plot FILE] [--nsim N] [--no-center] [--header | --no-header]",
  "                   [--names | --no-names] [--threads T] [--window W]",
  "",
  "  FILE.csv     rows are variables, columns observations, comma-separated.",
  "  GENOTYPES    a genotype file, its format known by its name: a PLINK 1 fileset",
  "               (.bed; the prefix will do), a PLINK 2 fileset (.pgen), a .bgen,",
  "               a .vcf, .vcf.gz or .bcf (GT hard calls).",
  "               Without a file: a simulated genome as a PLINK fileset, and a",
  "               simulated study on it.",
  "  RESULTS      association results: .glm.linear, .glm.logistic(.hybrid),",
  "               .assoc, .qassoc, .assoc.linear, .assoc.logistic, .regenie, SAIGE",
  "               or BOLT-LMM output (plain or .gz)",
  "  --panel G    the genotypes the results' correlations come from, a genotype",
  "               file as above (default: the PLINK fileset the PLINK .log beside",
  "               the results names, or one beside them)",  "  --alpha A    family-wise error rate, from 1e-300 to 0.5 (default 0.05)",
  "  --plot FILE  where to write the plot: a .png, .pdf or .svg file (default:",
  "               quorvex-threshold.png in the temporary directory)",
  "  --nsim N     Monte Carlo simulations (default 10000)",
  "  --no-center  keep the rows as they are: statistics whose correlations are",
  "               the rows' uncentred correlations (default: subtract each row's",
  "               mean, for the ordinary correlations of a regression with an",
  "               intercept)",
  "  --header     line 1 of the file is a header; --no-header: it is data",
  "               (default: detected, and the reason printed)",
  "  --names      column 1 of the file holds names; --no-names: it is data",
  "               (default: detected, and the reason printed)",
  "  --threads T  threads for the native computations (default: up to 8 cores;",
  "               at most 4 per core are used)",
  "  --window W   markers the tree looks back along a chromosome (default 100)",
  "  --progress   progress bars on stderr for steps that take more than a few",
  "               seconds (the default when stderr is a terminal); --no-progress:",
  "               none",
  "  --covariates FILE  a table of covariates (whitespace- or comma-separated,",
  "               with a header): an IID or id column matching the .fam (or the",
  "               CSV's observation names), or one row per observation in order;",
  "               text columns become factors, an FID column is ignored",
  "  --binary FILE  a 0/1 trait (1 for cases): one value per line in order, or a",
  "               table with an IID or id column and the trait; its null logistic",
  "               fit on the covariates gives the weights of the score statistics",
  "  --drop-missing  leave out observations with a missing covariate or trait",
  "               (default: refuse them, naming the first)",
  sep = "\n"
)

# Stops with a message for the user; main() prints it without a traceback.
fail <- function(...) {
  stop(structure(class = c("usage_error", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

parse_args <- function(args) {
  opts <- list(file = NULL, panel = NULL, alpha = 0.05, plot = NULL, nsim = 10000,
               center = TRUE, header = NA, names = NA, threads = NULL, window = NULL,
               progress = isatty(stderr()),
               help = FALSE, covariates = NULL, binary = NULL, drop = FALSE,
               center_given = FALSE)
  value_of <- function(i, flag) {
    if (i > length(args) || startsWith(args[i], "--")) fail(flag, " needs a value.\n\n", usage)
    args[i]
  }
  number <- function(text, flag) {
    v <- suppressWarnings(as.numeric(text))
    if (is.na(v)) fail(flag, " needs a number; got '", text, "'.")
    v
  }
  # what the package takes as a count: a whole number that fits an integer
  count <- function(text, flag) {
    v <- number(text, flag)
    if (!(v >= 1 && v <= .Machine$integer.max && v == round(v))) {
      fail(flag, " must be a whole number from 1 to ", .Machine$integer.max, "; got '", text, "'.")
    }
    as.integer(v)
  }
  flags <- list("--center" = list("center", TRUE), "--no-center" = list("center", FALSE),
                "--header" = list("header", TRUE), "--no-header" = list("header", FALSE),
                "--names" = list("names", TRUE), "--no-names" = list("names", FALSE),
                "--progress" = list("progress", TRUE), "--no-progress" = list("progress", FALSE))
  i <- 1
  while (i <= length(args)) {
    a <- args[i]
    if (a %in% c("-h", "--help")) {
      opts$help <- TRUE
    } else if (a == "--alpha") {
      opts$alpha <- number(value_of(i + 1, a), a)
      if (!(opts$alpha >= 1e-300 && opts$alpha <= 0.5)) fail("--alpha must lie from 1e-300 to 0.5.")
      i <- i + 1
    } else if (a == "--panel") {
      opts$panel <- value_of(i + 1, a)
      i <- i + 1
    } else if (a == "--plot") {
      opts$plot <- value_of(i + 1, a)
      i <- i + 1
    } else if (a == "--nsim") {
      opts$nsim <- count(value_of(i + 1, a), a)
      i <- i + 1
    } else if (a == "--threads") {
      opts$threads <- count(value_of(i + 1, a), a)
      i <- i + 1
    } else if (a == "--window") {
      opts$window <- count(value_of(i + 1, a), a)
      i <- i + 1
    } else if (a %in% c("--covariates", "--binary")) {
      opts[[sub("^--", "", a)]] <- value_of(i + 1, a)
      i <- i + 1
    } else if (a == "--drop-missing") {
      opts$drop <- TRUE
    } else if (a %in% names(flags)) {
      opts[[flags[[a]][[1]]]] <- flags[[a]][[2]]
      if (flags[[a]][[1]] == "center") opts$center_given <- TRUE
    } else if (startsWith(a, "-")) {
      fail("unknown option '", a, "'.\n\n", usage)
    } else if (is.null(opts$file)) {
      opts$file <- a
    } else {
      fail("only one data file can be given; got '", opts$file, "' and '", a, "'.")
    }
    i <- i + 1
  }
  opts
}

# The plot's file is checked before any work, so that a bad path fails in a
# second rather than after the simulations; its extension picks the format.
plot_devices <- c(png = "png", pdf = "pdf", svg = "svg")

check_plot_file <- function(path) {
  ext <- tolower(tools::file_ext(path))
  if (dir.exists(path)) {
    fail("cannot write the plot to '", path, "': it is a directory; give a file ending in ",
         ".png, .pdf or .svg.")
  }
  if (!ext %in% names(plot_devices)) {
    fail("--plot must name a .png, .pdf or .svg file, the format to write; got '", path, "'.")
  }
  folder <- dirname(path)
  if (!dir.exists(folder)) {
    fail("cannot write the plot to '", path, "': the folder '", folder, "' does not exist.")
  }
  if (file.access(folder, 2) != 0 || file.exists(path) && file.access(path, 2) != 0) {
    fail("cannot write the plot to '", path, "': ",
         if (file.exists(path)) "the file" else paste0("the folder '", folder, "'"),
         " is not writable.")
  }
  # permissions can say yes where the file system says no (/proc as root, a
  # read-only mount): opening the file is the only test that does not lie
  existed <- file.exists(path)
  con <- tryCatch(suppressWarnings(file(path, open = "ab")), error = function(e) NULL)
  if (is.null(con)) fail("cannot write the plot to '", path, "': it cannot be opened for writing.")
  close(con)
  if (!existed) unlink(path)
  if (ext == "svg" && !isTRUE(capabilities("cairo"))) {
    fail("cannot write the plot to '", path, "': this R has no cairo, which SVG needs; ",
         "use .png or .pdf.")
  }
  plot_devices[[ext]]
}

open_plot <- function(path, device) {
  open <- switch(device,
    png = function() grDevices::png(path, width = 900, height = 600, res = 120),
    pdf = function() grDevices::pdf(path, width = 7.5, height = 5),
    svg = function() grDevices::svg(path, width = 7.5, height = 5)
  )
  tryCatch(open(),
           error = function(e) fail("cannot write the plot to '", path, "': ", conditionMessage(e)),
           warning = function(w) fail("cannot write the plot to '", path, "': ",
                                      conditionMessage(w)))
}

# Genotypes (0, 1, 2 copies of an allele) at `markers` loci along one
# chromosome for `individuals` people. Each haplotype carries the allele of
# the previous marker on to the next unless a historical recombination in the
# gap between them re-draws it from the marker's allele frequency; gaps are
# mostly short, with an occasional recombination hot spot that starts a new
# block. Neighbouring markers are therefore strongly, and distant ones hardly,
# correlated.
simulate_genotypes <- function(markers, individuals) {
  haplotypes <- 2 * individuals
  freq <- stats::runif(markers, 0.1, 0.5)
  redraw <- pmin(stats::rexp(markers - 1, rate = 1 / 0.06), 1)
  redraw[stats::runif(markers - 1) < 0.02] <- 1
  h <- matrix(0L, haplotypes, markers)
  h[, 1] <- stats::rbinom(haplotypes, 1, freq[1])
  for (j in 2:markers) {
    fresh <- stats::runif(haplotypes) < redraw[j - 1]
    h[fresh, j] <- stats::rbinom(sum(fresh), 1, freq[j])
    h[!fresh, j] <- h[!fresh, j - 1]
  }
  g <- t(h[seq(1, haplotypes, 2), ] + h[seq(2, haplotypes, 2), ])
  rownames(g) <- sprintf("marker%04d", seq_len(markers))
  # a marker that happens to be monomorphic carries no test
  g[apply(g, 1, function(r) any(r != r[1])), , drop = FALSE]
}

# The CSV as a numeric matrix, rows as variables; what the reader decided
# about a header and a names column is printed with its reason.
read_variables <- function(path, header, names) {
  tryCatch(quorvex::read_variables_csv(path, header = header, names = names),
           quorvex_file_error = function(e) fail(conditionMessage(e)))
}

model_na <- function(model) if (is.null(model)) "refuse" else model$na

model_line <- function(center) {
  if (center) {
    "model: rows centred; the correlations are the rows' ordinary ones"
  } else {
    "model: rows as given (--no-center); the correlations are the rows' uncentred ones"
  }
}

# A table named on the command line, read by fread, or a clear refusal.
read_table_file <- function(path, flag) {
  if (!file.exists(path) || dir.exists(path)) fail(flag, ": the file '", path, "' does not exist.")
  table <- tryCatch(data.table::fread(path, data.table = FALSE, showProgress = FALSE),
                    error = function(e) fail(flag, ": '", path, "' could not be read: ",
                                             conditionMessage(e)),
                    warning = function(w) fail(flag, ": '", path, "' could not be read: ",
                                               conditionMessage(w)))
  if (nrow(table) == 0) fail(flag, ": '", path, "' has no rows.")
  table
}

id_name <- function(table) {
  names(table)[tolower(names(table)) %in% c("iid", "id")][1]
}

# The covariates as the package takes them: a data frame, its IID or id
# column kept for matching and a family id column left out.
read_covariates <- function(path) {
  table <- read_table_file(path, "--covariates")
  if (!is.na(id_name(table))) table <- table[tolower(names(table)) != "fid"]
  if (ncol(table) < 1 + !is.na(id_name(table))) {
    fail("--covariates: '", path, "' has no covariate column.")
  }
  table
}

# The 0/1 trait in the order of the observations (ids: theirs, or NULL).
read_binary <- function(path, ids, n) {
  table <- read_table_file(path, "--binary")
  id <- id_name(table)
  if (!is.na(id)) {
    if (is.null(ids)) fail("--binary: '", path, "' has an id column, but the data have no ids.")
    traits <- setdiff(names(table), c(id, names(table)[tolower(names(table)) == "fid"]))
    if (length(traits) != 1) {
      fail("--binary: '", path, "' must hold one trait column beside its ids; it has ",
           length(traits), ".")
    }
    unknown <- setdiff(as.character(table[[id]]), ids)
    if (length(unknown)) {
      fail("--binary: ", length(unknown), " ids of '", path, "' match no individual, such as '",
           unknown[1], "'.")
    }
    y <- table[[traits]][match(ids, as.character(table[[id]]))]
  } else {
    if (ncol(table) != 1) {
      fail("--binary: '", path, "' must hold one value per line, or an IID column and the trait.")
    }
    y <- table[[1]]
    # fread takes a first line of a number for data and of a word for a header
    if (length(y) != n) {
      fail("--binary: '", path, "' has ", length(y), " values for ", n, " observations.")
    }
  }
  y <- suppressWarnings(as.numeric(y))
  bad <- which(!is.na(y) & !y %in% c(0, 1))[1]
  if (!is.na(bad)) {
    fail("--binary: the trait must be 0 (control), 1 (case) or NA; observation ", bad, " is ",
         format(y[bad]), ".")
  }
  y
}

# The model the options ask for, read and fitted before any genotype is:
# list(covariates, weights, na, line), or NULL for the plain model.
read_model <- function(opts, x) {
  if (is.null(opts$covariates) && is.null(opts$binary)) return(NULL)
  if (opts$center_given && !opts$center) {
    fail("--no-center cannot be used with --covariates or --binary: their model has an ",
         "intercept.")
  }
  if (quorvex:::is_genotype_source(x)) {
    ids <- x$samples$id
    n <- x$individuals
  } else {
    ids <- colnames(x)
    n <- ncol(x)
  }
  na <- if (opts$drop) "drop" else "refuse"
  covariates <- if (!is.null(opts$covariates)) read_covariates(opts$covariates)
  weights <- NULL
  package_error <- function(e) fail(conditionMessage(e))
  if (!is.null(opts$binary)) {
    y <- read_binary(opts$binary, ids, n)
    fit <- tryCatch(null_weights(y, covariates, x = x, na = na),
                    quorvex_argument_error = package_error)
    weights <- fit$weights
  }
  # checked here, so that a bad table fails before the trees are built
  model <- tryCatch(suppressMessages(quorvex:::check_model(x, covariates, NULL, weights, na)),
                    quorvex_argument_error = package_error)
  k <- model$k - 1L
  line <- paste0(
    "model: ", if (is.null(weights)) "linear" else "logistic", " score statistics",
    if (!is.null(weights)) paste0(" for the 0/1 trait of ", opts$binary),
    ", adjusted for ", k, " covariate", if (k == 1) "" else "s",
    if (!is.null(opts$covariates)) paste0(" from ", opts$covariates), " and the intercept",
    if (!is.null(weights)) "; weights from its null logistic fit",
    if (model$dropped_observations > 0) paste0("; ", model$dropped_observations,
                                               " observations with missing values left out"))
  list(covariates = covariates, weights = weights, na = na, line = line)
}

# A genotype file of any format the package reads, or a fileset's prefix.
is_genotype_file <- function(path) !is.na(quorvex:::genotype_kind(path))

script_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(file[1]))
}

# Runs expr, remembering how long it took under the given name.
timings <- list()
timed <- function(name, expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  timings[[name]] <<- proc.time()[["elapsed"]] - t0
  value
}

main <- function(args) {
  opts <- parse_args(args)
  if (opts$help) {
    cat(usage, "\n")
    return(invisible())
  }
  suppressPackageStartupMessages(library(quorvex))
  threads <- opts$threads
  if (is.null(threads)) threads <- min(8L, max(1L, parallel::detectCores(), na.rm = TRUE))
  options(quorvex.threads = as.integer(threads))
  # progress bars on stderr, so that stdout stays the results
  if (opts$progress) {
    options(progressr.enable = TRUE)
    progressr::handlers(progressr::handler_txtprogressbar(file = stderr()))
  }
  plot_file <- opts$plot
  if (is.null(plot_file)) plot_file <- file.path(dirname(tempdir()), "quorvex-threshold.png")
  device <- check_plot_file(plot_file)
  source(file.path(script_dir(), "assoc.R"), local = TRUE)
  if (!is.null(opts$file) && (!is.null(opts$panel) || is_results(opts$file))) {
    if (!file.exists(opts$file)) fail("'", opts$file, "' does not exist.")
    return(assoc_demo(opts, plot_file))
  }
  if (is.null(opts$file) || is_genotype_file(opts$file)) {
    source(file.path(script_dir(), "genome.R"), local = TRUE)
    return(genome_demo(opts, plot_file, device))
  }

  if (is.null(opts$file)) {
    set.seed(20261222)
    x <- timed("simulate genotypes", simulate_genotypes(2000, 500))
    what <- sprintf("%d simulated markers along a chromosome, %d individuals", nrow(x), ncol(x))
    read_how <- NULL
  } else {
    x <- timed("read the CSV file", read_variables(opts$file, opts$header, opts$names))
    what <- sprintf("%d variables, %d observations from %s", nrow(x), ncol(x), opts$file)
    read_how <- attr(x, "layout")$why
    set.seed(1)
  }
  model <- read_model(opts, x)
  cat("quorvex:", what, "\n")
  if (!is.null(read_how)) cat(sprintf("read: %s\n", read_how), sep = "")
  cat(if (is.null(model)) model_line(opts$center) else model$line, "\n\n", sep = "")

  # the package names its argument x; here x is the user's file
  th <- tryCatch(
    timed("tree and threshold", critical_value(x, alpha = opts$alpha, progress = opts$progress,
                                               center = opts$center,
                                               covariates = model$covariates,
                                               weights = model$weights, na = model_na(model))),
    quorvex_argument_error = function(e) {
      fail("the data cannot be used: ", conditionMessage(e))
    }
  )
  mc <- timed(sprintf("Monte Carlo, %d simulations", opts$nsim),
              fwer_mc(x, th$crit, nsim = opts$nsim, progress = opts$progress,
                      center = opts$center, covariates = model$covariates,
                      weights = model$weights, na = model_na(model)))

  rows <- c(
    sprintf("tree threshold (alpha = %s)", format(opts$alpha)),
    "Bonferroni threshold",
    paste(quorvex:::sidak_label(), "threshold"),
    "m_eff (Bonferroni-equivalent tests)",
    "Monte Carlo FWER at the tree threshold"
  )
  values <- c(
    sprintf("%.4f", th$crit),
    sprintf("%.4f", th$bonferroni),
    sprintf("%.4f", th$sidak),
    sprintf("%.1f of %d", th$m_eff, th$tests),
    sprintf("%.4f (se %.4f)", mc$fwer, mc$se)
  )
  width <- max(nchar(rows))
  cat(sprintf("  %s  %s\n", formatC(rows, width = -width), values), sep = "")

  timed("plot", {
    open_plot(plot_file, device)
    tryCatch(plot(th, main = what, cex.main = 0.8), finally = grDevices::dev.off())
  })
  if (!file.exists(plot_file)) fail("the plot could not be written to '", plot_file, "'.")
  cat("\nplot written to", normalizePath(plot_file), "\n\n")
  cat("time taken:\n")
  cat(sprintf("  %-32s %6.2f s\n", names(timings), unlist(timings)), sep = "")
  invisible(th)
}

status <- tryCatch({
  main(commandArgs(trailingOnly = TRUE))
  0L
}, error = function(e) {
  message("threshold.R: ", conditionMessage(e))
  1L
})
quit(save = "no", status = status)

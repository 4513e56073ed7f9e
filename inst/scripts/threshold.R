# A family-wise threshold for correlated test statistics, from the command line.
#
#   Rscript threshold.R [FILE.csv] [--alpha A] [--plot FILE.png] [--nsim N]
#                       [--center] [--threads T]
#
# Without a file it simulates genotypes along a chromosome. With a file, each
# row of the CSV is one variable and each column one observation; the
# statistics are those whose correlations are the rows' uncentred
# correlations (with --center, the rows' ordinary correlations). Either way it
# prints the chain threshold with the Bonferroni and Sidak thresholds, m_eff
# and a Monte Carlo check of the family-wise error at the chain threshold,
# writes the plot of the bound to a PNG, and says how long each step took.
#
# `make demo` runs this script with the package installed in the project's
# .lib/; `make demo ARGS="data.csv --alpha 0.01 --plot out.png"` passes options.

usage <- paste(
  "usage: threshold.R [FILE.csv] [--alpha A] [--plot FILE.png] [--nsim N] [--center] [--threads T]",
  "",
  "  FILE.csv     rows are variables, columns observations; a header row and a",
  "               first column of row names are recognised and skipped.",
  "               Without a file: simulated genotypes along a chromosome.",
  "  --alpha A    family-wise error rate, from 1e-300 to 0.5 (default 0.05)",
  "  --plot FILE  where to write the plot (default: quorvex-threshold.png in",
  "               the temporary directory)",
  "  --nsim N     Monte Carlo simulations (default 10000)",
  "  --center     subtract each row's mean first, for statistics whose correlations",
  "               are the rows' ordinary (centred) correlations",
  "  --threads T  threads for the native computations (default: up to 8 cores)",
  sep = "\n"
)

# Stops with a message for the user; main() prints it without a traceback.
fail <- function(...) {
  stop(structure(class = c("usage_error", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

parse_args <- function(args) {
  opts <- list(file = NULL, alpha = 0.05, plot = NULL, nsim = 10000, center = FALSE,
               threads = NULL, help = FALSE)
  value_of <- function(i, flag) {
    if (i > length(args) || startsWith(args[i], "--")) fail(flag, " needs a value.\n\n", usage)
    args[i]
  }
  number <- function(text, flag) {
    v <- suppressWarnings(as.numeric(text))
    if (is.na(v)) fail(flag, " needs a number; got '", text, "'.")
    v
  }
  i <- 1
  while (i <= length(args)) {
    a <- args[i]
    if (a %in% c("-h", "--help")) {
      opts$help <- TRUE
    } else if (a == "--alpha") {
      opts$alpha <- number(value_of(i + 1, a), a)
      if (!(opts$alpha >= 1e-300 && opts$alpha <= 0.5)) fail("--alpha must lie from 1e-300 to 0.5.")
      i <- i + 1
    } else if (a == "--plot") {
      opts$plot <- value_of(i + 1, a)
      i <- i + 1
    } else if (a == "--nsim") {
      opts$nsim <- number(value_of(i + 1, a), a)
      if (opts$nsim < 1 || opts$nsim != round(opts$nsim)) fail("--nsim must be a positive whole number.")
      i <- i + 1
    } else if (a == "--threads") {
      opts$threads <- number(value_of(i + 1, a), a)
      if (opts$threads < 1 || opts$threads != round(opts$threads)) {
        fail("--threads must be a positive whole number.")
      }
      i <- i + 1
    } else if (a == "--center") {
      opts$center <- TRUE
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

# Genotypes (0, 1, 2 copies of an allele) at `markers` loci along one
# chromosome for `individuals` people. Each haplotype carries the allele of
# the previous marker on to the next unless a historical recombination in the
# gap between them re-draws it from the marker's allele frequency; gaps are
# mostly short, with an occasional recombination hot spot that starts a new
# block. Neighbouring markers are therefore strongly, and distant ones hardly,
# correlated. The rows are centred, as the statistics of a test of each marker
# against a trait are.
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
  g <- g - rowMeans(g)
  # a marker that happens to be monomorphic carries no test
  g[rowSums(g != 0) > 0, , drop = FALSE]
}

is_number <- function(cells) {
  !is.na(suppressWarnings(as.numeric(cells))) | toupper(cells) %in% c("NA", "NAN", "")
}

# The CSV as a numeric matrix, rows as variables. A first row that is not all
# numbers is taken as a header, a first column that is not all numbers as row
# names; any other cell that is not a finite number is reported by its row
# (counted in the file, blank lines skipped) and its data column.
read_variables <- function(path) {
  if (!file.exists(path)) fail("cannot find the file '", path, "'.")
  if (dir.exists(path)) fail("'", path, "' is a directory, not a CSV file.")
  if (file.size(path) == 0) fail("'", path, "' is empty.")
  cells <- tryCatch(
    utils::read.csv(path, header = FALSE, colClasses = "character", strip.white = TRUE,
                    na.strings = character(0), blank.lines.skip = TRUE, fill = TRUE),
    error = function(e) fail("cannot read '", path, "' as a CSV file: ", conditionMessage(e))
  )
  cells <- as.matrix(cells)
  if (nrow(cells) == 0 || ncol(cells) == 0) fail("'", path, "' holds no data.")
  line <- seq_len(nrow(cells))
  header <- !all(is_number(cells[1, -1])) || (ncol(cells) == 1 && !is_number(cells[1, 1]))
  if (header) {
    cells <- cells[-1, , drop = FALSE]
    line <- line[-1]
  }
  names <- NULL
  if (ncol(cells) > 1 && nrow(cells) > 0 && !all(is_number(cells[, 1]))) {
    names <- cells[, 1]
    cells <- cells[, -1, drop = FALSE]
  }
  values <- suppressWarnings(matrix(as.numeric(cells), nrow(cells), ncol(cells)))
  bad <- which(!is.finite(values), arr.ind = TRUE)
  if (nrow(bad)) {
    r <- bad[1, 1]
    cell <- cells[bad[1, 1], bad[1, 2]]
    what <- if (cell == "") "is empty" else paste0("holds '", cell, "', which is not a finite number")
    fail("'", path, "': row ", line[r], ", data column ", bad[1, 2], " ", what,
         if (nrow(bad) > 1) paste0(" (", nrow(bad) - 1, " more cells are not numbers)"),
         ". Every cell must be a number: rows are variables, columns observations.")
  }
  if (nrow(values) < 2) {
    fail("'", path, "' has ", if (nrow(values) == 1) "only 1 data row" else "no data rows",
         "; a threshold needs at least 2 variables, one per row (columns are observations).")
  }
  rownames(values) <- names
  values
}

# Runs expr, remembering how long it took under the given name.
timings <- list()
timed <- function(name, expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  timings[[name]] <<- proc.time()[["elapsed"]] - t0
  value
}

sidak_name <- function() if (isTRUE(l10n_info()[["UTF-8"]])) "\u0160id\u00e1k" else "Sidak"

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
  plot_file <- opts$plot
  if (is.null(plot_file)) plot_file <- file.path(dirname(tempdir()), "quorvex-threshold.png")
  # found out now rather than after the simulations
  if (!dir.exists(dirname(plot_file))) {
    fail("cannot write the plot to '", plot_file, "': the folder '", dirname(plot_file),
         "' does not exist.")
  }

  if (is.null(opts$file)) {
    set.seed(20261222)
    x <- timed("simulate genotypes", simulate_genotypes(2000, 500))
    what <- sprintf("%d simulated markers along a chromosome, %d individuals", nrow(x), ncol(x))
  } else {
    x <- timed("read the CSV file", read_variables(opts$file))
    if (opts$center) x <- x - rowMeans(x)
    what <- sprintf("%d variables, %d observations from %s%s", nrow(x), ncol(x), opts$file,
                    if (opts$center) " (rows centred)" else "")
    set.seed(1)
  }
  cat("quorvex:", what, "\n\n")

  # the package names its argument x; here x is the user's file
  th <- tryCatch(
    timed("chain and threshold", critical_value(x, alpha = opts$alpha)),
    quorvex_argument_error = function(e) {
      fail("the data cannot be used: ", conditionMessage(e))
    }
  )
  mc <- timed(sprintf("Monte Carlo, %d simulations", as.integer(opts$nsim)),
              fwer_mc(x, th$crit, nsim = opts$nsim))

  rows <- c(
    sprintf("chain threshold (alpha = %s)", format(opts$alpha)),
    "Bonferroni threshold",
    paste(sidak_name(), "threshold"),
    "m_eff (independent tests, same threshold)",
    "Monte Carlo FWER at the chain threshold"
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
    tryCatch(grDevices::png(plot_file, width = 900, height = 600, res = 120),
             error = function(e) fail("cannot write the plot to '", plot_file, "': ",
                                      conditionMessage(e)),
             warning = function(w) fail("cannot write the plot to '", plot_file, "': ",
                                        conditionMessage(w)))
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

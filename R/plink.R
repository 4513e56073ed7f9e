# PLINK 1 binary filesets (.bed, .bim, .fam) as genotype sources.
#
# A fileset is described, never loaded: plink_fileset() reads the map and
# counts the individuals, checks the .bed header and size against them, and
# returns the paths and counts. The genotypes stay in the .bed and are decoded
# a block of markers at a time by the native reader, so a genome of a million
# markers costs its map in memory, not its genotypes. Every check runs before
# anything is returned, so a fileset that exists is one that can be read.

bed_magic <- as.raw(c(0x6c, 0x1b))

# Every refusal of a file is an argument error, so that callers catch every
# refusal of the input alike; the helpers are named check_* so that the error
# is attributed to the user's call. A reader's own failure is caught as a value
# and signalled outside its handler, for the same reason.

# A whitespace-separated table with the identifiers as text (the numbers are
# left to fread: a million distinct positions as strings would cost seconds)
# and blank lines skipped. Ragged lines are filled and found by the caller:
# without fill, fread takes the lines before a ragged one for a preamble and
# drops them without a word. A warning refuses the file too, but only once
# fread has finished: leaving it mid-call would upset its next call.
read_table_or_condition <- function(path, text_columns) {
  warned <- NULL
  # fread refuses a column class for a column the file does not have
  first <- tryCatch(scan(path, what = "", nlines = 1, quiet = TRUE), error = function(e) e)
  if (inherits(first, "condition")) return(first)
  text_columns <- text_columns[text_columns <= length(first)]
  table <- withCallingHandlers(
    tryCatch(data.table::fread(path, header = FALSE, sep = "auto",
                               colClasses = list(character = text_columns), fill = TRUE,
                               blank.lines.skip = TRUE, na.strings = NULL,
                               showProgress = FALSE, data.table = FALSE),
             error = function(e) e),
    warning = function(w) {
      if (is.null(warned)) warned <<- w
      invokeRestart("muffleWarning")
    })
  if (inherits(table, "condition")) table else if (!is.null(warned)) warned else table
}

# The first line with a field missing in the first `fields` columns, or NA:
# fill gives "" for a missing text field and NA for a missing number.
short_line <- function(table, fields) {
  absent <- function(v) if (is.character(v)) v == "" else is.na(v)
  short <- Reduce(`|`, lapply(table[seq_len(min(fields, ncol(table)))], absent))
  which(short)[1]
}

# A column of numbers (text where fread found something else); the first
# line that is not one.
numeric_column <- function(v) {
  out <- if (is.numeric(v)) as.double(v) else suppressWarnings(as.numeric(v))
  list(value = out, bad = which(is.na(out))[1])
}

check_plink_paths <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1 || is.na(prefix) || !nzchar(prefix)) {
    argument_error("prefix must be a single string, the path of a PLINK fileset without ",
                   "its extension (or of its .bed, .bim or .fam); it is ",
                   describe_value(prefix), ".")
  }
  stem <- sub("\\.(bed|bim|fam)$", "", path.expand(prefix), ignore.case = TRUE)
  list(bed = paste0(stem, ".bed"), bim = paste0(stem, ".bim"), fam = paste0(stem, ".fam"))
}

check_file_exists <- function(path, what) {
  if (!file.exists(path) || dir.exists(path)) {
    argument_error("The ", what, " file '", path, "' does not exist.")
  }
  normalizePath(path)
}

# The .bim: chromosome, marker id, genetic position, base-pair position and
# the two alleles, whitespace-separated, one marker per line.
check_bim <- function(path) {
  bim <- read_table_or_condition(path, c(1, 2, 5, 6))
  if (inherits(bim, "condition")) {
    argument_error("The .bim file '", path, "' could not be read as a PLINK map: ",
                   conditionMessage(bim))
  }
  if (nrow(bim) == 0) argument_error("The .bim file '", path, "' lists no markers.")
  short <- short_line(bim, 6)
  if (ncol(bim) != 6 || !is.na(short)) {
    argument_error("The .bim file '", path, "' must have 6 columns (chromosome, id, cM, ",
                   "position, allele 1, allele 2) on every line; ",
                   if (ncol(bim) > 6) paste0("some line has ", ncol(bim))
                   else paste0("line ", if (is.na(short)) 1 else short, " has fewer"), ".")
  }
  cm <- numeric_column(bim[[3]])
  position <- numeric_column(bim[[4]])
  bad <- which(is.na(position$value) | position$value != round(position$value))[1]
  if (!is.na(cm$bad) || !is.na(bad)) {
    argument_error("The .bim file '", path, "' has a ",
                   if (!is.na(bad)) "position that is not a whole number" else "cM that is not a number",
                   " on line ", if (!is.na(bad)) bad else cm$bad, ".")
  }
  position <- position$value
  if (all(abs(position) <= .Machine$integer.max)) position <- as.integer(position)
  data.frame(chromosome = bim[[1]], id = bim[[2]], cm = cm$value, position = position,
             a1 = bim[[5]], a2 = bim[[6]], stringsAsFactors = FALSE)
}

# The individuals of a .fam: family and individual ids (the other columns,
# parents, sex and phenotype, are not needed).
check_fam <- function(path) {
  fam <- read_table_or_condition(path, 1:2)
  if (inherits(fam, "condition")) {
    argument_error("The .fam file '", path, "' could not be read: ", conditionMessage(fam))
  }
  if (nrow(fam) == 0) argument_error("The .fam file '", path, "' lists no individuals.")
  if (ncol(fam) < 2 || !is.na(short_line(fam, 2))) {
    argument_error("The .fam file '", path, "' must have a family and an individual id on every line.")
  }
  data.frame(family = fam[[1]], id = fam[[2]], stringsAsFactors = FALSE)
}

# The header and size of the .bed against the counts from .bim and .fam.
check_bed <- function(path, individuals, markers) {
  head <- tryCatch(readBin(path, "raw", n = 3), error = function(e) e, warning = function(w) w)
  if (inherits(head, "condition")) {
    argument_error("The .bed file '", path, "' cannot be read: ", conditionMessage(head))
  }
  if (length(head) < 3 || !identical(head[1:2], bed_magic)) {
    argument_error("The .bed file '", path, "' is not a PLINK 1 binary genotype file: it does ",
                   "not start with the bytes 0x6c 0x1b.")
  }
  if (head[3] == as.raw(0)) {
    argument_error("The .bed file '", path, "' is in individual-major mode, which is not ",
                   "supported; convert it to SNP-major with plink --make-bed.")
  }
  if (head[3] != as.raw(1)) {
    argument_error("The .bed file '", path, "' has an unknown mode byte (neither SNP-major 0x01 ",
                   "nor individual-major 0x00).")
  }
  expected <- 3 + markers * ceiling(individuals / 4)
  size <- file.size(path)
  if (size != expected) {
    argument_error("The .bed file '", path, "' has ", format(size, scientific = FALSE),
                   " bytes, but its ", markers, " markers (lines of the .bim) of ", individuals,
                   " individuals (lines of the .fam) need ", format(expected, scientific = FALSE),
                   if (size < expected) ": it is truncated, or the .bim or .fam lists too many."
                   else ": the .bim or .fam lists too few.")
  }
  invisible(path)
}

new_fileset <- function(bed, bim, fam, map, samples) {
  structure(list(bed = bed, bim = bim, fam = fam, individuals = nrow(samples),
                 markers = nrow(map), map = map, samples = samples),
            class = "quorvex_plink")
}

#' Describe a PLINK 1 binary fileset
#'
#' Reads the map (`.bim`) and the individuals (`.fam`) of a PLINK 1 binary
#' fileset and checks its genotype file (`.bed`): the magic bytes, SNP-major
#' mode, and a size that matches the number of markers and individuals. The
#' genotypes are not loaded: functions that take the fileset decode them from
#' the `.bed` a block of markers at a time.
#'
#' Genotypes are counts of the first allele of the `.bim` (its column 5,
#' PLINK's A1): homozygous A1 is 2, heterozygous 1, homozygous A2 0. A
#' missing genotype takes the mean of the marker's observed counts.
#'
#' @param prefix Path of the fileset without extension, or of any of its
#'   three files (`"study"`, `"study.bed"`, ...). A `BEDMatrix` object
#'   (package BEDMatrix, individuals in rows) is accepted too: its `.bed` is
#'   used, with the `.bim` and `.fam` beside it, or, when they are missing,
#'   a map built from its column names on one unknown chromosome (`"0"`).
#' @param individuals `NULL` for every individual of the `.fam`, or the ones
#'   to use: whole numbers (their lines in the `.fam`) or individual ids.
#' @param ld_individuals `NULL`, or a number n of individuals: the
#'   correlations that build the tree are then estimated from a random n of
#'   the chosen individuals (drawn with R's generator when the fileset is
#'   described, so [set.seed()] makes it reproducible), while simulations and
#'   permutations use all of them. The threshold moves little with n: on a
#'   simulated fileset of p = 100,000 markers and N = 50,000 individuals
#'   (`bench/biobank.R`, alpha = 0.05) it was 4.9668 from all of them and
#'   4.9668, 4.9667, 4.9666 and 4.9663 from n = 20,000, 10,000, 5,000 and
#'   2,000, while the tree took 18, 14, 11 and 10 s instead of 37 s.
#' @return An object of class `quorvex_plink`: a list with the paths `bed`,
#'   `bim` and `fam`, the counts `individuals` and `markers`, `map` (a data
#'   frame with columns `chromosome`, `id`, `cm`, `position`, `a1`, `a2`, one
#'   row per marker in file order) and `samples` (family and individual ids).
#'   A missing, unreadable or mismatched file is an error of class
#'   `quorvex_argument_error` naming the file.
#' @examples
#' prefix <- file.path(tempdir(), "example")
#' simulate_plink(prefix, markers = 60, individuals = 10, chromosomes = 2, seed = 1)
#' fs <- plink_fileset(prefix)
#' fs
#' head(fs$map)
#' @export
plink_fileset <- function(prefix, individuals = NULL, ld_individuals = NULL) {
  fs <- if (inherits(prefix, "BEDMatrix")) {
    check_bedmatrix_fileset(prefix)
  } else {
    paths <- check_plink_paths(prefix)
    bed <- check_file_exists(paths$bed, ".bed")
    bim <- check_file_exists(paths$bim, ".bim")
    fam <- check_file_exists(paths$fam, ".fam")
    map <- check_bim(bim)
    samples <- check_fam(fam)
    check_bed(bed, nrow(samples), nrow(map))
    new_fileset(bed, bim, fam, map, samples)
  }
  if (is.null(individuals) && is.null(ld_individuals)) return(fs)
  # a subset is read through the raw reader and the imputing layer
  fields <- subset_fields(fs$samples, bed_native(fs), individuals, ld_individuals,
                          paste0("fileset '", sub("\\.bed$", "", fs$bed), "'"))
  fs$file_individuals <- fs$individuals
  fs[names(fields)] <- fields
  fs
}

# A BEDMatrix keeps the path of its .bed; its dimnames are "FID_IID" for
# individuals and "ID_A1" for markers unless it was opened with simple names.
check_bedmatrix_fileset <- function(x) {
  bed <- check_file_exists(x@path, ".bed")
  n <- x@dims[1]
  p <- x@dims[2]
  paths <- check_plink_paths(bed)
  map <- if (file.exists(paths$bim)) check_bim(paths$bim) else map_from_names(colnames(x), p)
  samples <- if (file.exists(paths$fam)) check_fam(paths$fam) else samples_from_names(rownames(x), n)
  if (nrow(map) != p || nrow(samples) != n) {
    argument_error("The BEDMatrix of '", bed, "' has ", n, " individuals and ", p,
                   " markers, but the files beside it list ", nrow(samples), " and ", nrow(map), ".")
  }
  check_bed(bed, n, p)
  new_fileset(bed, if (file.exists(paths$bim)) normalizePath(paths$bim) else NA_character_,
              if (file.exists(paths$fam)) normalizePath(paths$fam) else NA_character_,
              map, samples)
}

map_from_names <- function(names, p) {
  id <- if (is.null(names)) paste0("marker", seq_len(p)) else names
  data.frame(chromosome = rep("0", p), id = id, cm = rep(0, p), position = seq_len(p),
             a1 = rep(NA_character_, p), a2 = rep(NA_character_, p), stringsAsFactors = FALSE)
}

samples_from_names <- function(names, n) {
  id <- if (is.null(names)) paste0("individual", seq_len(n)) else names
  data.frame(family = id, id = id, stringsAsFactors = FALSE)
}

#' @export
print.quorvex_plink <- function(x, ...) {
  cat("PLINK fileset ", sub("\\.bed$", "", x$bed), "\n", sep = "")
  print_genotype_counts(x)
  invisible(x)
}

# TRUE for the inputs that are decoded from a .bed rather than held as a
# matrix.
is_genotype_source <- function(x) inherits(x, c("quorvex_plink", "quorvex_genotypes", "BEDMatrix"))

as_genotype_source <- function(x) {
  if (inherits(x, c("quorvex_plink", "quorvex_genotypes"))) return(x)
  if (inherits(x, "BEDMatrix")) return(check_bedmatrix_fileset(x))
  argument_error("x must be a genotype source (plink_fileset(), pgen_fileset(), bgen_file(), ",
                 "vcf_file(), genotype_file()) or a BEDMatrix object; it is ",
                 describe_value(x), ".")
}

check_rows <- function(rows, p) {
  if (is.null(rows)) return(seq_len(p))
  if (!is.numeric(rows) || anyNA(rows) || any(rows < 1 | rows > p | rows != round(rows))) {
    argument_error("rows must be whole numbers from 1 to the number of markers (", p, ").")
  }
  rows
}

# The genotypes of the chosen markers as a markers x individuals double
# matrix: counts of A1, missing ones at the marker's mean, minus the mean
# when centred. For small uses; the genome path streams instead.
genotype_rows <- function(source, rows = NULL, center = FALSE) {
  fs <- as_genotype_source(source)
  rows <- check_rows(rows, fs$markers)
  out <- if (is.null(fs$native)) {
    .Call("quorvex_bed_read", fs$bed, fs$individuals, fs$markers, rows, isTRUE(center),
          PACKAGE = "quorvex")
  } else {
    .Call("quorvex_source_read", fs$native, as.double(rows), as.integer(isTRUE(center)),
          PACKAGE = "quorvex")
  }
  dimnames(out) <- list(fs$map$id[rows], fs$samples$id)
  out
}

# The file's own values of the chosen rows: counts or dosages, NA missing.
raw_genotype_rows <- function(fs, rows = seq_len(fs$markers)) {
  native <- if (is.null(fs$native)) bed_native(fs) else fs$native
  .Call("quorvex_source_read", native, as.double(rows), -1L, PACKAGE = "quorvex")
}

bed_native <- function(fs, individuals = NULL) {
  list(kind = "bed", path = fs$bed,
       samples = if (is.null(fs$file_individuals)) fs$individuals else fs$file_individuals,
       markers = fs$markers, individuals = individuals)
}

# One row per marker: how many individuals carry 0, 1 or 2 copies of A1 and
# how many are missing, the mean of the observed counts (NA when none is) and
# whether the marker has no variation once missing values take the mean.
genotype_summary <- function(source, threads = getOption("quorvex.threads", 1L)) {
  fs <- as_genotype_source(source)
  threads <- check_threads(threads)
  s <- .Call("quorvex_bed_summary", fs$bed, bed_native(fs)$samples, fs$markers, threads,
             PACKAGE = "quorvex")
  s$mean[is.nan(s$mean)] <- NA_real_
  s$monomorphic <- s$monomorphic == 1L
  as.data.frame(s)
}

check_genotypes <- function(x) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x) && all(is.na(x)))) {
    argument_error("x must be a numeric matrix of genotypes (markers in rows, individuals in ",
                   "columns); it is ", describe_value(x), ".")
  }
  if (nrow(x) < 1 || ncol(x) < 1) {
    argument_error("x must have at least one marker (row) and one individual (column).")
  }
  bad <- which(!is.na(x) & !(x %in% c(0, 1, 2)))
  if (length(bad)) {
    i <- (bad[1] - 1) %% nrow(x) + 1
    j <- (bad[1] - 1) %/% nrow(x) + 1
    argument_error("x must hold genotypes 0, 1, 2 or NA (counts of the first allele); ",
                   cell_label(x, i, j), " is ", format(x[bad[1]]), ".")
  }
  x
}

check_labels <- function(v, p, name, whole = FALSE) {
  if (length(v) != p || anyNA(v) || whole && (!is.numeric(v) || any(v != round(v)))) {
    argument_error(name, " must give one ", if (whole) "whole number" else "label",
                   " per row of x (", p, "), without NA.")
  }
  v
}

#' Write genotypes as a PLINK 1 binary fileset
#'
#' Writes `prefix.bed` (SNP-major), `prefix.bim` and `prefix.fam` from a
#' matrix of genotypes with markers in rows and individuals in columns. Each
#' file appears only once it is complete.
#'
#' @param x Integer or double matrix of counts of the first allele (0, 1, 2)
#'   or `NA` for a missing genotype; markers in rows, individuals in columns
#'   (with `variables = "columns"`, or for a data frame, the other way round).
#'   Or a genotype source of any format ([genotype_file()] and the format
#'   constructors): it is converted a block of markers at a time with its own
#'   map and chosen individuals (the other arguments are then not used), a
#'   dosage within 0.1 of 0, 1 or 2 becoming that hard call and any other a
#'   missing genotype, as PLINK 2's default hard-call threshold does.
#' @param variables Where `x` holds its markers: `"rows"` or `"columns"`.
#' @param prefix Path of the fileset without extension.
#' @param chromosome One chromosome label per row of `x`.
#' @param position One base-pair position (whole number) per row of `x`.
#' @param id Marker ids; the row names of `x`, or `snp1`, `snp2`, ...
#' @param individuals Individual ids; the column names of `x`, or `ind1`, ...
#' @param a1,a2 The first (counted) and second allele of every marker.
#' @return `prefix`, invisibly.
#' @examples
#' g <- matrix(c(0, 1, 2, NA, 2, 2, 1, 0), nrow = 2, byrow = TRUE)
#' prefix <- file.path(tempdir(), "written")
#' write_plink(g, prefix, chromosome = c(1, 1), position = c(1000, 2000))
#' plink_fileset(prefix)
#' @export
write_plink <- function(x, prefix, chromosome = rep(1L, nrow(x)), position = seq_len(nrow(x)),
                        id = rownames(x), individuals = colnames(x), a1 = "A", a2 = "G",
                        variables = c("rows", "columns")) {
  if (is_genotype_source(x)) return(convert_to_plink(as_genotype_source(x), prefix))
  x <- orient_x(x, variables, !missing(variables))
  x <- check_genotypes(x)
  paths <- check_plink_paths(prefix)
  p <- nrow(x)
  n <- ncol(x)
  chromosome <- check_labels(chromosome, p, "chromosome")
  position <- check_labels(position, p, "position", whole = TRUE)
  if (is.null(id)) id <- paste0("snp", seq_len(p))
  if (is.null(individuals)) individuals <- paste0("ind", seq_len(n))
  id <- check_labels(id, p, "id")
  individuals <- check_labels(individuals, n, "individuals")
  for (dir in unique(dirname(unlist(paths)))) {
    if (!dir.exists(dir)) argument_error("prefix must be in an existing folder; '", dir, "' is not one.")
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  .Call("quorvex_bed_write", paths$bed, x, PACKAGE = "quorvex")
  bim <- data.frame(chromosome, id, cm = 0, position = format(position, scientific = FALSE, trim = TRUE),
                    a1 = rep_len(a1, p), a2 = rep_len(a2, p))
  data.table::fwrite(bim, paths$bim, sep = "\t", col.names = FALSE, quote = FALSE)
  fam <- data.frame(individuals, individuals, 0L, 0L, 0L, -9L)
  data.table::fwrite(fam, paths$fam, sep = " ", col.names = FALSE, quote = FALSE)
  invisible(prefix)
}

# A genotype source of any format as a .bed fileset, streamed a block of
# markers at a time: its map and its chosen individuals, dosages as the
# nearest hard call when within 0.1 of it and missing otherwise.
convert_to_plink <- function(fs, prefix) {
  paths <- check_plink_paths(prefix)
  for (dir in unique(dirname(unlist(paths)))) {
    if (!dir.exists(dir)) argument_error("prefix must be in an existing folder; '", dir, "' is not one.")
  }
  native <- if (is.null(fs$native)) bed_native(fs) else fs$native
  .Call("quorvex_source_write_bed", native, as.double(seq_len(fs$markers)), paths$bed,
        PACKAGE = "quorvex")
  map <- fs$map
  bim <- data.frame(map$chromosome, map$id, if (is.null(map$cm)) 0 else map$cm,
                    format(map$position, scientific = FALSE, trim = TRUE), map$a1, map$a2)
  data.table::fwrite(bim, paths$bim, sep = "\t", col.names = FALSE, quote = FALSE)
  fam <- data.frame(fs$samples$family, fs$samples$id, 0L, 0L, 0L, -9L)
  data.table::fwrite(fam, paths$fam, sep = " ", col.names = FALSE, quote = FALSE)
  invisible(prefix)
}

check_rate <- function(v, name, below_one = FALSE) {
  ok <- is.numeric(v) && length(v) == 1 && !is.na(v) && v >= 0 && (if (below_one) v < 1 else v <= 1)
  if (!ok) {
    argument_error(name, " must be a single number in [0, 1", if (below_one) ")" else "]",
                   "; it is ", describe_value(v), ".")
  }
  as.double(v)
}

#' Simulate a genome as a PLINK 1 binary fileset
#'
#' Writes `prefix.bed`, `prefix.bim` and `prefix.fam` for `individuals`
#' unrelated individuals and `markers` markers spread evenly over
#' `chromosomes` chromosomes. Markers come in LD blocks of `block[1]` to
#' `block[2]` markers: in each block every chromosome copy carries one of 16
#' founder haplotypes, kept across a block boundary or, with probability
#' `recombination`, drawn afresh, so correlations are strong within a block
#' and fade along the chromosome. A fraction `monomorphic` of the markers has
#' no variation, and each genotype is missing with probability `missing`.
#'
#' The files depend on `seed` alone, not on `threads`: every draw is SplitMix64
#' applied to the seed and the coordinates of the draw (chromosome, block,
#' marker, individual). The `.bed` is written as it is generated, in batches
#' of a few megabytes, so memory stays small at any size.
#'
#' @param prefix Path of the fileset without extension, in an existing folder.
#' @param markers,individuals Numbers of markers and individuals.
#' @param chromosomes Number of chromosomes, labelled 1, 2, ...
#' @param missing Probability that a genotype is missing, in \[0, 1).
#' @param seed Whole number from 0 to 2^53.
#' @param monomorphic Probability that a marker is monomorphic.
#' @param recombination Probability that a chromosome copy changes haplotype
#'   at a block boundary.
#' @param block Shortest and longest LD block, in markers.
#' @param spacing Mean distance between markers, in base pairs; the genetic
#'   map is 1 cM per megabase.
#' @param threads Number of threads.
#' @param progress Whether to show a progress bar on long runs.
#' @return `prefix`, invisibly.
#' @examples
#' prefix <- file.path(tempdir(), "sim")
#' simulate_plink(prefix, markers = 200, individuals = 20, chromosomes = 2,
#'                missing = 0.02, seed = 3)
#' fs <- plink_fileset(prefix)
#' fs
#' @export
simulate_plink <- function(prefix, markers = 10000, individuals = 500, chromosomes = 3,
                           missing = 0.01, seed = 1, monomorphic = 0.002,
                           recombination = 0.3, block = c(4, 36), spacing = 3000,
                           threads = getOption("quorvex.threads", 1L),
                           progress = interactive()) {
  paths <- check_plink_paths(prefix)
  markers <- check_count(markers, "markers")
  individuals <- check_count(individuals, "individuals")
  chromosomes <- check_count(chromosomes, "chromosomes")
  if (chromosomes > markers) {
    argument_error("chromosomes (", chromosomes, ") must be at most markers (", markers, ").")
  }
  missing <- check_rate(missing, "missing", below_one = TRUE)
  monomorphic <- check_rate(monomorphic, "monomorphic")
  recombination <- check_rate(recombination, "recombination")
  if (!is.numeric(seed) || length(seed) != 1 || is.na(seed) || seed < 0 || seed > 2^53 ||
      seed != round(seed)) {
    argument_error("seed must be a whole number from 0 to 2^53; it is ", describe_value(seed), ".")
  }
  if (!is.numeric(block) || length(block) != 2 || anyNA(block) || block[1] < 1 ||
      block[2] < block[1] || any(block != round(block)) || block[2] > 1e6) {
    argument_error("block must be two whole numbers 1 <= block[1] <= block[2]; it is ",
                   describe_value(block), ".")
  }
  spacing <- check_count(spacing, "spacing")
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  dir <- dirname(paths$bed)
  if (!dir.exists(dir)) argument_error("prefix must be in an existing folder; '", dir, "' is not one.")
  design <- c(markers, individuals, chromosomes, missing, monomorphic, recombination,
              block[1], block[2], spacing, seed)
  .Call("quorvex_simulate_plink", sub("\\.bed$", "", paths$bed), as.double(design), threads,
        progress, PACKAGE = "quorvex")
  invisible(prefix)
}

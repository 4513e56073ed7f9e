# BGEN files (v1.1, v1.2, v1.3) as genotype sources. bgen_file() walks the
# variants once natively to find their genotype blocks (no .bgi index is
# needed) and keeps their offsets; the probabilities stay in the file and
# are turned into expected counts a block of variants at a time.

# Oxford .sample: a line of column names, a line of column types, then one
# line per sample whose first two fields are ID_1 and ID_2.
check_sample_file <- function(path, count) {
  path <- check_file_exists(path, ".sample")
  lines <- tryCatch(data.table::fread(path, header = FALSE, skip = 2, sep = " ",
                                      colClasses = "character", fill = TRUE,
                                      showProgress = FALSE, data.table = FALSE),
                    error = function(e) e, warning = function(w) w)
  if (inherits(lines, "condition")) {
    argument_error("The .sample file '", path, "' could not be read: ", conditionMessage(lines))
  }
  if (nrow(lines) != count || ncol(lines) < 2) {
    argument_error("The .sample file '", path, "' lists ", nrow(lines), " samples (after its ",
                   "two header lines), but its BGEN file has ", count, ".")
  }
  data.frame(family = lines[[1]], id = lines[[2]], stringsAsFactors = FALSE)
}

#' Describe a BGEN file
#'
#' Reads the header and the variant list of a BGEN file (v1.1, v1.2 or v1.3:
#' layouts 1 and 2, uncompressed, zlib or zstd, 1 to 32 bits per
#' probability, phased or unphased diploid genotypes) and the identifiers of
#' its samples. The genotypes are not loaded: functions that take the file
#' decode them a block of variants at a time.
#'
#' The value of a genotype is its expected count of the variant's first
#' allele (`a1`): 2 P(a1 a1) + P(a1 a2) from the stored probabilities, or
#' the sum of the two haplotypes' probabilities of carrying it when phased.
#' A sample whose probabilities are missing takes the variant's mean.
#' Variants with other than two alleles are left out, with a message that
#' counts them.
#'
#' @param path Path of the `.bgen` file.
#' @param sample Path of an Oxford `.sample` file naming its samples (ID_1 is
#'   the family, ID_2 the id); `NULL` uses the `.sample` beside the file (same
#'   name), else the ids stored in the file, else `sample1`, `sample2`, ...
#' @param individuals `NULL` for every sample, or the samples to use: whole
#'   numbers (their order in the file) or ids.
#' @param ld_individuals `NULL`, or a number n of individuals: the
#'   correlations that build the tree are then estimated from a random n of
#'   them (drawn with R's generator when the file is described, so
#'   [set.seed()] makes it reproducible); simulations and permutations still
#'   use all of them. See [plink_fileset()] for how the threshold moves with n.
#' @return An object of class `quorvex_bgen`: `markers`, `individuals`,
#'   `map` (data frame: `chromosome`, `position`, `id`, `a1`, `a2`),
#'   `samples` (family and individual ids of the chosen samples), accepted by
#'   every function that takes `x`.
#' @examples
#' prefix <- file.path(tempdir(), "tobgen")
#' simulate_plink(prefix, markers = 30, individuals = 10, chromosomes = 1, seed = 1)
#' plink2 <- Sys.which("plink2")
#' if (nzchar(plink2)) {
#'   system2(plink2, c("--bfile", prefix, "--export", "bgen-1.2", "--out", prefix),
#'           stdout = FALSE, stderr = FALSE)
#'   bgen_file(paste0(prefix, ".bgen"))
#' }
#' @export
bgen_file <- function(path, sample = NULL, individuals = NULL, ld_individuals = NULL) {
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    argument_error("path must be a single string, the path of a .bgen file; it is ",
                   describe_value(path), ".")
  }
  path <- check_file_exists(path.expand(path), ".bgen")
  index <- native_or_argument_error(.Call("quorvex_bgen_index", path, PACKAGE = "quorvex"))
  if (!index$readable) {
    argument_error("The BGEN file '", path, "' is compressed with ", index$compression,
                   ", which this build of quorvex cannot read: install libzstd (Debian: ",
                   "libzstd-dev) and reinstall quorvex.")
  }
  beside <- sub("\\.bgen$", ".sample", path, ignore.case = TRUE)
  samples <- if (!is.null(sample)) {
    check_sample_file(sample, index$count)
  } else if (beside != path && file.exists(beside)) {
    check_sample_file(beside, index$count)
  } else if (!is.null(index$samples)) {
    data.frame(family = index$samples, id = index$samples, stringsAsFactors = FALSE)
  } else {
    id <- paste0("sample", seq_len(index$count))
    data.frame(family = id, id = id, stringsAsFactors = FALSE)
  }
  keep <- index$alleles == 2
  if (!all(keep)) {
    message(sum(!keep), " variant", if (sum(!keep) == 1) "" else "s", " of '", path,
            "' with other than two alleles ", if (sum(!keep) == 1) "was" else "were", " left out.")
  }
  if (!any(keep)) argument_error("The BGEN file '", path, "' has no variant with two alleles.")
  id <- ifelse(nzchar(index$rsid), index$rsid, index$id)
  position <- index$position
  if (all(position <= .Machine$integer.max)) position <- as.integer(position)
  map <- data.frame(chromosome = index$chromosome, position = position, id = id,
                    a1 = index$a1, a2 = index$a2, stringsAsFactors = FALSE)[keep, , drop = FALSE]
  rownames(map) <- NULL
  native <- list(kind = "bgen", path = path, offsets = index$offset[keep],
                 bytes = index$bytes[keep])
  new_genotypes("quorvex_bgen", map, samples, native, individuals, ld_individuals,
                path = path, what = paste0("BGEN file '", path, "'"))
}

# A native refusal of a file (its message names the file) as an argument
# error, signalled outside the handler.
native_or_argument_error <- function(expr) {
  out <- tryCatch(list(value = expr), error = function(e) e)
  if (inherits(out, "quorvex_argument_error")) stop(out)
  if (inherits(out, "error")) {
    m <- conditionMessage(out)
    argument_error(toupper(substr(m, 1, 1)), substring(m, 2), if (!grepl("[.]$", m)) ".")
  }
  out$value
}

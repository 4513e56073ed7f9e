# PLINK 2 filesets (.pgen, .pvar or .pvar.zst, .psam) as genotype sources.
# pgenlibr, the format's own reader, decodes the .pgen; it runs only on R's
# thread, while the native code reads rows on several threads, so
# pgen_fileset() has pgenlibr decode the file once, a block of variants at a
# time, into a temporary file of raw rows (2 bits per hard call, 16 bits per
# dosage, both exact) that every later read streams natively. The file is
# removed when the object is garbage collected or R ends.

check_pgen_paths <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1 || is.na(prefix) || !nzchar(prefix)) {
    argument_error("prefix must be a single string, the path of a PLINK 2 fileset without ",
                   "its extension (or of its .pgen, .pvar or .psam); it is ",
                   describe_value(prefix), ".")
  }
  stem <- sub("\\.(pgen|pvar|pvar\\.zst|psam)$", "", path.expand(prefix), ignore.case = TRUE)
  pvar <- paste0(stem, ".pvar")
  if (!file.exists(pvar) && file.exists(paste0(pvar, ".zst"))) pvar <- paste0(pvar, ".zst")
  list(pgen = paste0(stem, ".pgen"), pvar = pvar, psam = paste0(stem, ".psam"))
}

# The lines of a .pvar after its ## header, as a table; a .pvar.zst is
# decompressed first.
read_pvar <- function(path) {
  text <- path
  if (grepl("\\.zst$", path)) {
    text <- tempfile(fileext = ".pvar")
    on.exit(unlink(text))
    native_or_argument_error(.Call("quorvex_unzstd", path, text, PACKAGE = "quorvex"))
  }
  head <- readLines(text, n = 1000L, warn = FALSE)
  skip <- sum(startsWith(head, "##"))
  if (skip == length(head) || !startsWith(head[skip + 1L], "#CHROM")) {
    argument_error("The .pvar file '", path, "' has no #CHROM header line; only .pvar files ",
                   "with one are read.")
  }
  table <- tryCatch(data.table::fread(text, skip = skip, sep = "\t", header = TRUE,
                                      colClasses = list(character = c(1, 3, 4, 5)),
                                      showProgress = FALSE, data.table = FALSE),
                    error = function(e) e, warning = function(w) w)
  if (inherits(table, "condition")) {
    argument_error("The .pvar file '", path, "' could not be read: ", conditionMessage(table))
  }
  names(table)[1] <- "CHROM"
  missing <- setdiff(c("CHROM", "POS", "ID", "REF", "ALT"), names(table))
  if (length(missing)) {
    argument_error("The .pvar file '", path, "' has no column ", missing[1], ".")
  }
  if (nrow(table) == 0) argument_error("The .pvar file '", path, "' lists no variants.")
  table
}

read_psam <- function(path) {
  table <- tryCatch(data.table::fread(path, header = TRUE, colClasses = "character",
                                      showProgress = FALSE, data.table = FALSE),
                    error = function(e) e, warning = function(w) w)
  if (inherits(table, "condition")) {
    argument_error("The .psam file '", path, "' could not be read: ", conditionMessage(table))
  }
  names(table) <- sub("^#", "", names(table))
  if (!"IID" %in% names(table)) argument_error("The .psam file '", path, "' has no IID column.")
  if (nrow(table) == 0) argument_error("The .psam file '", path, "' lists no samples.")
  data.frame(family = if ("FID" %in% names(table)) table$FID else table$IID, id = table$IID,
             stringsAsFactors = FALSE)
}

#' Describe a PLINK 2 fileset
#'
#' Reads the variants (`.pvar`, or `.pvar.zst`) and the samples (`.psam`) of
#' a PLINK 2 fileset and has pgenlibr decode its genotypes (`.pgen`, hard
#' calls and dosages) once, a block of variants at a time, into a temporary
#' file that functions taking the fileset then read natively on any number
#' of threads: 2 bits per genotype for variants of hard calls, 16 bits for
#' variants with dosages, both exact. The temporary file is removed when the
#' object is garbage collected.
#'
#' The value of a genotype is its count (or dosage) of the ALT allele (`a1`;
#' `a2` is REF), PLINK 2's own convention; a fileset made from a `.bed` by
#' `plink2 --make-pgen` counts the `.bed`'s A1. Variants with several ALT
#' alleles are left out, with a message that counts them. Needs the package
#' pgenlibr.
#'
#' @param prefix Path of the fileset without extension, or of its `.pgen`,
#'   `.pvar` or `.psam`.
#' @inheritParams bgen_file
#' @return An object of class `quorvex_pgen`: `markers`, `individuals`,
#'   `map` (data frame: `chromosome`, `position`, `id`, `a1`, `a2`),
#'   `samples`, accepted by every function that takes `x`.
#' @examples
#' prefix <- file.path(tempdir(), "topgen")
#' simulate_plink(prefix, markers = 30, individuals = 10, chromosomes = 1, seed = 1)
#' plink2 <- Sys.which("plink2")
#' if (nzchar(plink2) && requireNamespace("pgenlibr", quietly = TRUE)) {
#'   system2(plink2, c("--bfile", prefix, "--make-pgen", "--out", prefix),
#'           stdout = FALSE, stderr = FALSE)
#'   pgen_fileset(prefix)
#' }
#' @export
pgen_fileset <- function(prefix, individuals = NULL, ld_individuals = NULL) {
  paths <- check_pgen_paths(prefix)
  if (!requireNamespace("pgenlibr", quietly = TRUE)) {
    argument_error("Reading a .pgen needs the package pgenlibr: install.packages(\"pgenlibr\").")
  }
  pgen <- check_file_exists(paths$pgen, ".pgen")
  pvar_path <- check_file_exists(paths$pvar, ".pvar")
  psam <- check_file_exists(paths$psam, ".psam")
  pvar <- read_pvar(pvar_path)
  samples <- read_psam(psam)
  reader <- tryCatch(pgenlibr::NewPgen(pgen, raw_sample_ct = nrow(samples)),
                     error = function(e) e)
  if (inherits(reader, "condition")) {
    argument_error("The .pgen file '", pgen, "' could not be opened by pgenlibr: ",
                   conditionMessage(reader))
  }
  on.exit(pgenlibr::ClosePgen(reader))
  if (pgenlibr::GetVariantCt(reader) != nrow(pvar)) {
    argument_error("The .pgen file '", pgen, "' has ", pgenlibr::GetVariantCt(reader),
                   " variants, but its .pvar '", pvar_path, "' lists ", nrow(pvar), ".")
  }
  keep <- !grepl(",", pvar$ALT, fixed = TRUE)
  if (!all(keep)) {
    message(sum(!keep), " variant", if (sum(!keep) == 1) "" else "s", " of '", pvar_path,
            "' with several ALT alleles ", if (sum(!keep) == 1) "was" else "were", " left out.")
  }
  if (!any(keep)) argument_error("The fileset '", pgen, "' has no variant with one ALT allele.")
  cache <- pgen_rows(reader, which(keep), nrow(samples), pgen)
  position <- suppressWarnings(as.numeric(pvar$POS))
  if (all(abs(position) <= .Machine$integer.max, na.rm = TRUE)) position <- as.integer(position)
  id <- ifelse(pvar$ID == "." | !nzchar(pvar$ID),
               paste(pvar$CHROM, position, pvar$REF, pvar$ALT, sep = ":"), pvar$ID)
  map <- data.frame(chromosome = pvar$CHROM, position = position, id = id, a1 = pvar$ALT,
                    a2 = pvar$REF, stringsAsFactors = FALSE)[keep, , drop = FALSE]
  rownames(map) <- NULL
  native <- list(kind = "pgen", path = cache$path, samples = nrow(samples),
                 offsets = cache$offsets, kinds = cache$kinds, pgen = pgen)
  new_genotypes("quorvex_pgen", map, samples, native, individuals, ld_individuals,
                path = pgen, pvar = pvar_path, psam = psam, cache = cache$owner,
                what = paste0("fileset '", sub("\\.pgen$", "", pgen), "'"))
}

# Decodes the variants `which` with pgenlibr in blocks of about 64 MB of
# doubles and appends them to a new temporary file; the returned owner
# removes the file when it is collected.
pgen_rows <- function(reader, which, samples, pgen) {
  path <- tempfile("quorvex-pgen-", fileext = ".rows")
  owner <- new.env()
  owner$path <- path
  reg.finalizer(owner, function(e) unlink(e$path), onexit = TRUE)
  block <- max(1L, as.integer(8e6 %/% samples))
  kinds <- numeric(0)
  bytes <- numeric(0)
  for (start in seq(1L, length(which), by = block)) {
    rows <- which[start:min(length(which), start + block - 1L)]
    x <- tryCatch(pgenlibr::ReadList(reader, rows, meanimpute = FALSE), error = function(e) e)
    if (inherits(x, "condition")) {
      argument_error("The .pgen file '", pgen, "' could not be read by pgenlibr: ",
                     conditionMessage(x))
    }
    if (!is.double(x)) storage.mode(x) <- "double"
    out <- native_or_argument_error(.Call("quorvex_pgen_append", path, x, PACKAGE = "quorvex"))
    kinds <- c(kinds, out$kinds)
    bytes <- c(bytes, out$bytes)
  }
  list(path = path, owner = owner, kinds = kinds,
       offsets = cumsum(c(0, bytes))[seq_along(bytes)])
}

# Association results written by the real programs, on a small fileset the
# tests simulate: PLINK 2 (--glm) and PLINK 1.9 (--assoc, --linear,
# --logistic), quantitative and case-control. Missing programs skip.

plink_program <- function(name) {
  path <- Sys.which(name)
  if (!nzchar(path)) testthat::skip(paste0(name, " is not installed (tools/deps.sh installs it)"))
  path
}

# A fileset of `markers` markers on two chromosomes with a quantitative and
# a case-control phenotype in .fam copies; returns the prefixes.
assoc_fileset <- function(dir, markers = 120, individuals = 150, seed = 5) {
  base <- file.path(dir, "g")
  simulate_plink(base, markers = markers, individuals = individuals, chromosomes = 2,
                 seed = seed, monomorphic = 0.02)
  fam <- utils::read.table(paste0(base, ".fam"), colClasses = "character")
  set.seed(seed)
  out <- c(q = file.path(dir, "q"), cc = file.path(dir, "cc"))
  pheno <- list(q = format(round(stats::rnorm(nrow(fam)), 4)),
                cc = as.character(sample(1:2, nrow(fam), replace = TRUE)))
  for (k in names(out)) {
    file.copy(paste0(base, ".bed"), paste0(out[[k]], ".bed"))
    file.copy(paste0(base, ".bim"), paste0(out[[k]], ".bim"))
    fam[[6]] <- pheno[[k]]
    utils::write.table(fam, paste0(out[[k]], ".fam"), quote = FALSE, row.names = FALSE,
                       col.names = FALSE)
  }
  # two covariates, so that --linear and --logistic write covariate rows
  utils::write.table(data.frame(fam[[1]], fam[[2]], round(stats::rnorm(nrow(fam)), 3),
                                seq_len(nrow(fam)) %% 3),
                     file.path(dir, "cov.txt"), quote = FALSE, row.names = FALSE,
                     col.names = FALSE)
  out
}

# Runs a program and returns the one file it wrote matching `pattern`.
run_plink <- function(program, args, dir, pattern) {
  status <- system2(program, args, stdout = FALSE, stderr = FALSE)
  found <- list.files(dir, pattern = pattern, full.names = TRUE)
  if (status != 0 || length(found) != 1) {
    stop(program, " ", paste(args, collapse = " "), " wrote no ", pattern, call. = FALSE)
  }
  found
}

# The file's own columns for the additive test, as a plain reader sees them.
file_columns <- function(path) {
  t <- utils::read.table(path, header = TRUE, comment.char = "", check.names = FALSE,
                         colClasses = "character")
  if ("TEST" %in% names(t)) t <- t[t$TEST == "ADD", , drop = FALSE]
  t
}

# A fileset with only some markers of another, its .bed cut byte for byte.
subset_fileset <- function(fs, rows, prefix) {
  width <- ceiling(fs$individuals / 4)
  bytes <- readBin(fs$bed, "raw", file.size(fs$bed))
  body <- matrix(bytes[-(1:3)], nrow = width)
  writeBin(c(bytes[1:3], as.vector(body[, rows])), paste0(prefix, ".bed"))
  file.copy(fs$fam, paste0(prefix, ".fam"), overwrite = TRUE)
  writeLines(readLines(fs$bim)[rows], paste0(prefix, ".bim"))
  plink_fileset(prefix)
}

# Results as a table with the columns named in the call, from vectors.
results_table <- function(..., sep = " ") {
  path <- tempfile(fileext = ".txt")
  utils::write.table(data.frame(..., check.names = FALSE, stringsAsFactors = FALSE), path,
                     sep = sep, quote = FALSE, row.names = FALSE)
  path
}

# Results for the markers of a map (ids, positions and alleles) with p-values p.
as_results <- function(map, p, ...) {
  path <- results_table(SNP = map$id, CHR = map$chromosome, BP = map$position, A1 = map$a1,
                        A2 = map$a2, P = p, ...)
  read_assoc(path, id = "SNP", chromosome = "CHR", position = "BP", a1 = "A1", a2 = "A2",
             p = "P", quiet = TRUE)
}

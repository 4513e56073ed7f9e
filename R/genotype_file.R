# What every genotype file shares once a constructor has read its map: the
# individuals to use (`individuals =`), the random subset that estimates the
# correlations (`ld_individuals =`), and the native description the readers
# open. A constructor reads the map and the sample ids, checks the file, and
# hands them to new_genotypes(); the genotypes stay in the file.

# The individuals chosen by `individuals`: NULL for all, whole numbers from
# 1 to N, or ids of the file's samples; as increasing-order-kept indices.
check_individuals <- function(individuals, samples, what) {
  n <- nrow(samples)
  if (is.null(individuals)) return(NULL)
  if (is.character(individuals)) {
    at <- match(individuals, samples$id)
    if (anyNA(at)) {
      argument_error("individuals must be ids of the ", what, "; '",
                     individuals[is.na(at)][1], "' is not one of its ", n, " samples.")
    }
    individuals <- at
  } else if (!is.numeric(individuals) || anyNA(individuals) ||
             any(individuals < 1 | individuals > n | individuals != round(individuals))) {
    argument_error("individuals must be whole numbers from 1 to the number of samples (",
                   n, ") or sample ids; it is ", describe_value(individuals), ".")
  }
  if (length(individuals) == 0) argument_error("individuals must choose at least one sample.")
  if (anyDuplicated(individuals)) {
    argument_error("individuals must not name a sample twice; sample ",
                   individuals[anyDuplicated(individuals)], " is repeated.")
  }
  as.double(individuals)
}

# A random subset of n of the chosen individuals (drawn with R's generator,
# so set.seed() makes it reproducible), in file order; NULL for all.
check_ld_individuals <- function(ld_individuals, chosen) {
  if (is.null(ld_individuals)) return(NULL)
  if (!is_whole_number(ld_individuals)) {
    argument_error("ld_individuals must be a whole number of individuals, or NULL for all; ",
                   "it is ", describe_value(ld_individuals), ".")
  }
  if (ld_individuals >= length(chosen)) return(NULL)
  if (ld_individuals < 2) argument_error("ld_individuals must be at least 2.")
  sort(chosen[sample.int(length(chosen), ld_individuals)])
}

# The fields a genotype source carries for its chosen individuals: their
# count, their samples, the native description with their indices and, with
# ld_individuals, the description of the random subset the tree reads.
subset_fields <- function(samples, native, individuals, ld_individuals, what) {
  picked <- check_individuals(individuals, samples, what)
  chosen <- if (is.null(picked)) seq_len(nrow(samples)) else picked
  ld <- check_ld_individuals(ld_individuals, chosen)
  native$individuals <- picked
  list(individuals = length(chosen), samples = samples[chosen, , drop = FALSE],
       native = native,
       ld_native = if (!is.null(ld)) utils::modifyList(native, list(individuals = ld)),
       ld_individuals = length(ld))
}

# map: chromosome, position, id, a1, a2 (a1 the counted allele); samples:
# family and id; native: the kind's own fields.
new_genotypes <- function(class, map, samples, native, individuals = NULL,
                          ld_individuals = NULL, ..., what) {
  fields <- subset_fields(samples, native, individuals, ld_individuals, what)
  structure(c(list(..., markers = nrow(map), map = map), fields),
            class = c(class, "quorvex_genotypes"))
}

# The description the tree's table reads: the LD subset when there is one.
table_native <- function(fs) if (!is.null(fs$ld_native)) fs$ld_native else fs$native

#' @export
print.quorvex_genotypes <- function(x, ...) {
  kind <- c(quorvex_bgen = "BGEN file", quorvex_vcf = "VCF file", quorvex_pgen = "PLINK 2 fileset")
  cat(kind[[class(x)[1]]], " ", x$path, "\n", sep = "")
  print_genotype_counts(x)
  invisible(x)
}

print_genotype_counts <- function(x) {
  counts <- table(factor(x$map$chromosome, levels = unique(x$map$chromosome)))
  cat("  ", format(x$markers, big.mark = ","), if (x$markers == 1) " marker" else " markers",
      " on ", length(counts),
      if (length(counts) == 1) " chromosome" else " chromosomes", ", ",
      format(x$individuals, big.mark = ","), if (x$individuals == 1) " individual" else " individuals",
      "\n", sep = "")
  if (isTRUE(x$ld_individuals > 0)) {
    cat("  correlations from a random ", format(x$ld_individuals, big.mark = ","),
        " of them\n", sep = "")
  }
  shown <- utils::head(counts, 12)
  cat("  markers per chromosome: ",
      paste0(names(shown), ": ", prettyNum(as.integer(shown), big.mark = ","), collapse = ", "),
      if (length(counts) > length(shown)) paste0(", ... (", length(counts) - length(shown), " more)"),
      "\n", sep = "")
}

#' Describe a genotype file of any supported format
#'
#' Picks the reader from the file name: `.bed`, `.bim` or `.fam` (or a prefix
#' with a `.bed` beside it) for [plink_fileset()], `.pgen`, `.pvar`,
#' `.pvar.zst` or `.psam` (or a prefix with a `.pgen` beside it) for
#' [pgen_fileset()], `.bgen` for [bgen_file()],
#' `.vcf`, `.vcf.gz`, `.vcf.bgz` or `.bcf` for [vcf_file()].
#'
#' @param path Path of the file (or a fileset's prefix).
#' @param ... Passed to the format's constructor (`individuals`,
#'   `ld_individuals`, `sample` for BGEN, `field` and `multiallelic` for VCF).
#' @return The format's genotype source.
#' @examples
#' prefix <- file.path(tempdir(), "any")
#' simulate_plink(prefix, markers = 30, individuals = 10, chromosomes = 1, seed = 1)
#' genotype_file(paste0(prefix, ".bed"))
#' @export
genotype_file <- function(path, ...) {
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    argument_error("path must be a single string, the path of a genotype file; it is ",
                   describe_value(path), ".")
  }
  kind <- genotype_kind(path)
  if (is.na(kind)) {
    argument_error("The file '", path, "' has no genotype file name this package knows: ",
                   "give a .bed, .pgen, .bgen, .vcf, .vcf.gz or .bcf file.")
  }
  switch(kind, bed = plink_fileset(path, ...), pgen = pgen_fileset(path, ...), bgen = bgen_file(path, ...),
         vcf = vcf_file(path, ...))
}

# The format a file name says, or NA; a bare prefix is a PLINK fileset when a
# .bed (or else a .pgen) is beside it.
genotype_kind <- function(path) {
  p <- tolower(path)
  if (grepl("\\.(bed|bim|fam)$", p)) return("bed")
  if (grepl("\\.(pgen|pvar|pvar\\.zst|psam)$", p)) return("pgen")
  if (grepl("\\.bgen$", p)) return("bgen")
  if (grepl("\\.(vcf|vcf\\.gz|vcf\\.bgz|bcf)$", p)) return("vcf")
  if (file.exists(paste0(path, ".bed"))) return("bed")
  if (file.exists(paste0(path, ".pgen"))) return("pgen")
  NA_character_
}

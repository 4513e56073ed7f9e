# VCF and BCF files as genotype sources, through htslib. vcf_file() reads
# every record once natively to find where it starts (no .tbi or .csi index
# is needed) and keeps those positions; the genotypes stay in the file and
# are decoded a block of records at a time.

#' Describe a VCF or BCF file
#'
#' Reads the header, the sample names and the variant list of a VCF (plain
#' or BGZF-compressed, `.vcf`, `.vcf.gz`, `.vcf.bgz`) or BCF file through
#' htslib. The genotypes are not loaded: functions that take the file decode
#' them a block of records at a time.
#'
#' Each row counts one ALT allele (`a1`; `a2` is REF): with `field = "GT"`
#' the called copies of it (0, 1, 2; a genotype with a missing allele is
#' missing), with `"DS"` the stored dosage, with `"GP"` the expected count
#' from the genotype probabilities, with `"HDS"` the sum of the haplotype
#' dosages. Missing values take the marker's mean.
#'
#' @param path Path of the file.
#' @param field The FORMAT field to read: `"GT"` (hard calls, the default),
#'   `"DS"`, `"GP"` or `"HDS"` (dosages).
#' @param multiallelic `"split"`: a record with several ALT alleles gives
#'   one row per ALT allele; `"skip"`: it is left out. Either way a message
#'   counts such records.
#' @inheritParams bgen_file
#' @return An object of class `quorvex_vcf`: `markers`, `individuals`, `map`
#'   (data frame: `chromosome`, `position`, `id`, `a1`, `a2`), `samples`,
#'   accepted by every function that takes `x`. Without htslib in this
#'   build, an error that says how to install it.
#' @examples
#' path <- file.path(tempdir(), "example.vcf")
#' writeLines(c("##fileformat=VCFv4.2",
#'              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
#'              "##contig=<ID=1>",
#'              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\tc",
#'              "1\t100\trs1\tA\tG\t.\t.\t.\tGT\t0/0\t0/1\t1/1",
#'              "1\t200\trs2\tC\tT\t.\t.\t.\tGT\t0/1\t./.\t0/0"), path)
#' if (quorvex_has_htslib()) vcf_file(path)
#' @export
vcf_file <- function(path, field = c("GT", "DS", "GP", "HDS"), individuals = NULL,
                     ld_individuals = NULL, multiallelic = c("split", "skip")) {
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    argument_error("path must be a single string, the path of a VCF or BCF file; it is ",
                   describe_value(path), ".")
  }
  field <- check_choice(field, c("GT", "DS", "GP", "HDS"), "field")
  multiallelic <- check_choice(multiallelic, c("split", "skip"), "multiallelic")
  path <- check_file_exists(path.expand(path), "VCF")
  if (!quorvex_has_htslib()) {
    argument_error("VCF and BCF files need htslib, which this build of quorvex was made ",
                   "without: install htslib (Debian: apt-get install libhts-dev) and ",
                   "reinstall quorvex.")
  }
  code <- match(field, c("GT", "DS", "GP", "HDS")) - 1L
  index <- native_or_argument_error(
    .Call("quorvex_vcf_index", path, code, multiallelic == "split", PACKAGE = "quorvex"))
  if (index$multiallelic > 0) {
    k <- index$multiallelic
    message(k, " record", if (k == 1) "" else "s", " of '", path, "' with several ALT alleles ",
            if (k == 1) "was " else "were ", if (multiallelic == "split") "split into one row per ALT allele."
            else "left out.")
  }
  if (!length(index$offset)) argument_error("The VCF file '", path, "' has no variant to read.")
  position <- index$position
  if (all(position <= .Machine$integer.max)) position <- as.integer(position)
  id <- ifelse(nzchar(index$id), index$id,
               paste(index$chromosome, position, index$a2, index$a1, sep = ":"))
  map <- data.frame(chromosome = index$chromosome, position = position, id = id,
                    a1 = index$a1, a2 = index$a2, stringsAsFactors = FALSE)
  samples <- data.frame(family = index$samples, id = index$samples, stringsAsFactors = FALSE)
  native <- list(kind = "vcf", path = path, field = code, offsets = index$offset,
                 alleles = index$allele)
  new_genotypes("quorvex_vcf", map, samples, native, individuals, ld_individuals,
                path = path, field = field, what = paste0("VCF file '", path, "'"))
}

#' Whether this build of quorvex reads VCF and BCF files
#'
#' `TRUE` when the package was built with htslib, which [vcf_file()] needs.
#' @return `TRUE` or `FALSE`.
#' @examples
#' quorvex_has_htslib()
#' @export
quorvex_has_htslib <- function() .Call("quorvex_has_htslib", PACKAGE = "quorvex")

check_choice <- function(v, choices, name) {
  if (identical(v, choices)) return(choices[1])
  if (!is.character(v) || length(v) != 1 || !(v %in% choices)) {
    argument_error(name, " must be one of ", paste0("\"", choices, "\"", collapse = ", "),
                   "; it is ", describe_value(v), ".")
  }
  v
}

# Every accepted x, as one description that the native side opens.
#
# The functions that take x never branch on what it is: they call
# as_source() once, pass its `native` description to the one native entry of
# their operation, and read the counts, the map and the names from it. The
# native side builds the reader of the description's kind and the model
# layer over it (missing values at the row mean, rows without variation
# recognised, centring), so every function reads the same x with the same
# meaning. A new format is one reader, one case where the native side opens
# sources, one R constructor and one as_source() method here.

#' Input sources
#'
#' Turns an accepted `x` into the description the native code reads: a
#' numeric matrix (variables in rows), a data frame (variables in columns),
#' a genotype source ([plink_fileset()], [pgen_fileset()], [bgen_file()],
#' [vcf_file()], [genotype_file()]) or a `BEDMatrix` object. The
#' user-level functions call it for you; call it yourself to check what
#' they will read.
#'
#' @param x What to read.
#' @param center Whether the model layer subtracts each variable's mean
#'   (the intercept of a regression): the correlations are then the ordinary
#'   ones. Missing values take the variable's mean of its observed values
#'   either way.
#' @param variables For a data frame: where it holds its variables,
#'   `"columns"` (the default) or `"rows"`.
#' @param ... Unused.
#' @return An object of class `quorvex_source`: a list with `native` (the
#'   description: `kind`, `"matrix"`, `"bed"`, `"pgen"`, `"bgen"` or `"vcf"`,
#'   and that kind's fields), `ld` (the description the tree reads without a
#'   covariate model: the `ld_individuals` subset where a genotype source has
#'   one, else `native`),
#'   `markers` (the number of variables), `individuals` (of observations),
#'   `map` (a data frame with `chromosome`, `id`, `position` and, where
#'   known, the alleles `a1`, `a2`; `NULL` for a matrix), `names` (the row
#'   names or marker ids), `center` and `unit` (what a message calls a
#'   variable: `"row"` or `"marker"`).
#' @examples
#' s <- as_source(matrix(c(1, 2, NA, 4, 0, 1), 2))
#' s$markers
#' s$native$kind
#' @export
as_source <- function(x, ...) UseMethod("as_source")

#' @rdname as_source
#' @export
as_source.default <- function(x, ...) check_source_matrix(x)

#' @rdname as_source
#' @export
as_source.matrix <- function(x, center = TRUE, ...) {
  center <- check_center(center)
  x <- check_source_matrix(x)
  new_source(list(kind = "matrix", x = x), nrow(x), ncol(x), map = NULL, names = rownames(x),
             center = center, unit = "row", layout = x)
}

#' @rdname as_source
#' @export
as_source.data.frame <- function(x, center = TRUE, variables = c("columns", "rows"), ...) {
  as_source(orient_x(x, if (identical(variables, c("columns", "rows"))) "columns" else variables,
                     TRUE), center = center)
}

#' @rdname as_source
#' @export
as_source.quorvex_plink <- function(x, center = TRUE, ...) {
  center <- check_center(center)
  native <- if (is.null(x$native)) bed_native(x) else x$native
  new_source(native, x$markers, x$individuals, map = x$map, names = x$map$id, center = center,
             unit = "marker", ld = if (!is.null(x$ld_native)) x$ld_native else native)
}

#' @rdname as_source
#' @export
as_source.quorvex_genotypes <- as_source.quorvex_plink

#' @rdname as_source
#' @export
as_source.BEDMatrix <- function(x, center = TRUE, ...) {
  as_source(check_bedmatrix_fileset(x), center = center)
}

#' @rdname as_source
#' @export
as_source.quorvex_source <- function(x, center = x$center, ...) {
  x$center <- check_center(center)
  x
}

# `layout` keeps the attribute by which messages name the user's own rows or
# columns (a matrix transposed from variables in columns).
new_source <- function(native, markers, individuals, map, names, center, unit, layout = NULL,
                       ld = native) {
  structure(list(native = native, ld = ld, markers = markers, individuals = individuals,
                 map = map, names = names, center = center, unit = unit,
                 variables = attr(layout, "variables")),
            class = "quorvex_source")
}

#' @export
print.quorvex_source <- function(x, ...) {
  cat("quorvex source (", x$native$kind, "): ", format(x$markers, big.mark = ","), " ", x$unit,
      if (x$markers != 1) "s", ", ", format(x$individuals, big.mark = ","), " observation",
      if (x$individuals != 1) "s", if (x$center) ", centred", "\n", sep = "")
  invisible(x)
}

# A matrix for the native side: numeric, at least one row and column, finite
# values or NA (which the model layer replaces by the row mean).
check_source_matrix <- function(x) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x) && all(is.na(x)))) {
    what <- if (is.matrix(x)) paste0(article(typeof(x)), " matrix") else describe_value(x)
    argument_error("x must be a numeric matrix (rows are variables, columns observations); ",
                   "it is ", what, ".")
  }
  if (nrow(x) < 1 || ncol(x) < 1) {
    argument_error("x must have at least 1 row and 1 column; it is ", nrow(x), " x ",
                   ncol(x), ".")
  }
  bad <- which(is.infinite(x))
  if (length(bad)) {
    p <- nrow(x)
    i <- (bad[1] - 1) %% p + 1
    argument_error("x must contain only finite values or NA; ",
                   cell_label(x, i, (bad[1] - 1) %/% p + 1), " is ", format(x[bad[1]]), ".")
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# What tells one source's data from another's without keeping the data: the
# description's small fields as they are, each long vector by its length and
# two sums, and each file by its size and time, with the layer's settings.
source_key <- function(source) {
  fields <- lapply(source$native, function(v) {
    if (is.numeric(v) && length(v) > 64) {
      return(c(dim(v), length(v), sum(v, na.rm = TRUE), sum(abs(v), na.rm = TRUE)))
    }
    if (is.character(v) && length(v) == 1 && !is.na(v) && file.exists(v)) {
      info <- file.info(v)
      return(list(v, info$size, as.numeric(info$mtime)))
    }
    v
  })
  list(fields, source$center)
}

# The rows without variation are said once per data: a call on the data the
# last report was about (a threshold, then its Monte Carlo check, say) says
# nothing again. `adjusted` words it for a covariate model.
no_variation <- new.env(parent = emptyenv())

report_no_variation <- function(k, what, source = NULL, adjusted = FALSE) {
  if (k == 0) return(invisible())
  key <- if (!is.null(source)) list(source_key(source), as.double(k), adjusted)
  if (!is.null(key) && identical(no_variation$last, key)) return(invisible())
  no_variation$last <- key
  message(k, " ", what, if (k == 1) " has" else "s have", " no variation",
          if (adjusted) " once adjusted for the covariates", " and ",
          if (k == 1) "was" else "were", " left out.")
}

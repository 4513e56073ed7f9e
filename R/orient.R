# Which way round x is held.
#
# The native side reads variables in rows. Genotype containers (BEDMatrix,
# bigsnpr, snpStats) and data frames hold them in columns, and a transposed
# matrix cannot be told from a wide one by its shape: 5 variables measured
# 30 times and 30 variables measured 5 times are both legitimate. So the
# caller says which with `variables`, a data frame is read with its columns
# as the variables unless told otherwise, the genotype sources (whose layout
# is fixed) need nothing, and every printed result shows both counts so
# that a wrong orientation is seen at once rather than guessed at here.

# x with its variables in rows. `given` is whether the caller passed
# `variables` (a data frame's default differs from a matrix's). A matrix
# whose variables are its columns comes back transposed with the attribute
# "variables" = "columns", by which the checks name the user's columns.
orient_x <- function(x, variables, given) {
  variables <- check_variables(variables)
  if (is_genotype_source(x)) {
    if (given && variables == "rows") {
      argument_error("x is ", if (inherits(x, "BEDMatrix")) "a BEDMatrix" else "a PLINK fileset",
                     ", whose markers are its variables and individuals its observations; ",
                     "leave out variables, or give variables = \"columns\".")
    }
    return(x)
  }
  if (is.data.frame(x)) {
    x <- data_frame_matrix(x)
    if (!given) variables <- "columns"
  }
  if (variables == "columns" && is.matrix(x)) {
    x <- t(x)
    attr(x, "variables") <- "columns"
  }
  x
}

check_variables <- function(variables) {
  choices <- c("rows", "columns")
  if (identical(variables, choices)) return("rows")
  if (!is.character(variables) || length(variables) != 1 || !(variables %in% choices)) {
    argument_error("variables must be \"rows\" or \"columns\" (where x holds its variables); ",
                   "it is ", describe_value(variables), ".")
  }
  variables
}

# A data frame of numeric columns as a numeric matrix with the same layout,
# its column names kept.
data_frame_matrix <- function(x) {
  numeric <- vapply(x, is.numeric, logical(1))
  if (!all(numeric)) {
    j <- which(!numeric)[1]
    name <- names(x)[j]
    argument_error("x is a data frame, so every column must be numeric; column ", j,
                   if (!is.null(name) && nzchar(name)) paste0(" ('", name, "')"), " is ",
                   describe_value(x[[j]]), ".")
  }
  m <- as.matrix(x)
  if (!is.numeric(m)) storage.mode(m) <- "double"
  m
}

# What the checks call the user's rows and columns: swapped when the matrix
# was transposed from variables in columns.
variable_words <- function(x) {
  if (identical(attr(x, "variables"), "columns")) {
    c(variable = "column", observation = "row")
  } else {
    c(variable = "row", observation = "column")
  }
}

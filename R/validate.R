# Argument checks for the user-level functions.
#
# Every check runs before any native call: the native entries convert what
# they are given and let IEEE arithmetic carry the rest, so a wrong argument
# that reached them would come back as an opaque failure or as NaN. Each
# check names the argument (and, for x, the row or element) in a full
# sentence, and returns the value in the form the native side wants.

# Signals an error of class "quorvex_argument_error", attributed to the
# user-level function that was called rather than to the check inside it.
argument_error <- function(...) {
  call <- user_call()
  stop(structure(
    class = c("quorvex_argument_error", "error", "condition"),
    list(message = paste0(...), call = call)
  ))
}

user_call <- function() {
  calls <- rev(sys.calls())
  for (cl in calls) {
    f <- cl[[1]]
    name <- if (is.name(f)) as.character(f) else ""
    if (!grepl("^(check_|argument_error$|user_call$)", name)) return(cl)
  }
  NULL
}

# How a value looks in a message: short, and never the whole object.
describe_value <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.data.frame(v)) return("a data frame")
  if (is.list(v)) return("a list")
  if (!is.atomic(v)) return(paste0("an object of class \"", class(v)[1], "\""))
  if (is.factor(v)) return("a factor")
  if (length(dim(v)) > 2) {
    return(paste0(article(typeof(v)), " array of dimensions ", paste(dim(v), collapse = " x ")))
  }
  if (length(v) == 0) return(paste0("an empty ", typeof(v), " vector"))
  if (length(v) > 1) return(paste0(article(typeof(v)), " vector of length ", length(v)))
  if (is.character(v)) return(paste0("the string \"", v, "\""))
  format(v, digits = 15)
}

article <- function(word) paste(if (grepl("^[aeiou]", word)) "an" else "a", word)

# "row 7" or "row 7 ('rs123')" when the row has a name; "column 7 ..." for
# a matrix that orient_x() transposed, whose rows are the user's columns.
row_label <- function(x, i) {
  word <- variable_words(x)[["variable"]]
  rn <- rownames(x)
  if (is.null(rn) || is.na(rn[i]) || rn[i] == "") {
    paste0(word, " ", i)
  } else {
    paste0(word, " ", i, " ('", rn[i], "')")
  }
}

# The shape every function that takes a matrix x needs: numeric, at least 2
# variables and 1 observation, in the words of the user's layout.
check_x_shape <- function(x) {
  if (is.data.frame(x)) {
    argument_error("x must be a numeric matrix, not a data frame; ",
                   "convert it with as.matrix() (rows are variables, columns observations).")
  }
  words <- variable_words(x)
  layout <- paste0("(", words[["variable"]], "s are variables, ", words[["observation"]],
                   "s observations)")
  if (!is.matrix(x) || !is.numeric(x)) {
    what <- if (is.matrix(x)) paste0(article(typeof(x)), " matrix") else describe_value(x)
    argument_error("x must be a numeric matrix ", layout, "; it is ", what, ".")
  }
  p <- nrow(x)
  if (p < 2) {
    argument_error("x must have at least 2 ", words[["variable"]], "s (variables); it has ", p,
                   ".")
  }
  if (ncol(x) < 1) {
    argument_error("x must have at least 1 ", words[["observation"]],
                   " (observations); it has none.")
  }
  x
}

# The fixed entries' x: also finite everywhere and no all-zero variable.
check_x <- function(x) {
  x <- check_x_shape(x)
  words <- variable_words(x)
  p <- nrow(x)
  if (!is.double(x)) storage.mode(x) <- "double"
  scan <- scan_matrix(x)
  if (scan$bad > 0) {
    i <- (scan$first_bad - 1) %% p + 1
    j <- (scan$first_bad - 1) %/% p + 1
    argument_error("x must contain only finite values; ", cell_label(x, i, j), " is ",
                   format(x[scan$first_bad]),
                   if (scan$bad > 1) paste0(" (", scan$bad - 1, " more are not finite)"),
                   ".")
  }
  zero <- which(scan$nonzero == 0L)
  if (length(zero)) {
    argument_error("x must have no all-zero ", words[["variable"]], "; ", row_label(x, zero[1]),
                   " is zero in every ", words[["observation"]],
                   if (length(zero) > 1) {
                     paste0(" (and ", length(zero) - 1, " more ", words[["variable"]], "s are)")
                   },
                   ". Such a variable has no correlation with the others: remove it.")
  }
  x
}

# One native pass over a double matrix for the checks: the first value that
# is not finite (a linear index, 0 for none) and how many, and per row the
# mean square over n, whether any value is not zero, whether all equal the
# first. The whole-matrix temporaries of is.finite(x), x != 0 or x * x would
# each cost as much memory as x and more time than a simulation.
scan_matrix <- function(x, n = 1) {
  .Call("quorvex_matrix_scan", x, as.double(n), PACKAGE = "quorvex")
}

# Rows on any scale, rescaled where their squares would leave the doubles.
#
# The correlations do not depend on a row's scale, and a statistic's scaling
# depends on it only through a factor, so a row whose mean square would
# underflow (losing digits among subnormals, then reaching 0) or overflow is
# multiplied by a power of two that brings its largest magnitude near 1.
# That multiplication is exact, so every result is what the row would give
# on a moderate scale, and a row that is already moderate would give the
# same bits if it were rescaled too: no boundary between the two cases
# shows in any result. The factors, as powers of two, are kept in the
# attribute "row_scale" for standardize_stats(), which multiplies them back.
kMeanSquareRange <- c(2^-500, 2^500)

check_scale <- function(x, n) {
  ms <- scan_matrix(x, n)$mean_square
  # missing values take the row mean later, within the scale of the observed
  # ones; a row with nothing observed or all zero stays as it is
  missing <- which(is.na(ms))
  if (length(missing)) ms[missing] <- rowSums((x[missing, , drop = FALSE]^2) / n, na.rm = TRUE)
  out <- which(!(ms >= kMeanSquareRange[1] & ms <= kMeanSquareRange[2]))
  if (length(out)) out <- out[rowSums(x[out, , drop = FALSE] != 0, na.rm = TRUE) > 0]
  if (length(out) == 0) return(x)
  exponent <- integer(nrow(x))
  for (i in out) {
    top <- max(abs(x[i, ]), na.rm = TRUE)
    exponent[i] <- -as.integer(floor(log2(top)))
    x[i, ] <- times_power_of_two(x[i, ], exponent[i])
  }
  attr(x, "row_scale") <- exponent
  x
}

# v * 2^e for |e| up to about 2100, in two exact steps so that neither
# factor overflows.
times_power_of_two <- function(v, e) {
  half <- e %/% 2L
  v * 2^half * 2^(e - half)
}

is_whole_number <- function(v) {
  is.numeric(v) && length(v) == 1 && !is.na(v) && is.finite(v) && v >= 1 &&
    v <= .Machine$integer.max && v == round(v)
}

check_count <- function(v, name) {
  if (!is_whole_number(v)) {
    argument_error(name, " must be a positive whole number; it is ", describe_value(v), ".")
  }
  as.integer(v)
}

check_n <- function(n) check_count(n, "n")

check_nsim <- function(nsim) check_count(nsim, "nsim")

check_threads <- function(threads) {
  if (!is_whole_number(threads)) {
    argument_error("threads must be a positive whole number (the default comes from ",
                   "options(quorvex.threads = ...)); it is ", describe_value(threads), ".")
  }
  as.integer(threads)
}

# print() digits: formatC() takes anything and prints hundreds of digits for
# a string, so the count is checked first.
check_digits <- function(digits) {
  if (!(is.numeric(digits) && length(digits) == 1 && !is.na(digits) && digits >= 0 &&
        digits <= 15 && digits == round(digits))) {
    argument_error("digits must be a whole number from 0 to 15; it is ",
                   describe_value(digits), ".")
  }
  as.integer(digits)
}

check_progress <- function(progress) {
  if (!is.logical(progress) || length(progress) != 1 || is.na(progress)) {
    argument_error("progress must be TRUE or FALSE; it is ", describe_value(progress), ".")
  }
  progress
}

check_crit <- function(crit) {
  if (!is.numeric(crit) || length(crit) == 0) {
    argument_error("crit must be a numeric vector of thresholds; it is ", describe_value(crit), ".")
  }
  bad <- which(!(is.finite(crit) & crit > 0))
  if (length(bad)) {
    argument_error("crit must hold finite, positive thresholds; element ", bad[1], " is ",
                   format(crit[bad[1]]), ".")
  }
  as.double(crit)
}

# The band-exit routines square the threshold, so beyond the root of the
# largest double they give NaN. Every threshold above about 38 has bound 0
# in doubles anyway; one whose square overflows is refused rather than
# answered with NaN.
check_evaluable_crit <- function(crit) {
  bad <- which(!is.finite(crit * crit))
  if (length(bad)) {
    argument_error("crit must hold thresholds the bound can evaluate, at most ",
                   format(sqrt(.Machine$double.xmax), digits = 4), " (the root of the ",
                   "largest double); element ", bad[1], " is ", format(crit[bad[1]]),
                   ". Any threshold above about 38 has bound 0.")
  }
  crit
}

# From 1e-300 to 0.5: below, the per-test levels of a large family leave the
# doubles; above, a false rejection is more likely than not.
check_alpha <- function(alpha) {
  if (!is.numeric(alpha) || length(alpha) != 1 || is.na(alpha) ||
      !(alpha >= 1e-300 && alpha <= 0.5)) {
    argument_error("alpha must be a single number from 1e-300 to 0.5; it is ",
                   describe_value(alpha), ".")
  }
  as.double(alpha)
}

# The arguments of the functions that sum over the links at thresholds, in
# the order they are checked, each in the form the native side wants. The
# accurate kernel takes any finite threshold (any_crit): a huge one has
# bound 0.
check_bound_args <- function(x, crit, n, threads, progress, any_crit = FALSE) {
  x <- check_x(x)
  crit <- check_crit(crit)
  if (!any_crit) crit <- check_evaluable_crit(crit)
  n <- check_n(n)
  threads <- check_threads(threads)
  progress <- check_progress(progress)
  x <- check_scale(x, n)
  list(x = x, crit = crit, n = n, threads = threads, progress = progress)
}

# The native scaling writes into a double statistic vector in place, so the
# vector handed to it is always one made here, never the caller's.
check_stat <- function(stat, p) {
  if (!is.numeric(stat) || is.matrix(stat) && ncol(stat) != 1) {
    argument_error("stat must be a numeric vector, one statistic per row of x; it is ",
                   describe_value(stat), ".")
  }
  if (length(stat) != p) {
    argument_error("stat must hold one statistic per row of x (", p, "); it has ",
                   length(stat), ".")
  }
  fresh <- numeric(p)
  fresh[] <- as.double(stat)
  fresh
}

# The .Call entries under test, and a check that a failure reaches R with its
# message and its class first.
standardize_entry <- function(x, n, stat) {
  .Call("file640c223a", x, n, stat, PACKAGE = "quorvex")
}

expect_entry_error <- function(expr, message, class) {
  err <- tryCatch({
    expr
    NULL
  }, error = function(e) e)
  expect_s3_class(err, "error")
  expect_identical(conditionMessage(err), message)
  if (!is.null(class)) {
    expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  }
  invisible(err)
}

# Bits of a double vector, so that two results compare to the last bit
# (NaN payloads included).
bits <- function(v) {
  writeBin(as.double(v), raw(), size = 8)
}

# Plain-R transcription of the row mean squares: every term divided by n on
# its own, added in increasing m (never sum(), which accumulates in long
# double).
ref_row_mean_squares <- function(x, n) {
  p <- nrow(x)
  s <- numeric(p)
  for (i in seq_len(p)) {
    acc <- 0
    for (m in seq_len(ncol(x))) {
      t <- x[i, m] * x[i, m]
      t <- t / n
      acc <- acc + t
    }
    s[i] <- acc
  }
  s
}

ref_standardize <- function(x, n, stat) {
  s <- ref_row_mean_squares(x, n)
  out <- as.double(stat)
  for (i in seq_len(nrow(x))) {
    r <- suppressWarnings(sqrt(s[i]))
    r <- 1 / r
    out[i] <- out[i] * r
  }
  out
}

# Compares doubles bit for bit, except that a NaN only has to be a NaN: when
# two NaNs meet in one operation, the one that survives depends on the
# operand order the compiler chose (and on its optimization level), so NaN
# payloads are not part of any result.
expect_same_bits <- function(got, want) {
  expect_identical(length(got), length(want))
  expect_identical(is.na(got), is.na(want))
  keep <- !is.na(want)
  expect_identical(bits(got[keep]), bits(want[keep]))
}

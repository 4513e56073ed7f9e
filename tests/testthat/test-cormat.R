# The absolute correlation matrix: its exact arithmetic, and every fast path
# (instruction sets, storage, thread counts) against the straightforward
# order, bit for bit.

below_one <- 1 - 2 * 2^-53             # two units in the last place below 1
below_08 <- 0.8 - 2 * 2^-53            # two below the double nearest 0.8

variants <- 0:4
as_full <- function(A, p, variant) {
  if (variant < 3) return(A)
  # packed holds only the strict upper triangle; the rest is mirrored here
  m <- matrix(NA_real_, p, p)
  k <- 1
  for (i in seq_len(max(p - 1, 0))) for (j in (i + 1):p) {
    m[i, j] <- A[k]
    m[j, i] <- A[k]
    k <- k + 1
  }
  m
}

test_that("worked examples give their exact values in every variant", {
  cases <- list(
    # x (by rows), n, A (by rows)
    list(rbind(c(1, 2), c(2, 1)), 2L, rbind(c(below_one, below_08), c(below_08, below_one))),
    list(rbind(c(1, 2), c(-1, -2)), 2L, matrix(below_one, 2, 2)),
    list(rbind(c(1, 1), c(1, -1)), 2L, diag(2)),
    list(rbind(c(1, 2)), 2L, matrix(below_one, 1, 1)),
    list(rbind(c(1, 2), c(0, 0), c(3, 1)), 1L, NULL),
    list(matrix(0, 3, 0), 1L, matrix(0, 3, 3)),
    list(rbind(c(1, 2), c(2, 1)), 0L, matrix(NaN, 2, 2)),
    list(rbind(c(1, 2), c(0, 0)), -1L, matrix(NaN, 2, 2)),
    list(rbind(c(1, NA), c(2, 1), c(1, 1)), 1L, NULL),
    list(matrix(0, 0, 2), 1L, matrix(0, 0, 0))
  )
  for (case in cases) {
    x <- case[[1]]
    p <- nrow(x)
    want <- case[[3]]
    if (is.null(want)) want <- matrix(ref_abs_cor(x, case[[2]]), p, p, byrow = TRUE)
    for (v in variants) {
      got <- as_full(cormat_probe(x, case[[2]], v), p, v)
      if (v >= 3) {
        off <- row(want) != col(want)
        expect_same_bits(matrix(got, p, p, byrow = TRUE)[off], want[off])
      } else {
        expect_same_bits(got, by_rows(want))
      }
    }
  }
  # the off-diagonal zeros are +0.0, never -0.0
  expect_identical(1 / cormat_probe(rbind(c(1, 1), c(1, -1)), 2L, 1L)[2], Inf)
  # a row of zeros, or a missing value, makes its row and column NaN
  A <- matrix(cormat_probe(rbind(c(1, 2), c(0, 0), c(3, 1)), 1L, 1L), 3, 3, byrow = TRUE)
  expect_true(all(is.nan(A[2, ])) && all(is.nan(A[, 2])))
  expect_false(any(is.na(A[-2, -2])))
  A <- matrix(cormat_probe(rbind(c(1, NA), c(2, 1), c(1, 1)), 1L, 2L), 3, 3, byrow = TRUE)
  expect_true(all(is.na(A[1, ])) && all(is.na(A[, 1])))
})

test_that("random matrices agree with a plain-R transcription bit for bit", {
  set.seed(4)
  for (trial in 1:12) {
    p <- sample(2:9, 1)
    N <- sample(1:7, 1)
    x <- matrix(round(rnorm(p * N, sd = 10^runif(1, -2, 2)), sample(0:3, 1)), p, N)
    x[sample(p, 1), ] <- x[sample(p, 1), ]               # a duplicated row
    if (trial %% 3 == 0) x[sample(p, 1), ] <- 0          # a row of zeros
    if (trial %% 4 == 0) x[sample(p, 1), sample(N, 1)] <- NaN
    n <- sample(c(1L, 2L, 3L, N), 1)
    want <- ref_abs_cor(x, n)
    expect_same_bits(cormat_probe(x, n, 0L), want)
    for (v in 1:4) {
      got <- cormat_probe(x, n, v, sample(1:3, 1))
      expect_same_bits(got, if (v < 3) want else packed_upper(want, p))
    }
  }
})

test_that("every fast path gives the straightforward bits on larger shapes", {
  # p above the kernel's column block, with a tail that fills no vector,
  # ties from duplicated rows, rows of zeros and of NaN
  set.seed(5)
  shapes <- list(c(517, 3), c(64, 40), c(1030, 2))
  for (shape in shapes) {
    p <- shape[1]
    N <- shape[2]
    x <- matrix(rnorm(p * N), p, N)
    x[10, ] <- x[3, ]
    x[p, ] <- 0
    x[p - 1, 1] <- NaN
    x[5, ] <- -x[7, ]
    want <- cormat_probe(x, N, 0L)
    up <- packed_upper(want, p)
    for (threads in c(1L, 4L)) {
      for (v in 1:4) {
        got <- cormat_probe(x, N, v, threads)
        expect_same_bits(got, if (v < 3) want else up)
      }
    }
  }
  if (!has_avx2()) skip("this CPU has no AVX2 build to compare with")
  expect_identical(bits(cormat_probe(x, N, 1L)), bits(cormat_probe(x, N, 2L)))
})

# The greedy chain on given matrices: the straightforward walk (variant 0)
# and, where the view is the whole matrix, the fast chain over full (1) and
# packed (2) storage.

sym <- function(p, diag_value, upper) {
  m <- matrix(0, p, p)
  for (e in upper) m[e[1] + 1, e[2] + 1] <- m[e[2] + 1, e[1] + 1] <- e[3]
  diag(m) <- diag_value
  m
}
four <- sym(4, 1, list(c(0, 1, 0.5), c(0, 2, 0.8), c(0, 3, 0.2),
                       c(1, 2, 0.1), c(1, 3, 0.7), c(2, 3, 0.3)))

test_that("the examples of the chain give their links in every variant", {
  nan_last <- four
  nan_last[4, ] <- nan_last[, 4] <- NaN
  nan_first <- four
  nan_first[1, ] <- nan_first[, 1] <- NaN
  ties <- matrix(0.4, 5, 5)
  cases <- list(
    # matrix, linkcor, from, to (0-based)
    list(four, c(0.8, 0.5, 0.7), c(0L, 0L, 1L), c(2L, 1L, 3L)),
    list(nan_last, c(0.8, 0.5, -10), c(0L, 0L, 2L), c(2L, 1L, 0L)),
    list(nan_first, c(0.7, NaN, 0.3), c(1L, 1L, 3L), c(3L, 0L, 2L)),
    list(ties, rep(0.4, 4), c(0L, 0L, 1L, 2L), c(1L, 2L, 3L, 4L)),
    list(sym(2, 1, list(c(0, 1, 0.25))), 0.25, 0L, 1L)
  )
  for (case in cases) {
    p <- nrow(case[[1]])
    for (v in 0:2) {
      for (threads in c(1L, 3L)) {
        got <- chain_probe(by_rows(case[[1]]), p, v, threads)
        expect_same_bits(got$linkcor, case[[2]])
        expect_identical(got$from, case[[3]])
        expect_identical(got$to, case[[4]])
      }
    }
  }
  # the transcription agrees on all of them
  for (case in cases) {
    expect_same_bits(ref_chain(by_rows(case[[1]]), nrow(case[[1]]))$linkcor, case[[2]])
  }
})

test_that("a view smaller than the matrix is read as k x k", {
  three <- sym(3, 1, list(c(0, 1, 0.3), c(0, 2, 0.6), c(1, 2, 0.2)))
  got <- chain_probe(by_rows(three), 2L, 0L)
  expect_identical(got$linkcor, 1)
  expect_identical(c(got$from, got$to), c(2L, 0L))  # position 4 splits as (2, 0)
  d <- 1 + 2^-52
  m <- sym(4, c(1, 1, 1, d), list(c(0, 1, 0.1), c(0, 2, 0.2), c(0, 3, 0.3),
                                  c(1, 2, 0.4), c(1, 3, 0.5), c(2, 3, 0.6)))
  expect_entry_error(chain_probe(by_rows(m), 3L, 0L), "index out of bounds",
                     "Rcpp::index_out_of_bounds")
  expect_error(ref_chain(by_rows(m), 3L), "index out of bounds")
})

test_that("the chain's failures are index out of bounds in every variant", {
  all_nan <- matrix(NaN, 3, 3)
  cases <- list(
    list(by_rows(four), 5L, 0:0),     # k > p: the diagonal marking leaves A
    list(numeric(0), 1L, 0:0),        # p = 0
    list(1, 1L, 0:2),                 # k = 1: no link to store
    list(by_rows(four), 1L, 0:0),
    list(by_rows(all_nan), 3L, 0:2)   # nothing above the marker: q = -1
  )
  for (case in cases) {
    for (v in case[[3]]) {
      expect_entry_error(chain_probe(case[[1]], case[[2]], v), "index out of bounds",
                         "Rcpp::index_out_of_bounds")
    }
  }
})

# Symmetric matrices whose values come from a few levels, so that ties are
# everywhere, with rows and columns of NaN (rows of zeros in x).
random_sym <- function(p, levels, nan_rows) {
  m <- matrix(0, p, p)
  v <- sample(levels, p * (p - 1) / 2, replace = TRUE)
  m[upper.tri(m)] <- v
  m <- m + t(m)
  diag(m) <- sample(c(1, 1 - 2^-53, 1 + 2^-52), p, replace = TRUE)
  for (r in nan_rows) m[r, ] <- m[, r] <- NaN
  m
}

test_that("random chains with ties and NaN rows agree with the transcription", {
  set.seed(6)
  for (trial in 1:45) {
    p <- sample(2:24, 1)
    levels <- if (trial %% 2) c(0.1, 0.5, 0.9) else runif(p * p)
    # up to all rows but one NaN: steps then store NaN and markers, and the
    # ends can reach rows that have left the chain
    nan_rows <- if (trial %% 3 == 0) sample(p, sample(seq_len(p - 1), 1)) else integer(0)
    m <- random_sym(p, levels, nan_rows)
    want <- tryCatch(ref_chain(by_rows(m), p), error = function(e) conditionMessage(e))
    for (v in 0:2) {
      got <- tryCatch(chain_probe(by_rows(m), p, v, sample(1:4, 1)),
                      error = function(e) conditionMessage(e))
      if (is.character(want)) {
        expect_identical(got, want)
      } else {
        expect_same_bits(got$linkcor, want$linkcor)
        expect_identical(got$from, want$from)
        expect_identical(got$to, want$to)
      }
    }
  }
})

test_that("the fast chain uses up its candidates and still agrees on large matrices", {
  # with a few levels, many rows run out of their strongest candidates
  set.seed(7)
  for (shape in list(list(300, c(0.2, 0.3)), list(260, NULL), list(120, c(0.5)))) {
    p <- shape[[1]]
    m <- random_sym(p, if (is.null(shape[[2]])) runif(1000) else shape[[2]],
                    nan_rows = sample(p, 3))
    want <- chain_probe(by_rows(m), p, 0L)
    for (v in 1:2) {
      for (threads in c(1L, 5L)) {
        got <- chain_probe(by_rows(m), p, v, threads)
        expect_same_bits(got$linkcor, want$linkcor)
        expect_identical(got$from, want$from)
        expect_identical(got$to, want$to)
      }
    }
  }
})

test_that("chain links over all rows are those of the chain bound, 1-based", {
  set.seed(8)
  p <- 40
  x <- matrix(rnorm(p * 6), p, 6)
  x[7, ] <- x[2, ]
  want <- chain_probe(cormat_probe(x, 6L, 0L), p, 0L)
  for (threads in c(1L, 2L, 7L)) {
    got <- chain_links_entry(x, 6L, threads, FALSE)
    expect_named(got, c("from", "to", "cor"))
    expect_identical(bits(got$cor), bits(want$linkcor))
    expect_identical(got$from, want$from + 1L)
    expect_identical(got$to, want$to + 1L)
  }
  # the sums over these links are the chain bound's over all rows
  crit <- seq(1, 4, length.out = p)
  sums <- .Call("quorvex_band_sums", got$cor, crit, 3L, PACKAGE = "quorvex")
  expect_identical(bits(sums), bits(chain_bound_entry(x, 6L, p, crit)))
  # each row joins the path once: the chain visits every row
  expect_setequal(c(got$from[1], got$to), seq_len(p))
  expect_error(chain_links_entry(x[1, , drop = FALSE], 6L), "at least two rows")
})

test_that("a long chain call stops at an interrupt and R goes on", {
  skip_unless_heavy()
  skip_on_os("windows")
  lines <- interrupt_child(c(
    "library(quorvex)",
    "set.seed(1)",
    "x <- matrix(rnorm(4000 * 1000), 4000)",
    "cat('ready\\n')",
    "t0 <- Sys.time()",
    "r <- tryCatch(.Call('quorvex_chain_links', x, 1000L, 1L, FALSE, PACKAGE = 'quorvex'),",
    "              interrupt = function(i) i)",
    "cat(class(r)[1], '\\n')",
    "cat('seconds', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "links <- .Call('quorvex_chain_links', x[1:50, ], 1000L, 2L, FALSE, PACKAGE = 'quorvex')",
    "cat('after', length(links$cor), '\\n')"
  ), delay = 1, ready = "ready")
  expect_true(any(grepl("^interrupt", lines)))
  secs <- as.numeric(sub("seconds ", "", grep("^seconds", lines, value = TRUE)))
  expect_lt(secs, 4)  # the whole call takes about 7 s on one thread
  expect_true(any(grepl("^after 49", lines)))
})

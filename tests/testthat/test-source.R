# One source layer for every function: whatever x is, every function reads
# the same rows, missing values at the row mean, rows without variation left
# out, centred when asked.

# A matrix with missing cells and a constant row, and what the layer makes of
# it by hand: the row means in, the constant row out.
holes_and_flat <- function() {
  set.seed(31)
  x <- apply(matrix(rnorm(30 * 12), 30), 1, cumsum)
  x[cbind(c(2, 5, 5, 11), c(3, 1, 30, 7))] <- NA
  x[8, ] <- 2.5
  by_hand <- x
  for (i in seq_len(nrow(x))) by_hand[i, is.na(x[i, ])] <- mean(x[i, ], na.rm = TRUE)
  list(x = x, imputed = by_hand[-8, ])
}

# The rows every consumer reads, through the native layer.
layer_rows <- function(src) {
  .Call("quorvex_source_rows", src$native, as.double(seq_len(src$markers)), src$center, NULL,
        PACKAGE = "quorvex")
}

test_that("the layer's rows are the raw values imputed, and centred on request", {
  d <- holes_and_flat()
  for (center in c(FALSE, TRUE)) {
    got <- layer_rows(as_source(d$x, center = center))
    want <- d$x
    for (i in seq_len(nrow(want))) {
      m <- mean(d$x[i, ], na.rm = TRUE)
      want[i, is.na(want[i, ])] <- m
      if (center) want[i, ] <- if (i == 8) 0 else want[i, ] - m
    }
    expect_equal(got, want, tolerance = 1e-14, label = paste("center =", center))
  }
})

test_that("a fileset, a BEDMatrix and the matrix of the same genotypes are one source", {
  set.seed(32)
  g <- matrix(rbinom(12 * 9, 2, 0.3), 12)
  g[cbind(c(1, 4, 4), c(2, 7, 8))] <- NA
  prefix <- file.path(plink_dir(), "g")
  write_plink(g, prefix)
  fs <- plink_fileset(prefix)
  for (center in c(FALSE, TRUE)) {
    from_file <- layer_rows(as_source(fs, center = center))
    from_matrix <- layer_rows(as_source(g, center = center))
    expect_identical(unname(from_file), unname(from_matrix))
  }
  expect_identical(as_source(as.data.frame(t(g)))$markers, 12L)
  skip_if_not_installed("BEDMatrix")
  bm <- suppressMessages(BEDMatrix::BEDMatrix(prefix))
  expect_identical(layer_rows(as_source(bm)), layer_rows(as_source(fs)))
})

test_that("the chain and the simulations read the rows the tree reads", {
  d <- holes_and_flat()
  same <- list(
    chain = function(x) critical_value(x, method = "chain", center = TRUE)$crit,
    chain_bound = function(x) fwer_bound(x, c(2, 3), method = "chain", center = TRUE),
    tree = function(x) critical_value(x, center = TRUE)$crit,
    mc = function(x) {
      set.seed(4)
      fwer_mc(x, c(2, 3), nsim = 500, center = TRUE)$fwer
    },
    perm = function(x) {
      set.seed(5)
      fwer_perm(x, seq_len(30) %% 7, c(2, 3), nperm = 500)$fwer
    }
  )
  for (name in names(same)) {
    forget_reports()
    expect_message(with_holes <- same[[name]](d$x), "1 row has no variation and was left out.",
                   fixed = TRUE)
    expect_equal(with_holes, same[[name]](d$imputed), tolerance = 1e-12, label = name)
  }
})

test_that("a bad description is refused by the native side, naming what is wrong", {
  x <- matrix(c(1, 2, 3, 4), 2)
  cases <- list(
    list(list(kind = "tsv", path = "a"), "unknown kind of genotype source 'tsv'"),
    list(list(x = x), "kind must be a single string"),
    list(list(kind = "matrix", x = 1:4), "the matrix of a source must be a double matrix"),
    list(1:3, "a source description must be a list")
  )
  for (case in cases) {
    expect_error(.Call("quorvex_source_rows", case[[1]], 1, TRUE, NULL, PACKAGE = "quorvex"),
                 case[[2]], fixed = TRUE, class = "std::invalid_argument")
  }
})

test_that("rows without variation are reported once per data, not once per call", {
  d <- holes_and_flat()
  forget_reports()
  expect_message(th <- critical_value(d$x, center = TRUE), "1 row has no variation")
  # the same data again, through the threshold's own Monte Carlo check
  expect_silent(critical_value(d$x, center = TRUE))
  expect_silent(fwer_mc(d$x, th$crit, nsim = 100, center = TRUE))
  # other data are reported afresh
  other <- d$x
  other[1, 1] <- 0
  expect_message(critical_value(other, center = TRUE), "1 row has no variation")
})

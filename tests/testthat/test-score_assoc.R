# score_assoc(): the score statistic of each marker, from a fileset read in
# blocks and from a matrix, against the formula written out.

test_that("score statistics are sqrt(N - 1) times the correlation with the outcome", {
  set.seed(12)
  codes <- matrix(sample(c(0L, 2L, 3L, 1L), 90 * 60, replace = TRUE,
                         prob = c(0.3, 0.4, 0.25, 0.05)), 90)
  codes[5, ] <- 0L                                # no variation: no statistic
  fs <- plink_fileset(write_fileset_by_hand(tempfile("scores"), codes))
  y <- stats::rnorm(60)
  g <- impute_rows(counts_from_codes(codes), center = TRUE)
  yc <- y - mean(y)
  expected <- sqrt(59) * drop(g %*% yc) / (sqrt(rowSums(g^2)) * sqrt(sum(yc^2)))
  expected[!is.finite(expected)] <- NA
  for (block in c(7L, 4096L)) {
    s <- score_assoc(fs, y, block = block)
    expect_equal(s$z, unname(expected), tolerance = 1e-13)
    expect_identical(s$id, fs$map$id)
  }
  expect_true(anyNA(s$z))
  expect_equal(s$p, 2 * stats::pnorm(-abs(s$z)), tolerance = 1e-14)
  rownames(g) <- fs$map$id
  expect_equal(score_assoc(g, y)$z, s$z, tolerance = 1e-13)
  cases <- list(list(quote(score_assoc(fs, y[-1])), "y must be a numeric outcome with one finite value per individual (60)"),
                list(quote(score_assoc(fs, rep(1, 60))), "y must not be constant"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   class = "quorvex_argument_error")
})

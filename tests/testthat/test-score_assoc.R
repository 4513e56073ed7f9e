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

test_that("adjusted score statistics are those of the regression on covariates and marker", {
  g <- linked_genotypes(40, 120, seed = 21)
  rownames(g) <- paste0("m", seq_len(nrow(g)))
  set.seed(21)
  age <- stats::runif(120, 20, 70)
  sex <- factor(sample(c("f", "m"), 120, replace = TRUE))
  w <- stats::runif(120, 0.5, 2)
  y <- 0.03 * age + (sex == "m") + stats::rnorm(120)
  y_na <- replace(y, c(3, 50), NA)
  C <- stats::model.matrix(~ age + sex)[, -1]
  # the t-like statistic of the regression on [1, C] and marker i with the
  # null fit's residual variance, written with R's own QR
  by_hand <- function(y, w = NULL, keep = seq_along(y)) {
    gt <- adjusted_by_hand(g, C, w, keep)
    sw <- if (is.null(w)) 1 else sqrt(w[keep])
    e <- drop(qr.resid(qr(cbind(1, C)[keep, ] * sw), y[keep] * sw))
    sqrt(length(keep) - 3) * drop(gt %*% e) / (sqrt(rowSums(gt^2)) * sqrt(sum(e^2)))
  }
  codes <- matrix(c(3L, 2L, 0L)[g + 1], nrow(g))  # .bed codes of the counts
  codes[is.na(codes)] <- 1L
  fs <- plink_fileset(write_fileset_by_hand(tempfile("adjusted"), codes))
  dat <- data.frame(age = age, sex = sex)
  cases <- list(
    list(x = g, args = list(y = y, covariates = ~ age + sex, data = dat), expected = by_hand(y)),
    list(x = fs, args = list(y = y, covariates = C, block = 7L), expected = by_hand(y)),
    list(x = fs, args = list(y = y, covariates = C, weights = w), expected = by_hand(y, w)),
    list(x = g, args = list(y = y_na, covariates = C, na = "drop"),
         expected = by_hand(y, keep = setdiff(seq_along(y), c(3, 50)))))
  for (case in cases) {
    s <- suppressMessages(do.call(score_assoc, c(list(case$x), case$args)))
    expect_equal(s$z, unname(case$expected), tolerance = 1e-12)
    expect_match(attr(s, "recognised")$label, "adjusted for 2 covariates")
  }
  # with no covariates the model's statistic is the plain one
  expect_equal(score_assoc(g, y, weights = rep(1, 120))$z, score_assoc(g, y)$z,
               tolerance = 1e-13)
  errors <- list(
    list(quote(score_assoc(g, y_na, covariates = C)), "y must not be NA; element 3 is"),
    list(quote(score_assoc(g, y, data = dat)), "data is given, but no covariates formula"),
    list(quote(score_assoc(g, y[-1], covariates = C)), "one value (finite or NA) per individual (120)"),
    list(quote(score_assoc(g, C[, "age"], covariates = C)), "explained exactly by the covariates"))
  for (case in errors) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                    class = "quorvex_argument_error")
})

test_that("score statistics read every genotype format the same way", {
  cells <- matrix(sample(c("0/0", "0/1", "1/1", "./."), 12 * 30, replace = TRUE,
                         prob = c(0.4, 0.35, 0.2, 0.05)), 12)
  vcf <- vcf_file(write_vcf_by_hand(tempfile(fileext = ".vcf"), cells))
  counts <- matrix(match(cells, c("0/0", "0/1", "1/1")) - 1, nrow(cells))
  set.seed(3)
  y <- stats::rnorm(30)
  expect_equal(score_assoc(vcf, y)$z, score_assoc(counts, y)$z, tolerance = 1e-13)
})

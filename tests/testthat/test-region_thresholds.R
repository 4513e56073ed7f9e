# Thresholds per region: each must be critical_value() on the region's rows
# alone, to the bit, although the regions share one pass of the kernel.

region_walks <- function(p = 240, n = 80, seed = 1) {
  set.seed(seed)
  x <- apply(matrix(rnorm(n * p), n), 1, cumsum)
  x[7, ] <- 3                        # no variation once centred
  x[50, sample(n, 5)] <- NA          # imputed by the row mean
  rownames(x) <- paste0("m", seq_len(p))
  x
}

alone <- function(x, rows, ...) {
  suppressMessages(critical_value(x[rows, , drop = FALSE], center = TRUE, ...))
}

test_that("overlapping regions get the threshold of their own rows, at every setting", {
  x <- region_walks()
  # overlapping windows, one holding the constant row, a single row, the end
  genes <- data.frame(name = paste0("g", 1:6), chromosome = "1",
                      start = c(1, 40, 100, 5, 200, 240), end = c(120, 200, 240, 5, 240, 240))
  # each order, each kind of window (narrower than a region, wider, every
  # pair) and each kind of test at least once
  cases <- data.frame(order = c(1, 2, 2, 3, 1, 2), window = c(8, 100, NA, 8, NA, 8),
                      alternative = c("two.sided", "two.sided", "less", "two.sided", "less",
                                      "less"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    w <- if (is.na(cases$window[i])) NULL else as.integer(cases$window[i])
    # order-3 terms cost tens of times more: the short regions only
    use <- genes[if (cases$order[i] == 3) 4:6 else seq_len(nrow(genes)), ]
    th <- region_thresholds(x, use, center = TRUE, order = cases$order[i], window = w,
                            alternative = cases$alternative[i])
    for (k in seq_len(nrow(use))) {
      cv <- alone(x, use$start[k]:use$end[k], order = cases$order[i], window = w,
                  alternative = cases$alternative[i])
      info <- paste(c(cases[i, ], use$name[k]), collapse = " ")
      expect_identical(th$threshold[k], cv$crit, info = info)
      expect_identical(th$bound[k], cv$bound, info = info)
      expect_identical(th$m_eff[k], cv$m_eff, info = info)
      expect_identical(th$markers[k], cv$tests, info = info)
    }
  }
  expect_identical(th$dropped, c(1L, 0L, 0L, 0L, 0L, 0L))
  expect_identical(th$threshold[6], qnorm(0.05, lower.tail = FALSE))
})

test_that("listed markers, scattered or across chromosomes, use the pairs of their own rows", {
  x <- region_walks()
  chromosome <- rep(c("1", "2"), each = 120)
  sets <- data.frame(name = c("scattered", "run", "across", "by_id"))
  sets$markers <- list(c(90, 2, 4, 6, 8, 30, 31, 32, 60), 50:70, c(110:125),
                       c("m200", "m7", "m201", "m202", "m150"))
  rows <- list(sort(sets$markers[[1]]), 50:70, 110:125, c(7, 150, 200:202))
  th <- region_thresholds(x, sets, center = TRUE, window = 3, chromosome = chromosome)
  for (k in seq_along(rows)) {
    cv <- alone(x, rows[[k]], window = 3, chromosome = chromosome[rows[[k]]])
    expect_identical(th$threshold[k], cv$crit, info = sets$name[k])
    expect_identical(th$bound[k], cv$bound, info = sets$name[k])
  }
  expect_identical(th$dropped, c(0L, 0L, 0L, 1L))
})

test_that("a fileset's regions are those of its genotypes as a matrix", {
  prefix <- file.path(tempdir(), "regions-fileset")
  # no missing genotypes: a matrix imputes in doubles, the .bed in exact counts
  simulate_plink(prefix, markers = 900, individuals = 150, chromosomes = 3, seed = 3,
                 missing = 0)
  fs <- plink_fileset(prefix)
  g <- quorvex:::genotype_rows(fs)
  map <- fs$map
  genes <- data.frame(name = c("a", "b", "c"), chromosome = c("1", "2", "2"),
                      start = c(0, 2e5, 4e5), end = c(3e5, 6e5, 9e5))
  th <- region_thresholds(fs, genes, window = 20)
  for (k in 1:3) {
    rows <- which(map$chromosome == genes$chromosome[k] & map$position >= genes$start[k] &
                    map$position <= genes$end[k])
    expect_gt(length(rows), 20)
    expect_identical(th$threshold[k], alone(g, rows, window = 20)$crit)
  }
})

test_that("regions without markers get NA, and bad regions are refused before any work", {
  x <- region_walks()
  genes <- data.frame(name = c("none", "flat", "elsewhere", "one"), chromosome = c("1", "1", "Y", "1"),
                      start = c(1000, 7, 1, 9), end = c(2000, 7, 10, 9))
  expect_message(th <- region_thresholds(x, genes, center = TRUE),
                 "1 region lies on chromosome \"Y\", not in the map, and has no markers.",
                 fixed = TRUE)
  expect_identical(th$markers, c(0L, 0L, 0L, 1L))
  expect_identical(th$dropped, c(0L, 1L, 0L, 0L))
  expect_true(all(is.na(th$threshold[1:3])) && all(is.na(th$bound[1:3])))

  listed <- function(...) {
    d <- data.frame(name = seq_along(list(...)))
    d$markers <- list(...)
    d
  }
  refused <- list(
    list(data.frame(name = "a", chromosome = "chr1", start = 1, end = 9),
         "regions lie on chromosomes the map does not have (\"chr1\"); the map's are \"1\"."),
    list(listed(c("m1", "rs9", "rs10", "m3", "rs11", "rs12")),
         "region \"1\" names 4 markers that x does not have: \"rs9\", \"rs10\", \"rs11\", ..."),
    list(listed(c(1, 241)), "region \"1\" gives row 241, which is not a row of x (1 to 240)."),
    list(listed(c(3, 4, 3)), "region \"1\" lists the marker in row 3 more than once."),
    list(data.frame(name = c("a", "a"), chromosome = "1", start = 1, end = 2),
         "regions must have one row per region; the name \"a\" is given twice."),
    list(data.frame(name = "a", chromosome = "1", start = 9, end = 2),
         "regions must have start <= end; region \"a\" runs from 9 to 2."),
    list(data.frame(name = "a", from = 1), "regions must have either columns chromosome, start and end")
  )
  for (case in refused) {
    expect_error(region_thresholds(x, case[[1]]), case[[2]], fixed = TRUE,
                 class = "quorvex_argument_error")
  }
})

test_that("region p-values are each region's own adjusted p, best marker first", {
  x <- region_walks()
  genes <- data.frame(name = c("a", "b", "c"), chromosome = "1", start = c(1, 30, 500),
                      end = c(60, 90, 600))
  th <- region_thresholds(x, genes, center = TRUE, window = 10)
  set.seed(5)
  z <- rnorm(240)
  z[40] <- 4.4
  assoc <- data.frame(id = c(rownames(x)[-3], "rs1"), z = c(z[-3], 1))
  expect_message(got <- adjusted_p(th, assoc), "1 association result is for markers x does not have")
  for (k in 1:2) {
    rows <- genes$start[k]:genes$end[k]
    own <- suppressMessages(adjusted_p(x[rows, ], z[rows], center = TRUE, window = 10))
    own[rows == 3] <- NA
    mine <- got$markers[got$markers$region == genes$name[k], ]
    expect_identical(mine$id, rownames(x)[rows])
    expect_identical(mine$p, unname(own))
    expect_identical(got$regions$p[k], unname(own[rows == 40]))
  }
  expect_identical(got$regions$id[1:2], c("m40", "m40"))
  expect_true(is.na(got$regions$p[3]))
  expect_error(adjusted_p(th[1:2, ], assoc), "a subset of its rows has lost the regions' tables",
               class = "quorvex_argument_error")
  expect_error(adjusted_p(th, data.frame(id = c("m1", "m1"), z = 1:2)), "\"m1\" twice",
               class = "quorvex_argument_error")
})

test_that("covariates adjust every region as they adjust the region alone", {
  x <- region_walks()
  set.seed(6)
  cov <- data.frame(age = rnorm(80), batch = factor(rep(1:2, 40)))
  genes <- data.frame(name = c("a", "b"), chromosome = "1", start = c(1, 100), end = c(80, 170))
  th <- region_thresholds(x, genes, center = TRUE, covariates = ~ age + batch, data = cov)
  for (k in 1:2) {
    rows <- genes$start[k]:genes$end[k]
    cv <- alone(x, rows, covariates = ~ age + batch, data = cov)
    expect_identical(th$threshold[k], cv$crit)
  }
})

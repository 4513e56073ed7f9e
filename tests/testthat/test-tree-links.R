# Links beyond the window: the search that finds them on rows out of order,
# the tree and table grown over the window's edges and those links, and the
# default window's rule for when the search runs.

# AR(1) rows in a random order: each row's strongest links (its neighbours
# before the shuffle) are almost all beyond any window.
shuffled_ar <- function(p, N, rho, seed) {
  x <- ar_rows(p, N, rho, seed)
  set.seed(seed + 1)
  perm <- sample.int(p)
  inv <- order(perm)
  list(x = x, shuffled = x[perm, ], lag1 = cbind(inv[-p], inv[-1]))
}

pair_key <- function(a, b) paste(pmin(a, b), pmax(a, b))

test_that("the default window finds the strong links of a long chromosome out of order", {
  s <- shuffled_ar(6000, 200, 0.9, 31)
  at <- function(x, window) {
    suppressMessages(critical_value(x, window = window, order = 2L, center = FALSE,
                                    threads = 2L, progress = FALSE))
  }
  auto <- at(s$shuffled, "auto")
  # the tree of the rows in order is the chain; out of order, the default
  # finds nearly all of its links, where the window of 100 finds few
  links <- auto$table$nb[, 1]
  tree <- pair_key(auto$table$stat, links)[!is.na(links)]
  expect_gt(mean(pair_key(s$lag1[, 1], s$lag1[, 2]) %in% tree), 0.99)
  ordered <- at(s$x, 100L)
  expect_lt(abs(auto$crit - ordered$crit), 1e-3)
  expect_gt(at(s$shuffled, 100L)$crit - ordered$crit, 0.05)
  # every link found beyond the window carries its exact correlation
  table <- quorvex:::neighbour_table(s$shuffled, seq_len(6000), 100L, center = FALSE,
                                     links = "auto")
  R <- plain_cor(s$shuffled[sort(unique(c(table$links$from[1:50], table$links$to[1:50]))), ])
  k <- match(c(table$links$from[1:50], table$links$to[1:50]),
             sort(unique(c(table$links$from[1:50], table$links$to[1:50]))))
  expect_equal(table$links$r[1:50], R[cbind(k[1:50], k[51:100])], tolerance = 1e-12)
  expect_true(all(table$links$to - table$links$from > 100))
})

test_that("out of order, the default's threshold is every pair's on linkage blocks", {
  skip_unless_heavy()
  # every pair of 6,000 rows holds 290 MB of correlations
  x <- ld_genotypes(6000, 200, 35)
  x <- x[apply(x, 1, var) > 0, ]
  set.seed(36)
  x <- x[sample.int(nrow(x)), ]
  at <- function(window) {
    suppressMessages(critical_value(x, window = window, order = 2L, center = TRUE,
                                    threads = 2L, progress = FALSE))$crit
  }
  all <- at(NULL)
  expect_lt(abs(at("auto") - all), 1e-3)
  expect_gt(at(100L) - all, 0.02)
})

test_that("rows in map order keep the window's tree, and an explicit window never searches", {
  x <- ld_genotypes(4500, 120, 32)
  x <- x[apply(x, 1, var) > 0, ]
  at <- function(x, window) {
    suppressMessages(critical_value(x, window = window, order = 2L, center = TRUE,
                                    progress = FALSE))
  }
  expect_identical(at(x, "auto")$table, at(x, 100L)$table)
  expect_null(quorvex:::neighbour_table(x, seq_len(nrow(x)), 100L, links = "auto")$links)
  s <- shuffled_ar(4100, 60, 0.9, 33)
  expect_null(at(s$shuffled, 100L)$table$links)
  expect_false(identical(at(s$shuffled, "auto")$table, at(s$shuffled, 100L)$table))
  # a chromosome of at most 4,000 rows already takes every pair
  short <- shuffled_ar(900, 60, 0.9, 34)$shuffled
  expect_identical(at(short, "auto")$table, at(short, NULL)$table)
})

test_that("the tree and the table over the window and the links are those of their definition", {
  cases <- list(
    # rows, window, order, signed, center
    list(shuffled_ar(300, 40, 0.85, 41)$shuffled, 5L, 3L, FALSE, FALSE),
    list(shuffled_ar(300, 40, 0.85, 42)$shuffled, 2L, 2L, TRUE, FALSE),
    list(shuffled_ar(250, 60, 0.8, 43)$shuffled + 3, 8L, 3L, FALSE, TRUE)
  )
  for (case in cases) {
    x <- case[[1]]
    got <- quorvex:::neighbour_table(x, seq_len(nrow(x)), case[[2]], order = case[[3]],
                                     signed = case[[4]], center = case[[5]], links = "always")
    expect_gt(nrow(got$links), nrow(x) / 2)
    want <- plain_table(x, case[[2]], case[[3]], case[[4]], case[[5]], links = got$links)
    expect_identical(got$stat, want$stat)
    expect_identical(got$nb, want$nb)
    expect_table_cors(got, want$R)
  }
})

test_that("the links and the table do not depend on threads, blocks, the build or the format", {
  x <- ld_genotypes(600, 45, 51)
  set.seed(52)
  x <- x[sample.int(600), ]
  x[3, 7] <- NA
  x[10, ] <- 1
  base <- quorvex:::neighbour_table(x, seq_len(600), 6L, order = 3L, center = TRUE,
                                    links = "always")
  expect_gt(nrow(base$links), 300)
  for (threads in c(1L, 4L)) for (block in c(0L, 7L)) for (isa in c("best", "portable")) {
    expect_identical(quorvex:::neighbour_table(x, seq_len(600), 6L, order = 3L, center = TRUE,
                                               threads = threads, block = block, isa = isa,
                                               links = "always"), base)
  }
  prefix <- file.path(tempfile(), "g")
  dir.create(dirname(prefix))
  write_plink(x, prefix)
  from_bed <- suppressMessages(
    quorvex:::neighbour_table(plink_fileset(prefix), seq_len(600), 6L, order = 3L,
                              threads = 3L, links = "always"))
  expect_identical(from_bed, base)
})

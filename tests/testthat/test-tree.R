# The window kernel, the maximum spanning tree and the neighbour table, and
# the tree method of the user-level functions.

test_that("the tree is a maximum spanning tree of the window graph", {
  cases <- list(
    # x, window, center, signed
    list(matrix(rnorm(9 * 20), 9), NULL, FALSE, FALSE),
    list(ar_rows(40, 30, 0.8, 1), 3L, FALSE, FALSE),
    list(ar_rows(40, 30, -0.6, 2), 1L, TRUE, FALSE),
    list(ar_rows(25, 12, 0.5, 3), 6L, TRUE, TRUE),
    list(ld_genotypes(60, 50, 4), 10L, TRUE, FALSE),
    list(ld_genotypes(30, 40, 5), NULL, TRUE, TRUE)
  )
  for (case in cases) {
    x <- case[[1]]
    W <- window_weights(plain_cor(x, case[[3]]), case[[2]], case[[4]])
    want <- plain_prim(W)
    got <- tree_table(x, window = case[[2]], center = case[[3]], signed = case[[4]])
    expect_identical(got$stat[1], 1L)
    expect_setequal(got$stat, seq_len(nrow(x)))
    links <- !is.na(got$nb[, 1])
    # each link is an edge of the window graph, and the links form a tree
    expect_true(all(is.finite(W[cbind(got$nb[links, 1], got$stat[links])])))
    expect_true(all(match(got$nb[links, 1], got$stat) < which(links)))
    weights <- if (case[[4]]) got$r[links, 1] else abs(got$r[links, 1])
    expect_equal(sort(weights), sort(want$key[-1]), tolerance = 1e-12)
    expect_equal(sum(weights), sum(want$key[-1]), tolerance = 1e-12)
    expect_equal(got$r[links, 1], plain_cor(x, case[[3]])[cbind(got$nb[links, 1], got$stat[links])],
                 tolerance = 1e-12)
  }
})

test_that("the neighbour table holds the heaviest earlier rows (at order 2 the second chosen by its term)", {
  cases <- list(
    # x, window, order, signed
    list(ar_rows(30, 25, 0.7, 11), 2L, 2L, FALSE),
    list(ar_rows(30, 25, 0.7, 12), 3L, 3L, FALSE),
    list(matrix(rnorm(10 * 15), 10), NULL, 3L, FALSE),
    list(ar_rows(20, 40, 0.4, 13), 4L, 3L, TRUE),
    list(ld_genotypes(40, 30, 14), 5L, 2L, FALSE),
    list(ld_genotypes(40, 30, 14), 5L, 3L, FALSE)
  )
  for (case in cases) {
    x <- case[[1]]
    K <- case[[3]]
    want <- plain_table(x, case[[2]], K, case[[4]])
    got <- tree_table(x, window = case[[2]], order = K, signed = case[[4]])
    expect_identical(got$stat, want$stat)
    expect_identical(got$nb, want$nb)
    expect_identical(dim(got$r), c(nrow(x), (K * (K + 1L)) %/% 2L))
    expect_table_cors(got, want$R)
  }
  # two neighbours farther apart than the window: the second pass's value has
  # the bits the window would have given
  set.seed(15)
  x <- matrix(rnorm(40 * 12), 40)
  got <- tree_table(x, window = 3L, order = 3L)
  column <- c(`1 2` = 4L, `1 3` = 5L, `2 3` = 6L)
  far <- 0
  for (i in seq_len(nrow(x))) for (ab in names(column)) {
    s <- got$nb[i, as.integer(strsplit(ab, " ")[[1]])]
    if (anyNA(s) || abs(s[1] - s[2]) <= 3) next
    far <- far + 1
    expect_identical(got$r[i, column[[ab]]], tree_table(x[sort(s), ], window = 1L)$r[2, 1])
  }
  expect_gt(far, 5)
})

test_that("candidates whose rough scores are too close to call are ranked by their terms", {
  # Rows a, b2, b1, j: j joins the tree last, its first neighbour a, and its
  # candidates b2 (heavier) and b1 have terms at 4.5 whose relative gap is
  # given while their rough values, each within about 1.3e-8, differ by some
  # 1.06e-9 more: at gaps of -5e-10 the rough values rank the two the other
  # way round. r(a, b2) is solved for the gap on the terms themselves.
  score <- function(r_jb, r_ab, rough = FALSE) {
    f <- if (rough) quorvex:::exit_term2_rough else quorvex:::exit_term2_fixed
    f(4.5, 0.8, r_jb, r_ab)
  }
  set.seed(1)
  basis <- t(qr.Q(qr(matrix(rnorm(50 * 4), 50))))
  for (gap in c(-5e-10, 5e-10, -1e-3)) {
    b1 <- score(0.7, 0.75)
    r_ab2 <- uniroot(function(r) score(0.72, r) / b1 - 1 - gap, c(0.78, 0.86), tol = 1e-15)$root
    R <- matrix(c(1, r_ab2, 0.75, 0.8, r_ab2, 1, 0.85, 0.72, 0.75, 0.85, 1, 0.7,
                  0.8, 0.72, 0.7, 1), 4)
    x <- t(chol(R)) %*% basis
    want <- plain_table(x, NULL, 2L)
    got <- tree_table(x, order = 2L)
    expect_identical(got$nb, want$nb, label = sprintf("gap %g", gap))
    # the terms' choice: b2 (row 2) for a negative gap, else b1
    expect_identical(got$nb[4, ], c(1L, if (gap < 0) 2L else 3L))
    if (abs(gap) < 1e-9) {
      # the case the terms decide: the rough values alone would choose b1
      expect_gt(score(0.72, r_ab2, TRUE) / score(0.7, 0.75, TRUE) - 1, 0)
    }
  }
})

test_that("the chosen second neighbour keeps the bound valid and tightens it", {
  # a 4 x 4 field: the heaviest two earlier neighbours of a point are often
  # two on the same side, near copies of each other
  g <- expand.grid(i = 1:4, j = 1:4)
  S <- exp(-(outer(g$i, g$i, "-")^2 + outer(g$j, g$j, "-")^2) / (2 * 1.5^2))
  e <- eigen(S, symmetric = TRUE)
  x <- e$vectors %*% diag(sqrt(pmax(e$values, 0)))
  R <- plain_cor(x)
  crit <- c(2, 2.5, 3)
  for (alternative in c("two.sided", "greater")) {
    chosen <- fwer_bound(x, crit, order = 2L, window = NULL, center = FALSE,
                         alternative = alternative)
    t3 <- tree_table(x, order = 3L, signed = alternative == "greater")
    heaviest <- quorvex:::bound_from_table(list(order = 2L, stat = t3$stat, nb = t3$nb[, 1:2],
                                      r = t3$r[, c(1, 2, 4)]), crit, alternative)
    set.seed(3)
    rule <- mvtnorm::GenzBretz(maxpts = 1e6, abseps = 1e-7)
    exact <- vapply(crit, function(c) {
      lower <- if (alternative == "two.sided") rep(-c, 16) else rep(-Inf, 16)
      1 - mvtnorm::pmvnorm(lower, rep(c, 16), sigma = R, algorithm = rule)[1]
    }, 0)
    expect_true(all(chosen >= exact - 1e-6), label = alternative)
    # measured: a fifth of what the heaviest pair leaves above the truth
    expect_true(all(heaviest - chosen > 0.1 * (heaviest - exact)), label = alternative)
    # order 3 keeps the chosen pair, so it is never looser
    three <- fwer_bound(x, crit, order = 3L, window = NULL, center = FALSE,
                        alternative = alternative)
    expect_true(all(three <= chosen * (1 + 1e-12) & three >= exact - 1e-6), label = alternative)
  }
})

test_that("the bits do not depend on threads, blocks or the instruction set", {
  x <- ld_genotypes(120, 37, 21)
  x[5, 3] <- NA
  x[40, ] <- 1
  x[41, ] <- 0
  base <- tree_table(x, window = 7L, order = 3L, center = TRUE)
  for (threads in c(1L, 3L)) for (block in c(1L, 5L, 64L, 1000L)) {
    for (isa in c("best", "portable", "avx2")) {
      expect_identical(tree_table(x, window = 7L, order = 3L, center = TRUE, threads = threads,
                                  block = block, isa = isa), base)
    }
  }
  # rows longer than one stretch of columns, windows wider than a register
  # tile, a chromosome shorter than the window, a block long enough that the
  # tree hears of its finished rows before the block ends
  cases <- list(list(p = 90, N = 613, window = 23L), list(p = 60, N = 300, window = 9L),
                list(p = 12, N = 50, window = 30L), list(p = 40, N = 20, window = 3L),
                list(p = 1500, N = 16, window = 5L))
  for (case in cases) {
    y <- ld_genotypes(case$p, case$N, case$p + case$N)
    base <- tree_table(y, window = case$window, order = 2L, center = TRUE, isa = "portable")
    for (isa in c("best", "avx2")) for (block in c(0L, 17L)) for (threads in c(1L, 4L)) {
      expect_identical(tree_table(y, window = case$window, order = 2L, center = TRUE,
                                  threads = threads, block = block, isa = isa), base)
    }
  }
  # a row's correlations do not depend on the window either
  wide <- tree_table(x, window = 30L, order = 1L, center = TRUE)
  narrow <- tree_table(x, window = 1L, order = 1L, center = TRUE)
  same <- match(narrow$stat, wide$stat)
  path <- narrow$nb[, 1] == wide$nb[same, 1] & !is.na(narrow$nb[, 1])
  expect_gt(sum(path, na.rm = TRUE), 0)
  expect_identical(narrow$r[which(path), 1], wide$r[same[which(path)], 1])
})

test_that("the tree grown beside the kernel is told only of finished rows", {
  # the kernel tells it during a block too, between the calling thread's tiles
  set.seed(4)
  x <- matrix(rnorm(64 * 3000), 64)
  for (case in list(c(window = 5, threads = 1, block = 0), c(window = 40, threads = 4, block = 0),
                    c(window = 5, threads = 3, block = 700))) {
    got <- .Call("quorvex_listener_probe", x, as.integer(case[["window"]]),
                 as.integer(case[["threads"]]), as.integer(case[["block"]]), PACKAGE = "quorvex")
    expect_identical(got$unfinished, 0, info = paste(case, collapse = " "))
    if (case[["threads"]] == 1) expect_gt(got$early, 1)
  }
})

test_that("rows scaled by a power of two keep their bits; tiny and huge rows work", {
  x <- ar_rows(12, 20, 0.6, 31)
  base <- tree_table(x, window = 3L, order = 2L)
  y <- x
  y[2, ] <- y[2, ] * 2^600
  y[5, ] <- y[5, ] * 2^-600
  expect_identical(tree_table(y, window = 3L, order = 2L), base)
  z <- x
  z[3, ] <- z[3, ] * 1e-315
  z[4, ] <- z[4, ] * 1e307
  got <- tree_table(z, window = 3L, order = 2L)
  expect_true(all(is.finite(got$r[!is.na(got$nb[, 1]), 1])))
  expect_equal(got$r[, 1], base$r[, 1], tolerance = 1e-6)
})

test_that("missing values take the row mean and rows without variation are left out", {
  x <- ld_genotypes(30, 25, 41)
  x[2, c(3, 9)] <- NA
  x[7, 1] <- NA
  filled <- x
  for (i in c(2, 7)) filled[i, is.na(x[i, ])] <- mean(x[i, ], na.rm = TRUE)
  for (center in c(FALSE, TRUE)) {
    expect_identical(tree_table(x, window = 4L, center = center),
                     tree_table(filled, window = 4L, center = center))
  }
  # zero rows always; constant rows (whatever the rounding of their mean),
  # and rows with nothing observed, when centred
  y <- ar_rows(20, 15, 0.7, 42)
  y[4, ] <- 0
  y[9, ] <- 0.1
  y[13, ] <- c(NA, rep(0.3, 14))
  y[16, ] <- NA
  uncentred <- tree_table(y, window = 3L, order = 2L)
  expect_identical(uncentred$dropped, c(4L, 16L))
  centred <- tree_table(y, window = 3L, order = 2L, center = TRUE)
  expect_identical(centred$dropped, c(4L, 9L, 13L, 16L))
  kept <- setdiff(1:20, centred$dropped)
  alone <- tree_table(y[kept, ], window = 3L, order = 2L, center = TRUE)
  expect_identical(centred$stat, kept[alone$stat])
  expect_identical(centred$nb, matrix(kept[alone$nb], ncol = 2))
  expect_identical(centred$r, alone$r)

  expect_message(links <- tree_links(y, center = TRUE), "4 rows have no variation")
  expect_false(any(c(links$from, links$to) %in% c(4, 9, 13, 16)))
  # said once for these data: the threshold on them says nothing again
  expect_silent(th <- critical_value(y, center = TRUE))
  expect_identical(th$tests, 16L)
  expect_identical(th$dropped, 4L)
  expect_error(suppressMessages(fwer_bound(matrix(0, 3, 4), 2)), "no row with variation",
               class = "quorvex_argument_error")
})

test_that("window edge cases", {
  x <- ar_rows(15, 10, 0.5, 51)
  # a window of one row: the path along the rows
  path <- tree_links(x, window = 1)
  expect_identical(path$from, 1:14)
  expect_identical(path$to, 2:15)
  # a window as long as the rows, or longer, is every pair
  all_pairs <- tree_links(x, window = NULL)
  expect_identical(tree_links(x, window = 14), all_pairs)
  expect_identical(tree_links(x, window = 1e6), all_pairs)
  # one row: its tail alone; two rows: one link
  crit <- c(1, 2, 3)
  expect_identical(fwer_bound(x[1, , drop = FALSE], crit), 2 * tails_probe(crit, 0)$Q)
  expect_identical(nrow(tree_links(x[1:2, ])), 1L)
  # rows dropped shrink the graph below the window
  y <- x[1:4, ]
  y[2:3, ] <- 0
  expect_identical(suppressMessages(tree_links(y, window = 5))$to, 4L)
})

test_that("the tree bound is at most the chain bound, and the chain path is unchanged", {
  crit <- seq(0.5, 6, by = 0.25)
  cases <- list(ar_rows(50, 30, 0.85, 61), ar_rows(40, 20, 0.3, 62),
                ld_genotypes(80, 60, 63) - 1, matrix(rnorm(30 * 8), 30))
  for (x in cases) {
    chain <- fwer_bound(x, crit, method = "chain", center = FALSE)
    # the routines' sum within their absolute accuracy, about 2e-7 a term
    expect_lt(max(abs(chain - (2 * (1 - pnorm5(crit)) + chain_bound(x, crit)))), nrow(x) * 2e-7)
    for (window in list(NULL, 100L)) {
      expect_true(all(fwer_bound(x, crit, window = window, center = FALSE) <= chain))
    }
  }
})

test_that("links never cross chromosomes, and the bound is the sum over chromosomes", {
  x <- ar_rows(40, 30, 0.9, 71)
  chromosome <- rep(c("2", "1", "X"), c(10, 18, 12))
  chromosome[c(5, 33)] <- "1"
  links <- tree_links(x, chromosome = chromosome)
  expect_identical(nrow(links), 40L - 3L)
  expect_identical(chromosome[links$from], chromosome[links$to])
  crit <- c(2, 3, 4)
  parts <- lapply(split(seq_len(40), chromosome), function(rows) {
    fwer_bound(x[rows, ], crit)
  })
  expect_equal(fwer_bound(x, crit, chromosome = chromosome), Reduce(`+`, parts),
               tolerance = 1e-14)
  th <- critical_value(x, chromosome = chromosome)
  ch <- th$chromosomes
  expect_identical(ch$chromosome, c("2", "1", "X"))
  expect_identical(ch$markers, c(9L, 20L, 11L))
  expect_identical(ch$dropped, c(0L, 0L, 0L))
  expect_equal(sum(ch$bound), th$bound, tolerance = 1e-12)
  expect_equal(ch$m_eff, pmin(ch$markers, ch$bound / th$p_threshold), tolerance = 1e-12)
  out <- capture.output(print(th))
  expect_true(any(grepl("Per chromosome", out)))
  expect_true(any(grepl("^ +X +11 +0 ", out)))
  expect_false(any(grepl("Per chromosome", capture.output(print(critical_value(x))))))
  expect_error(fwer_bound(x, 2, method = "chain", chromosome = chromosome),
               "chromosome applies to method = \"tree\" only", class = "quorvex_argument_error")
})

test_that("one-sided tables weigh the signed correlation", {
  set.seed(81)
  base <- matrix(rnorm(3 * 200), 3)
  # row 2 is nearly the negative of row 1, row 3 mildly like row 1
  x <- rbind(base[1, ], -base[1, ] + 0.1 * base[2, ], base[1, ] + 1.5 * base[3, ])
  expect_identical(tree_links(x)$to[1], 2L)
  greater <- tree_links(x, alternative = "greater")
  expect_identical(greater$to[1], 3L)
  expect_gt(greater$cor[1], 0)
  expect_lt(greater$cor[2], 0)
  expect_identical(critical_value(x, alternative = "greater")$links, greater)
})

test_that("bound_from_table sums the first-order terms of an order-1 table", {
  bound <- quorvex:::bound_from_table
  crit <- c(1.5, 2.5, 3.5)
  x <- ar_rows(30, 40, 0.8, 91)
  one <- tree_table(x, window = 5L)
  # an order-3 table keeps its three neighbours, and is tighter for it
  three <- tree_table(x, window = 5L, order = 3L)
  expect_true(all(bound(three, crit) < bound(one, crit)))
  links <- one$r[-1, 1]
  expect_lt(max(abs(bound(one, crit) - (2 * (1 - pnorm5(crit)) +
                                         quorvex:::band_sums(abs(links), crit, 1L)))), 30 * 2e-7)
  for (threads in c(1L, 4L)) expect_identical(bound(one, crit, threads = threads), bound(one, crit))
  # one-sided: independent rows add tail * P(Z < c) each, identical ones nothing
  table <- list(order = 1L, stat = 1:4, nb = matrix(c(NA, 1L, 2L, 3L)),
                r = matrix(c(NA, 0, 0, 1)))
  tail <- pnorm(crit, lower.tail = FALSE)
  expect_equal(bound(table, crit, "greater"), tail + 2 * tail * pnorm(crit), tolerance = 1e-12)
  expect_identical(bound(table, crit, "greater"), bound(table, crit, "less"))
  expect_true(all(bound(table, crit, "greater") < bound(table, crit)))
})

test_that("the tree path names a wrong argument", {
  x <- ar_rows(6, 5, 0.5, 101)
  cases <- list(
    list(function() fwer_bound(x, 2, window = 0), "window must be a positive whole number of rows, NULL for every pair or \"auto\""),
    list(function() fwer_bound(x, 2, window = 2.5), "it is 2.5."),
    list(function() tree_links(x, window = "10"), "window must be"),
    list(function() fwer_bound(x, 2, center = NA), "center must be TRUE or FALSE; it is NA."),
    list(function() critical_value(x, method = "path"), "method must be \"tree\" or \"chain\"; it is the string \"path\"."),
    list(function() fwer_bound(x, 2, chromosome = 1:5), "chromosome must be a vector with one label per row of x (6)"),
    list(function() fwer_bound(x, 2, chromosome = c(1:5, NA)),
         "chromosome must be a label for every row of x, neither empty nor NA; element 6 (for row 6 of x) is NA."),
    list(function() critical_value(x, chromosome = c("a", "", "b", "", "b", "b")),
         "element 2 (for row 2 of x) is \"\" (and 1 more are)."),
    list(function() tree_links(x, alternative = "both"), "alternative must be one of"),
    list(function() fwer_bound(rbind(x, Inf), 2), "x must contain only finite values or NA; row 7, column 1 is Inf."),
    list(function() tree_links(matrix("a", 2, 2)), "it is a character matrix."),
    list(function() tree_links(matrix(1, 2, 0)), "x must have at least 1 row and 1 column"),
    list(function() tree_links(data.frame(a = 1, b = "u")),
         "x is a data frame, so every column must be numeric; column 2 ('b')")
  )
  for (case in cases) {
    err <- tryCatch(case[[1]](), error = function(e) e)
    expect_s3_class(err, "quorvex_argument_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
  }
})

test_that("the threshold is the same bits under a sequential and a multisession plan", {
  # starts worker processes: heavy tier
  skip_unless_heavy()
  skip_if_not_installed("future")
  x <- ld_genotypes(90, 40, 111)
  x[3, 2] <- NA
  chromosome <- rep(c("1", "2", "3"), each = 30)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_th <- critical_value(x, center = TRUE, chromosome = chromosome, window = 10)
  future::plan(future::multisession, workers = 2)
  par_th <- critical_value(x, center = TRUE, chromosome = chromosome, window = 10)
  expect_identical(par_th$crit, seq_th$crit)
  expect_identical(par_th$chromosomes, seq_th$chromosomes)
  expect_identical(par_th$table, seq_th$table)
})

test_that("segments of a chromosome give the same table whatever their length", {
  x <- ld_genotypes(200, 30, 121)
  x[c(5, 60, 61, 62), ] <- 1
  x[9, 4] <- NA
  chromosome <- rep(c("a", "b"), c(120, 80))
  tables <- function(segment, order) {
    old <- options(quorvex.segment = segment)
    on.exit(options(old))
    quorvex:::genome_tables(x, 10L, TRUE, chromosome, order, FALSE, 2L, FALSE)
  }
  for (order in 1:3) {
    whole <- tables(1000L, order)
    for (segment in c(1L, 7L, 55L)) {
      expect_identical(tables(segment, order)$table, whole$table)
    }
    # row order, each row's neighbours among the window's rows before it
    t <- whole$table
    expect_identical(t$stat, setdiff(1:200, c(5L, 60L, 61L, 62L)))
    linked <- !is.na(t$nb[, 1])
    expect_true(all(t$nb[linked, 1] < t$stat[linked] & t$stat[linked] - t$nb[linked, 1] <= 10))
    expect_identical(whole$chromosomes$dropped, c(4L, 0L))
  }
  old <- options(quorvex.segment = 0)
  on.exit(options(old))
  expect_error(fwer_bound(x, 3), "options(quorvex.segment) must be a positive whole number",
               fixed = TRUE)
  options(quorvex.segment = 10)
  expect_error(fwer_bound(x, 3, window = NULL), "segments (options(quorvex.segment)) need a window",
               fixed = TRUE)
})

test_that("the default window: every pair on short chromosomes, the window on long ones", {
  # a chromosome shuffled out of the order of its correlations, whose strong
  # links a window of 100 misses, and a long one in order beside it (a long
  # one out of order also searches beyond the window: test-tree-links.R)
  set.seed(41)
  short <- matrix(rnorm(300 * 20), 300)
  for (i in 2:300) short[i, ] <- 0.95 * short[i - 1, ] + sqrt(1 - 0.95^2) * short[i, ]
  short <- short[sample(300), ]
  long <- ar_rows(4001, 20, 0.9, 42)
  x <- rbind(short, long)
  chromosome <- rep(c("a", "b"), c(300, 4001))
  tables <- function(window) {
    quorvex:::genome_tables(x, window = window, center = FALSE, chromosome = chromosome,
                            order = 2L, signed = FALSE, threads = 2L, progress = FALSE)$tables
  }
  auto <- tables("auto")
  expect_identical(auto[[1]], tables(NULL)[[1]])
  expect_identical(auto[[2]], tables(100L)[[2]])
  # the shuffled chromosome is where it matters
  shuffled_only <- function(window) {
    critical_value(short, window = window, threads = 2L, progress = FALSE)$crit
  }
  expect_lt(shuffled_only("auto"), shuffled_only(100L) - 0.01)
})

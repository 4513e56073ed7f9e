# The tree path on PLINK filesets: the same tables, bit for bit, as on a
# matrix of the same genotypes, and the genome demo on a fileset.

test_that("a fileset and the matrix of its genotypes give the same tables and threshold", {
  x <- ld_genotypes(150, 41, 201)
  x[sample(length(x), 60)] <- NA
  x[c(7, 90), ] <- 1
  x[20, ] <- NA
  chromosome <- rep(c(3L, 1L, 2L), each = 50)
  prefix <- file.path(tempfile(), "g")
  dir.create(dirname(prefix))
  write_plink(x, prefix, chromosome = chromosome)
  fs <- plink_fileset(prefix)
  for (order in 1:3) for (window in list(4L, NULL)) {
    rows <- which(chromosome == 1L)
    from_bed <- quorvex:::neighbour_table(fs, rows, window, order = order, threads = 2L,
                                          block = 7L)
    from_matrix <- tree_table(x, rows, window, order = order, center = TRUE)
    expect_identical(from_bed, from_matrix)
  }
  expect_message(bed <- critical_value(fs, window = 10), "3 markers have no variation")
  expect_message(mat <- critical_value(x, window = 10, center = TRUE, chromosome = chromosome),
                 "3 rows have no variation")
  expect_identical(bed$crit, mat$crit)
  expect_identical(bed$table, mat$table)
  expect_identical(bed$chromosomes$chromosome, c("3", "1", "2"))
  expect_identical(bed$chromosomes$dropped, c(2L, 1L, 0L))
  expect_true(any(grepl("Per chromosome", capture.output(print(bed)))))
  # the links carry the marker ids, as a matrix's carry its row names
  rownames(x) <- fs$map$id
  expect_identical(suppressMessages(tree_links(fs, window = 10)),
                   suppressMessages(tree_links(x, window = 10, center = TRUE,
                                               chromosome = chromosome)))
  expect_identical(suppressMessages(fwer_bound(fs, c(3, 4), window = 10)),
                   suppressMessages(fwer_bound(x, c(3, 4), window = 10, center = TRUE,
                                               chromosome = chromosome)))
})

test_that("chromosomes built at once give each the table it has alone, for any lanes and threads", {
  # enough individuals that the calls are counted, not multiplied
  x <- ld_genotypes(260, 1100, 17)
  x[sample(length(x), 900)] <- NA
  x[c(12, 140), ] <- 2
  chromosome <- rep(c("2", "1", "X", "3", "4"), c(70, 45, 80, 5, 60))
  prefix <- file.path(tempfile(), "g")
  dir.create(dirname(prefix))
  write_plink(x, prefix, chromosome = chromosome)
  fs <- plink_fileset(prefix)
  rows <- split(seq_len(nrow(x)), factor(chromosome, levels = unique(chromosome)))
  # whole chromosomes with a window, every pair or links beyond the window,
  # and a segment that reads its window's rows before it as context
  tasks <- list(
    list(rows = rows[[1]], window = 6L, context = NA_integer_, links = "none"),
    list(rows = rows[[2]], window = NULL, context = NA_integer_, links = "none"),
    list(rows = rows[[3]], window = 5L, context = NA_integer_, links = "always"),
    list(rows = rows[[4]], window = 3L, context = NA_integer_, links = "none"),
    list(rows = rows[[5]][-(1:20)], window = 8L, context = 8L, links = "none"),
    list(rows = rows[[5]], window = 8L, context = NA_integer_, links = "none"))
  cases <- expand.grid(order = 1:3, signed = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    alone <- lapply(tasks, function(t) {
      quorvex:::neighbour_table(fs, t$rows, t$window, order = cases$order[r],
                                signed = cases$signed[r], context = t$context, links = t$links)
    })
    for (plan in list(c(1, 1, 0), c(2, 2, 0), c(3, 7, 5), c(6, 6, 0), c(4, 13, 16))) {
      at_once <- quorvex:::neighbour_tables(fs, tasks, order = cases$order[r],
                                            signed = cases$signed[r], threads = plan[2],
                                            lanes = plan[1], block = plan[3])
      expect_identical(at_once, alone, info = paste(c(cases[r, ], plan), collapse = " "))
    }
  }
  # a whole threshold, with and without covariates, on every thread count
  # (one task at a time on one thread, several at once beyond)
  C <- cbind(sex = rep(0:1, 550), age = rep(20:79, length.out = 1100))
  for (covariates in list(NULL, C)) {
    runs <- lapply(c(1L, 2L, 3L, 7L, 16L), function(threads) {
      suppressMessages(critical_value(fs, window = 6, threads = threads, covariates = covariates,
                                      progress = FALSE))
    })
    for (run in runs[-1]) {
      expect_identical(run$crit, runs[[1]]$crit)
      expect_identical(run$table, runs[[1]]$table)
      expect_identical(run$chromosomes, runs[[1]]$chromosomes)
    }
  }
  # a failure on one chromosome, read while others run, stops them all
  expect_error(quorvex:::neighbour_tables(fs, c(tasks, list(list(rows = 1e6, window = 2L,
                                                                   context = NA_integer_,
                                                                   links = "none"))),
                                          threads = 4L, lanes = 2L),
               "marker index 1 is not one of the 260 markers", fixed = TRUE)
})

test_that("an interrupt stops chromosomes built at once as R's own interrupt", {
  skip_unless_heavy()
  skip_on_os("windows")
  # forty tasks of every pair of 3,000 rows, two at a time: some six seconds
  lines <- interrupt_child(c(
    "library(quorvex)",
    "set.seed(1)",
    "src <- quorvex:::as_source(matrix(rnorm(3000 * 1500), 3000), center = TRUE)",
    "task <- list(rows = seq_len(3000), window = NULL, context = NA_integer_, links = 'none')",
    "t0 <- Sys.time()",
    "cat('started\\n')",
    "r <- tryCatch(tryCatch(quorvex:::neighbour_tables(src, rep(list(task), 40), threads = 2L,",
    "                                                  lanes = 2L),",
    "                       error = function(e) paste('error', conditionMessage(e))),",
    "              interrupt = function(i) paste(class(i), collapse = ' '))",
    "cat('caught', r, '\\n')",
    "cat('seconds', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "small <- list(rows = 1:50, window = 5L, context = NA_integer_, links = 'none')",
    "cat('after', length(quorvex:::neighbour_tables(src, rep(list(small), 3), threads = 2L,",
    "                                                lanes = 2L)), '\\n')"
  ), delay = 1.5, ready = "started")
  expect_true(any(grepl("^caught interrupt condition", lines)), info = paste(lines, collapse = "\n"))
  secs <- as.numeric(sub("seconds ", "", grep("^seconds", lines, value = TRUE)))
  expect_lt(secs, 4)
  expect_true(any(grepl("^after 3", lines)))
})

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

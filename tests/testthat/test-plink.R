# The .bed reader against a decoding by hand of files packed by hand, the
# writer and simulator through the reader, and every refusal of a fileset.

# 6 markers of 7 individuals (so the last byte of each marker is part
# padding): a plain marker, one with missing genotypes, a monomorphic one
# with a missing genotype, one all missing, one all heterozygous, and one
# with every code.
hand_codes <- rbind(
  c(0L, 2L, 3L, 3L, 2L, 0L, 3L),
  c(1L, 2L, 2L, 0L, 1L, 3L, 3L),
  c(3L, 3L, 1L, 3L, 3L, 3L, 3L),
  c(1L, 1L, 1L, 1L, 1L, 1L, 1L),
  c(2L, 2L, 2L, 2L, 2L, 2L, 2L),
  c(3L, 2L, 1L, 0L, 0L, 1L, 2L)
)

test_that("genotypes decode to counts of A1 with missing values at the mean, centred on request", {
  dir <- plink_dir()
  # padding bits set, so that a decoder reading past the last individual shows
  prefix <- write_fileset_by_hand(file.path(dir, "hand"), hand_codes, pad = 3L)
  fs <- plink_fileset(prefix)
  g <- counts_from_codes(hand_codes)
  for (center in c(FALSE, TRUE)) {
    got <- quorvex:::genotype_rows(fs, center = center)
    expect_identical(unname(got), impute_rows(g, center), label = paste("center =", center))
  }
  # rows in any order, repeated, and apart: separate reads of runs of markers
  rows <- c(6, 2, 2, 3, 1, 5)
  expect_identical(unname(quorvex:::genotype_rows(fs, rows, center = TRUE)),
                   impute_rows(g, TRUE)[rows, ])
  expect_identical(dimnames(quorvex:::genotype_rows(fs, 2:1)),
                   list(c("rs2", "rs1"), paste0("i", 1:7)))
})

test_that("decoding holds at every remainder of individuals modulo 8 and across long runs", {
  set.seed(11)
  dir <- plink_dir()
  # at 2^20 + 3 individuals a marker takes just over a quarter of a
  # megabyte, so a read of consecutive markers is split into several
  # the long runs cost seconds: heavy tier
  # (the wide decoder takes two bytes, eight individuals, at a time)
  for (n in c(1, 4, 5, 6, 11, 12, 13, 16, if (heavy_tier()) 2^20 + 3)) {
    p <- if (n > 1e6) 7 else 40
    codes <- matrix(sample(0:3, p * n, replace = TRUE), p, n)
    prefix <- write_fileset_by_hand(file.path(dir, paste0("n", n)), codes, pad = 2L)
    got <- quorvex:::genotype_rows(plink_fileset(prefix))
    expect_identical(unname(got), impute_rows(counts_from_codes(codes)), label = paste("n =", n))
  }
})

test_that("the summary counts genotypes and missing values, gives the mean and flags no variation", {
  dir <- plink_dir()
  fs <- plink_fileset(write_fileset_by_hand(file.path(dir, "hand"), hand_codes, pad = 3L))
  g <- counts_from_codes(hand_codes)
  s <- quorvex:::genotype_summary(fs, threads = 2)
  expect_identical(s$n0, as.integer(rowSums(g == 0, na.rm = TRUE)))
  expect_identical(s$n1, as.integer(rowSums(g == 1, na.rm = TRUE)))
  expect_identical(s$n2, as.integer(rowSums(g == 2, na.rm = TRUE)))
  expect_identical(s$missing, as.integer(rowSums(is.na(g))))
  expect_identical(s$mean, c(6 / 7, 4 / 5, 0 / 6, NA, 7 / 7, 6 / 5))
  expect_identical(s$monomorphic, c(FALSE, FALSE, TRUE, TRUE, TRUE, FALSE))
})

test_that("write_plink round-trips genotypes and map, and packs the bytes PLINK does", {
  set.seed(3)
  dir <- plink_dir()
  p <- 9
  n <- 13
  g <- matrix(sample(c(0, 1, 2, NA), p * n, replace = TRUE, prob = c(3, 3, 3, 1)), p, n)
  for (type in c("double", "integer")) {
    x <- g
    storage.mode(x) <- type
    prefix <- file.path(dir, type)
    write_plink(x, prefix, chromosome = rep(c("1", "X"), c(5, 4)), position = 101:109 * 1e3)
    codes <- matrix(c(3L, 2L, 0L)[g + 1], p, n)
    codes[is.na(codes)] <- 1L
    expect_identical(readBin(paste0(prefix, ".bed"), "raw", 1000),
                     c(as.raw(c(0x6c, 0x1b, 0x01)), pack_codes(codes)), label = type)
    fs <- plink_fileset(prefix)
    expect_identical(unname(quorvex:::genotype_rows(fs)), impute_rows(g))
    expect_identical(fs$map$chromosome, rep(c("1", "X"), c(5, 4)))
    expect_identical(fs$map$position, 101:109 * 1000L)
    expect_identical(fs$map$id, paste0("snp", 1:p))
    expect_identical(fs$samples$id, paste0("ind", 1:n))
  }
})

test_that("write_plink refuses what is not a genotype and leaves no file behind", {
  dir <- plink_dir()
  cases <- list(
    list(x = matrix(c(0, 1, 3, 2), 2), pattern = "row 1, column 2 is 3"),
    list(x = matrix(c(0, 0.5), 1), pattern = "row 1, column 2 is 0.5"),
    list(x = matrix(c("0", "1"), 1), pattern = "numeric matrix"),
    list(x = matrix(numeric(0), 0, 3), pattern = "at least one marker")
  )
  for (case in cases) {
    prefix <- file.path(dir, "bad")
    expect_error(write_plink(case$x, prefix), case$pattern, class = "quorvex_argument_error")
    expect_identical(list.files(dir), character(0))
  }
  expect_error(write_plink(matrix(0, 2, 2), file.path(dir, "m"), position = c(1, NA)),
               "position must give one whole number per row", class = "quorvex_argument_error")
})

test_that("plink_fileset takes the prefix or any of the three paths, and prints what it found", {
  dir <- plink_dir()
  prefix <- write_fileset_by_hand(file.path(dir, "hand"), hand_codes,
                                  chromosome = c("1", "1", "2", "2", "2", "X"))
  for (path in c(prefix, paste0(prefix, c(".bed", ".bim", ".FAM")))) {
    fs <- plink_fileset(path)
    expect_s3_class(fs, "quorvex_plink")
    expect_identical(fs$bed, normalizePath(paste0(prefix, ".bed")))
  }
  expect_identical(c(fs$markers, fs$individuals), c(6L, 7L))
  # blank lines are no markers
  bim <- readLines(paste0(prefix, ".bim"))
  writeLines(c(bim[1:3], "", bim[4:6], ""), paste0(prefix, ".bim"))
  expect_identical(plink_fileset(prefix)$map, fs$map)
  expect_identical(names(fs$map), c("chromosome", "id", "cm", "position", "a1", "a2"))
  expect_output(print(fs), "6 markers on 3 chromosomes, 7 individuals")
  expect_output(print(fs), "1: 2, 2: 3, X: 1")
  one <- write_fileset_by_hand(file.path(dir, "one"), hand_codes[1, , drop = FALSE])
  expect_output(print(plink_fileset(one)), "1 marker on 1 chromosome, 7 individuals")
  expect_true(quorvex:::is_genotype_source(fs))
  expect_false(quorvex:::is_genotype_source(matrix(0, 2, 2)))
})

test_that("a missing, truncated or mismatched fileset is refused with the file named", {
  dir <- plink_dir()
  good <- function() write_fileset_by_hand(file.path(dir, "f"), hand_codes)
  bed <- function(prefix) paste0(prefix, ".bed")
  truncate_bed <- function(prefix, by) {
    bytes <- readBin(bed(prefix), "raw", 1000)
    writeBin(bytes[seq_len(length(bytes) - by)], bed(prefix))
  }
  cases <- list(
    "no .bed" = list(change = function(f) file.remove(bed(f)),
                     pattern = "The .bed file '.*f\\.bed' does not exist"),
    "no .bim" = list(change = function(f) file.remove(paste0(f, ".bim")),
                     pattern = "The .bim file '.*f\\.bim' does not exist"),
    "no .fam" = list(change = function(f) file.remove(paste0(f, ".fam")),
                     pattern = "The .fam file '.*f\\.fam' does not exist"),
    "truncated" = list(change = function(f) truncate_bed(f, 1),
                       pattern = "f\\.bed' has 14 bytes, but its 6 markers .* need 15: it is truncated"),
    "header only" = list(change = function(f) truncate_bed(f, 12),
                         pattern = "f\\.bed' has 3 bytes"),
    "empty" = list(change = function(f) writeBin(raw(0), bed(f)),
                   pattern = "f\\.bed' is not a PLINK 1 binary genotype file"),
    "wrong magic" = list(change = function(f) write_fileset_by_hand(f, hand_codes,
                           header = as.raw(c(0x6c, 0x1c, 0x01))),
                         pattern = "f\\.bed' is not a PLINK 1 binary genotype file"),
    "individual-major" = list(change = function(f) write_fileset_by_hand(f, hand_codes,
                                header = as.raw(c(0x6c, 0x1b, 0x00))),
                              pattern = "f\\.bed' is in individual-major mode"),
    "unknown mode" = list(change = function(f) write_fileset_by_hand(f, hand_codes,
                            header = as.raw(c(0x6c, 0x1b, 0x02))),
                          pattern = "f\\.bed' has an unknown mode byte"),
    ".bim one line long" = list(change = function(f) {
      cat("1\trs7\t0\t7000\tA\tG\n", file = paste0(f, ".bim"), append = TRUE)
    }, pattern = "f\\.bed' has 15 bytes, but its 7 markers .* need 17"),
    ".fam one line short, same size" = list(change = function(f) {
      # 6 individuals fill the same 2 bytes as 7: only the .fam tells
      writeLines(readLines(paste0(f, ".fam"))[1:6], paste0(f, ".fam"))
      NULL
    }, pattern = NULL),
    ".fam five lines short" = list(change = function(f) {
      writeLines(readLines(paste0(f, ".fam"))[1:2], paste0(f, ".fam"))
    }, pattern = "f\\.bed' has 15 bytes, but its 6 markers .* of 2 individuals .* need 9"),
    ".bim with 5 columns" = list(change = function(f) {
      writeLines(sprintf("1 rs%d 0 %d A", 1:6, 1:6), paste0(f, ".bim"))
    }, pattern = "f\\.bim' must have 6 columns"),
    # a ragged line: fread on its own would drop the lines above it unseen
    ".bim with a short line" = list(change = function(f) {
      writeLines(sprintf("1 rs%d 0 %d A%s", 1:6, 1:6, c(" G", "", rep(" G", 4))), paste0(f, ".bim"))
    }, pattern = "f\\.bim' must have 6 columns .* on every line; line 2 has fewer"),
    ".bim with a text position" = list(change = function(f) {
      writeLines(sprintf("1 rs%d 0 %s A G", 1:6, c(1:5, "x")), paste0(f, ".bim"))
    }, pattern = "f\\.bim' has a position that is not a whole number on line 6"),
    "empty .fam" = list(change = function(f) writeLines(character(0), paste0(f, ".fam")),
                        pattern = "f\\.fam' .*no individuals|f\\.fam' could not be read")
  )
  for (name in names(cases)) {
    prefix <- good()
    cases[[name]]$change(prefix)
    if (is.null(cases[[name]]$pattern)) {
      # a .fam shorter by less than a byte's worth is indistinguishable by
      # size; the fileset then has the individuals the .fam lists
      expect_identical(plink_fileset(prefix)$individuals, 6L, label = name)
      next
    }
    expect_error(plink_fileset(prefix), cases[[name]]$pattern,
                 class = "quorvex_argument_error", label = name)
  }
})

test_that("a .bed changed after it was described fails by name, not with garbage", {
  dir <- plink_dir()
  prefix <- write_fileset_by_hand(file.path(dir, "f"), hand_codes)
  fs <- plink_fileset(prefix)
  writeBin(readBin(fs$bed, "raw", 1000)[1:12], fs$bed)
  err <- expect_error(quorvex:::genotype_rows(fs), "f\\.bed' has 12 bytes, but 6 markers")
  expect_s3_class(err, "quorvex::bed_error")
  expect_error(quorvex:::genotype_summary(fs), "f\\.bed' has 12 bytes",
               class = "quorvex::bed_error")
  expect_error(quorvex:::genotype_rows(fs, 7), "rows must be whole numbers from 1",
               class = "quorvex_argument_error")
})

test_that("a BEDMatrix object is read as the fileset it was opened from", {
  skip_if_not_installed("BEDMatrix")
  dir <- plink_dir()
  prefix <- write_fileset_by_hand(file.path(dir, "b"), hand_codes,
                                  chromosome = c("1", "1", "2", "2", "2", "X"))
  bm <- suppressMessages(BEDMatrix::BEDMatrix(prefix))
  fs <- plink_fileset(bm)
  expect_identical(fs[c("bed", "map", "samples")], plink_fileset(prefix)[c("bed", "map", "samples")])
  # BEDMatrix itself counts A1 with NA for missing: the same numbers before
  # imputation
  expect_identical(unname(quorvex:::genotype_rows(bm)),
                   impute_rows(unname(t(bm[, ]))))
  expect_true(quorvex:::is_genotype_source(bm))

  # a lone .bed: the map comes from the BEDMatrix names, on chromosome "0"
  lone <- file.path(plink_dir(), "lone.bed")
  file.copy(paste0(prefix, ".bed"), lone)
  bm <- suppressMessages(BEDMatrix::BEDMatrix(lone, n = 7, p = 6))
  fs <- plink_fileset(bm)
  expect_identical(fs$map$chromosome, rep("0", 6))
  expect_identical(c(fs$markers, fs$individuals), c(6L, 7L))
  expect_identical(unname(quorvex:::genotype_rows(fs)), impute_rows(counts_from_codes(hand_codes)))
})

test_that("simulated filesets depend on the seed alone and have missing and monomorphic markers", {
  dir <- plink_dir()
  files <- function(prefix) {
    lapply(paste0(prefix, c(".bed", ".bim", ".fam")), function(f) readBin(f, "raw", 1e6))
  }
  sim <- function(name, seed, threads) {
    prefix <- file.path(dir, name)
    simulate_plink(prefix, markers = 500, individuals = 201, chromosomes = 3, missing = 0.1,
                   monomorphic = 0.05, seed = seed, threads = threads)
    prefix
  }
  a <- sim("a", 5, 1)
  expect_identical(files(sim("b", 5, 3)), files(a))
  expect_false(identical(files(sim("c", 6, 1))[[1]], files(a)[[1]]))
  expect_identical(sort(list.files(dir)), paste0(rep(c("a", "b", "c"), each = 3),
                                                  c(".bed", ".bim", ".fam")))

  fs <- plink_fileset(a)
  expect_identical(as.vector(table(fs$map$chromosome)), c(167L, 167L, 166L))
  expect_true(all(tapply(fs$map$position, fs$map$chromosome, function(v) all(diff(v) > 0))))
  s <- quorvex:::genotype_summary(fs)
  # 100,500 genotypes missing at 0.1: the fraction is 0.1 within 5 sd
  expect_lt(abs(sum(s$missing) / (500 * 201) - 0.1), 5 * sqrt(0.09 / (500 * 201)))
  mono <- sum(s$monomorphic)
  expect_gt(mono, 5)
  expect_lt(mono, 60)
  # markers are in LD with some of the ones just before them: among
  # independent markers of 201 individuals the largest |r| of 10 is about 0.15
  g <- quorvex:::genotype_rows(fs, which(!s$monomorphic)[1:60], center = TRUE)
  r <- abs(cor(t(g)))
  nearest <- vapply(11:60, function(i) max(r[i, (i - 10):(i - 1)]), numeric(1))
  expect_gt(median(nearest), 0.5)
})

test_that("simulate_plink refuses designs it cannot make", {
  prefix <- file.path(plink_dir(), "s")
  cases <- list(
    list(args = list(missing = 1), pattern = "missing must be a single number in \\[0, 1\\)"),
    list(args = list(markers = 2, chromosomes = 3), pattern = "chromosomes \\(3\\) must be at most"),
    list(args = list(seed = -1), pattern = "seed must be a whole number"),
    list(args = list(block = c(5, 2)), pattern = "block must be two whole numbers"),
    list(args = list(individuals = 0), pattern = "individuals must be a positive whole number"),
    list(args = list(recombination = NA), pattern = "recombination must be a single number")
  )
  for (case in cases) {
    expect_error(do.call(simulate_plink, c(list(prefix), case$args)), case$pattern,
                 class = "quorvex_argument_error")
  }
  expect_error(simulate_plink(file.path(tempdir(), "no", "such", "dir")),
               "must be in an existing folder", class = "quorvex_argument_error")
})

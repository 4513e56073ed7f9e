# The PLINK 2 fileset through pgenlibr: plink2 writes the .pgen (the only
# writer of the format at hand), the values and thresholds are the .bed's,
# dosages survive exactly, and the refusals name the files.

skip_if_not_installed("pgenlibr")
skip_without_plink2()

pgen_from_bed <- function(dir, ...) {
  prefix <- file.path(dir, "p")
  simulate_plink(prefix, markers = 60, individuals = 23, chromosomes = 2, missing = 0.05,
                 seed = 4, ...)
  run_plink2("--bfile", prefix, "--make-pgen", "--out", prefix)
  prefix
}

test_that("hard calls read as the .bed's counts and give its threshold bit for bit", {
  dir <- plink_dir()
  prefix <- pgen_from_bed(dir)
  fs <- plink_fileset(prefix)
  for (path in paste0(prefix, c(".pgen", ".pvar", ".psam"))) {
    pg <- genotype_file(path)
    expect_s3_class(pg, "quorvex_pgen")
    expect_identical(quorvex:::raw_genotype_rows(pg), quorvex:::raw_genotype_rows(fs), label = path)
  }
  expect_identical(pg$map[c("chromosome", "position", "id", "a1", "a2")],
                   fs$map[c("chromosome", "position", "id", "a1", "a2")])
  quiet <- function(f) suppressMessages(f)
  expect_identical(quiet(critical_value(pg, window = 10))[c("crit", "bound", "m_eff")],
                   quiet(critical_value(fs, window = 10))[c("crit", "bound", "m_eff")])
  sub <- pgen_fileset(prefix, individuals = c("ind5", "ind2", "ind9"))
  expect_identical(quorvex:::raw_genotype_rows(sub), quorvex:::raw_genotype_rows(fs)[, c(5, 2, 9)])
  # a compressed .pvar.zst is read as well
  run_plink2("--bfile", prefix, "--make-pgen", "vzs", "--out", file.path(dir, "z"))
  expect_identical(quorvex:::raw_genotype_rows(pgen_fileset(file.path(dir, "z"))),
                   quorvex:::raw_genotype_rows(fs))
})

test_that("dosages reach the rows exactly in PLINK 2's unit of 1/16384", {
  set.seed(12)
  dir <- plink_dir()
  n <- 9
  variants <- lapply(1:5, function(k) {
    list(stored = random_stored(n, 2, 16), bits = 16, missing = seq_len(n) == k)
  })
  bgen <- write_bgen_by_hand(file.path(dir, "d.bgen"), variants, samples = paste0("s", 1:n))
  run_plink2("--bgen", bgen, "ref-last", "--make-pgen", "--out", file.path(dir, "d"))
  pg <- pgen_fileset(file.path(dir, "d"))
  got <- quorvex:::raw_genotype_rows(pg)
  want <- quorvex:::raw_genotype_rows(bgen_file(bgen))
  expect_identical(is.na(got), is.na(want))
  expect_true(all(got * 16384 == round(got * 16384), na.rm = TRUE))
  expect_lt(max(abs(got - want), na.rm = TRUE), 1 / 16384)
})

test_that("missing and mismatched files are refused naming them", {
  dir <- plink_dir()
  prefix <- pgen_from_bed(dir)
  file.copy(paste0(prefix, ".pgen"), file.path(dir, "q.pgen"))
  file.copy(paste0(prefix, ".psam"), file.path(dir, "q.psam"))
  expect_error(pgen_fileset(file.path(dir, "q")), "q.pvar' does not exist",
               class = "quorvex_argument_error")
  lines <- readLines(paste0(prefix, ".pvar"))
  writeLines(lines[-length(lines)], file.path(dir, "q.pvar"))
  expect_error(pgen_fileset(file.path(dir, "q")), "has 60 variants, but its .pvar '.*q.pvar' lists 59",
               class = "quorvex_argument_error")
  writeLines(lines[!startsWith(lines, "#")], file.path(dir, "q.pvar"))
  expect_error(pgen_fileset(file.path(dir, "q")), "has no #CHROM header line",
               class = "quorvex_argument_error")
  # a fileset whose decoded rows are gone (described in another session)
  pg <- pgen_fileset(prefix)
  unlink(pg$native$path)
  expect_error(quorvex:::raw_genotype_rows(pg),
               "p.pgen' must be described again with pgen_fileset\\(\\): its decoded rows")
})

# The VCF reader (through htslib) against files written by hand: each field
# as counts of the ALT allele, missing values, multi-allelic records split
# or skipped, the refusals, and the thresholds against the .bed.

skip_if_not(quorvex_has_htslib(), "quorvex was built without htslib: VCF tests skipped")

test_that("GT, DS, GP and HDS read as counts of the ALT allele, missing as NA", {
  dir <- plink_dir()
  cases <- list(
    list(format = "GT", cells = rbind(c("0/0", "0/1", "1|1", "./.", "1/.", "0|1"),
                                      c("1/1", "1/0", "0/0", "0", "1", ".")),
         want = rbind(c(0, 1, 2, NA, NA, 1), c(2, 1, 0, 0, 1, NA))),
    list(format = "DS", cells = rbind(c("0", "0.25", "1.5", ".", "2", "0.001")),
         want = rbind(as.double(c(0, 0.25, 1.5, NA, 2, 0.001)))),
    list(format = "GP", cells = rbind(c("1,0,0", "0.25,0.5,0.25", "0,0.2,0.8", ".", "0,0,1", "0.5,0.5,0")),
         want = rbind(c(0, 1, 1.8, NA, 2, 0.5))),
    list(format = "HDS", cells = rbind(c("0,0", "0.5,0.25", "1,1", ".", "0.125,0.875", "1,0")),
         want = rbind(c(0, 0.75, 2, NA, 1, 1)))
  )
  for (cs in cases) {
    path <- write_vcf_by_hand(file.path(dir, paste0(cs$format, ".vcf")), cs$cells, cs$format)
    v <- vcf_file(path, field = cs$format)
    # DS, GP and HDS are single-precision floats in the file
    want <- if (cs$format == "GT") cs$want else {
      w <- cs$want
      storage.mode(w) <- "double"
      w
    }
    got <- quorvex:::raw_genotype_rows(v)
    expect_equal(got, want, tolerance = 1e-7, label = cs$format)
    expect_identical(is.na(got), is.na(want), label = cs$format)
  }
  v <- vcf_file(file.path(dir, "GT.vcf"))
  expect_identical(v$map, data.frame(chromosome = "1", position = c(100L, 200L),
                                     id = c("rs1", "rs2"), a1 = "G", a2 = "A"))
  expect_error(vcf_file(file.path(dir, "GT.vcf"), field = "DS"), "has no FORMAT field DS",
               class = "quorvex_argument_error")
  expect_error(vcf_file(file.path(dir, "GT.vcf"), field = "AD"), "field must be one of",
               class = "quorvex_argument_error")
})

test_that("multi-allelic records are split into one row per ALT allele, or skipped", {
  dir <- plink_dir()
  cells <- rbind(c("0/1", "1/2", "2/2", "0/0"), c("0/0", "0/1", "1/1", "./."),
                 c("0/2", "0/0", "1/2", "2/1"))
  path <- write_vcf_by_hand(file.path(dir, "multi.vcf"), cells, alt = c("G,T", "G", "C,T"))
  expect_message(split <- vcf_file(path), "2 records of '.*multi.vcf' with several ALT alleles were split")
  expect_identical(split$map$a1, c("G", "T", "G", "C", "T"))
  expect_identical(quorvex:::raw_genotype_rows(split),
                   rbind(c(1, 1, 0, 0), c(0, 1, 2, 0), c(0, 1, 2, NA), c(0, 0, 1, 1), c(1, 0, 1, 1)))
  expect_message(skip <- vcf_file(path, multiallelic = "skip"), "were left out")
  expect_identical(skip$markers, 1L)
  expect_identical(quorvex:::raw_genotype_rows(skip), rbind(c(0, 1, 2, NA)))
  # DS of a multi-allelic record holds one dosage per ALT allele
  ds <- write_vcf_by_hand(file.path(dir, "multids.vcf"), rbind(c("0.5,1", "0,2", "1,0.25")),
                          format = "DS", alt = "G,T")
  got <- suppressMessages(quorvex:::raw_genotype_rows(vcf_file(ds, field = "DS")))
  expect_identical(got, rbind(c(0.5, 0, 1), c(1, 2, 0.25)))
})

test_that("the chosen individuals, and files that cannot be read", {
  dir <- plink_dir()
  cells <- rbind(c("0/0", "0/1", "1/1"), c("1/1", "./.", "0/1"))
  path <- write_vcf_by_hand(file.path(dir, "ok.vcf"), cells, samples = c("a", "b", "c"))
  for (chosen in list(c(3, 1), c("c", "a"))) {
    v <- vcf_file(path, individuals = chosen)
    expect_identical(v$samples$id, c("c", "a"))
    expect_identical(quorvex:::raw_genotype_rows(v), rbind(c(2, 0), c(1, 2)))
  }
  lines <- readLines(path)
  gz <- file.path(dir, "plain.vcf.gz")
  con <- gzfile(gz, "w")
  writeLines(lines, con)
  close(con)
  broken <- file.path(dir, "broken.vcf")
  writeLines(c(lines[seq_len(length(lines) - 1)], "1\t300\trs9\tA\tG\t.\t.\t.\tGT\t0/0"),
             broken)
  refused <- list(c(gz, "plain.vcf.gz' is compressed with gzip rather than BGZF"),
                  c(broken, "broken.vcf' could not be read at record 2"),
                  c(file.path(dir, "absent.vcf"), "absent.vcf' does not exist"))
  for (r in refused) {
    expect_error(suppressWarnings(vcf_file(r[1])), r[2], class = "quorvex_argument_error",
                 label = r[1])
  }
})

test_that("hard calls give the .bed's threshold bit for bit", {
  set.seed(9)
  dir <- plink_dir()
  n <- 30
  g <- matrix(sample(c(0, 1, 2, NA), 24 * n, TRUE, c(0.4, 0.35, 0.2, 0.05)), 24, n)
  prefix <- file.path(dir, "hard")
  write_plink(g, prefix, position = 100 * seq_len(24))
  text <- matrix(c("1/1", "0/1", "0/0")[3 - g], nrow(g))
  text[is.na(g)] <- "./."
  v <- vcf_file(write_vcf_by_hand(file.path(dir, "hard.vcf"), text))
  expect_identical(quorvex:::raw_genotype_rows(v), unname(g))
  expect_identical(critical_value(v, window = 8)[c("crit", "bound", "m_eff")],
                   critical_value(plink_fileset(prefix), window = 8)[c("crit", "bound", "m_eff")])
})

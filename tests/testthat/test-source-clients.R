# Real clients: from one fileset written here, plink2 writes every other
# format (PLINK 2, BGEN 1.2 and 1.3 at several depths, VCF plain and
# bgzipped, BCF), and each gives the .bed's values and threshold; the same
# files cut short are refused naming them; the command line takes each.

skip_unless_heavy()
skip_without_plink2()

client_files <- function(dir) {
  prefix <- file.path(dir, "study")
  simulate_plink(prefix, markers = 400, individuals = 150, chromosomes = 2, missing = 0.02,
                 seed = 24)
  out <- function(name) file.path(dir, name)
  run_plink2("--bfile", prefix, "--make-pgen", "--out", out("pgen"))
  files <- list(pgen = paste0(out("pgen"), ".pgen"))
  for (bits in c(1, 8, 16)) {
    for (version in c("1.2", "1.3")) {
      name <- sprintf("bgen%s_%d", sub(".", "", version, fixed = TRUE), bits)
      run_plink2("--bfile", prefix, "--export", paste0("bgen-", version), paste0("bits=", bits),
                 "--out", out(name))
      files[[name]] <- paste0(out(name), ".bgen")
    }
  }
  run_plink2("--bfile", prefix, "--export", "vcf", "--out", out("plain"))
  run_plink2("--bfile", prefix, "--export", "vcf-4.2", "bgz", "--out", out("bgz"))
  run_plink2("--bfile", prefix, "--export", "bcf", "--out", out("bcf"))
  c(list(bed = paste0(prefix, ".bed")), files,
    list(vcf = paste0(out("plain"), ".vcf"), vcfgz = paste0(out("bgz"), ".vcf.gz"),
         bcf = paste0(out("bcf"), ".bcf")))
}

test_that("every format plink2 writes gives the .bed's values, threshold and checks", {
  dir <- plink_dir()
  files <- client_files(dir)
  quiet <- function(f) suppressMessages(f)
  fs <- plink_fileset(files$bed)
  want <- quorvex:::raw_genotype_rows(fs)
  threshold <- quiet(critical_value(fs, window = 30))[c("crit", "bound", "m_eff")]
  set.seed(3)
  mc <- quiet(fwer_mc(fs, crit = 3.2, nsim = 400))
  for (name in names(files)[-1]) {
    x <- genotype_file(files[[name]])
    expect_identical(quorvex:::raw_genotype_rows(x), unname(want), label = name)
    expect_identical(x$map[c("chromosome", "position", "a1", "a2")],
                     fs$map[c("chromosome", "position", "a1", "a2")], label = name)
    expect_identical(quiet(critical_value(x, window = 30))[c("crit", "bound", "m_eff")],
                     threshold, label = name)
    set.seed(3)
    expect_identical(quiet(fwer_mc(x, crit = 3.2, nsim = 400)), mc, label = name)
  }
  # conversion back to a .bed gives the same genotypes
  back <- file.path(dir, "back")
  write_plink(genotype_file(files$bgen13_8), back)
  expect_identical(quorvex:::raw_genotype_rows(plink_fileset(back)), want)
})

test_that("the files cut short are refused naming the file", {
  dir <- plink_dir()
  files <- client_files(dir)
  for (name in c("bgen12_8", "bgen13_16", "vcfgz", "bcf")) {
    bytes <- readBin(files[[name]], "raw", file.size(files[[name]]))
    cut <- file.path(dir, paste0("cut_", basename(files[[name]])))
    writeBin(bytes[seq_len(length(bytes) * 0.6)], cut)
    expect_error(suppressMessages({
      x <- genotype_file(cut)
      quorvex:::raw_genotype_rows(x)
    }), basename(cut), label = name)
  }
})

test_that("the command line recognises each format by its name", {
  dir <- plink_dir()
  files <- client_files(dir)
  script <- system.file("scripts", "threshold.R", package = "quorvex")
  run <- function(path) {
    out <- suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"),
      c(shQuote(script), shQuote(path), "--window", "30", "--nsim", "200",
        "--plot", shQuote(tempfile(fileext = ".png"))),
      stdout = TRUE, stderr = TRUE,
      env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))))
    expect_null(attr(out, "status"), info = paste(out, collapse = "\n"))
    grep("^genome-wide threshold", out, value = TRUE)
  }
  want <- run(files$bed)
  expect_length(want, 1)
  for (name in c("pgen", "bgen13_8", "bcf")) expect_identical(run(files[[name]]), want, label = name)
})

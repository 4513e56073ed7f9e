# read_assoc(): the programs' own results read without naming a column, the
# hand-written layouts of REGENIE, SAIGE and BOLT-LMM, p far below the
# doubles, and the refusals and reports by line.

test_that("results written by PLINK 2 and PLINK 1.9 are read without naming a column", {
  plink2 <- plink_program("plink2")
  plink1 <- plink_program("plink1.9")
  dir <- tempfile("assoc")
  dir.create(dir)
  fs <- assoc_fileset(dir)
  cov <- file.path(dir, "cov.txt")
  out <- function(name) file.path(dir, name)
  cases <- list(
    list(plink2, c("--bfile", fs[["q"]], "--glm", "allow-no-covars", "--out", out("a")),
         "^a.*glm.linear$", "plink2_glm_linear", "T_STAT"),
    list(plink2, c("--bfile", fs[["cc"]], "--glm", "allow-no-covars", "no-firth", "--out", out("b")),
         "^b.*glm.logistic$", "plink2_glm_logistic", "Z_STAT"),
    list(plink2, c("--bfile", fs[["cc"]], "--glm", "allow-no-covars", "--out", out("c")),
         "^c.*glm.logistic.hybrid$", "plink2_glm_logistic_hybrid", "Z_STAT"),
    list(plink2, c("--bfile", fs[["q"]], "--glm", "--covar", cov, "--out", out("d")),
         "^d.*glm.linear$", "plink2_glm_linear", "T_STAT"),
    list(plink1, c("--bfile", fs[["cc"]], "--assoc", "--allow-no-sex", "--out", out("e")),
         "^e.assoc$", "plink1_assoc", "OR"),
    list(plink1, c("--bfile", fs[["q"]], "--assoc", "--allow-no-sex", "--out", out("f")),
         "^f.qassoc$", "plink1_qassoc", "T"),
    list(plink1, c("--bfile", fs[["q"]], "--linear", "--allow-no-sex", "--out", out("g")),
         "^g.assoc.linear$", "plink1_linear", "STAT"),
    list(plink1, c("--bfile", fs[["cc"]], "--logistic", "--allow-no-sex", "--out", out("h")),
         "^h.assoc.logistic$", "plink1_logistic", "STAT"),
    list(plink1, c("--bfile", fs[["cc"]], "--logistic", "--covar", cov, "--allow-no-sex",
                   "--out", out("i")), "^i.assoc.logistic$", "plink1_logistic", "STAT")
  )
  bim <- plink_fileset(fs[["q"]])$map
  for (case in cases) {
    path <- run_plink(case[[1]], case[[2]], dir, case[[3]])
    info <- basename(path)
    assoc <- read_assoc(path, quiet = TRUE)
    own <- file_columns(path)
    r <- attr(assoc, "recognised")
    expect_identical(r$format, case[[4]], info = info)
    expect_s3_class(assoc, "quorvex_assoc")
    all_rows <- utils::read.table(path, header = TRUE, comment.char = "", check.names = FALSE)
    expect_identical(r$set_aside, nrow(all_rows) - nrow(own), info = info)
    expect_identical(assoc$id, bim$id, info = info)
    expect_equal(assoc$position, bim$position, info = info)
    p <- suppressWarnings(as.numeric(own$P))
    expect_identical(is.na(assoc$p), is.na(p), info = info)
    expect_equal(assoc$p, p, tolerance = 1e-14, info = info)
    stat <- suppressWarnings(as.numeric(own[[case[[5]]]]))
    ref <- if (case[[5]] == "OR") 1 else 0
    ok <- !is.na(p) & p < 1
    expect_identical(sign(assoc$z[ok]), sign(stat[ok] - ref), info = info)
    expect_equal(abs(assoc$z[ok]), stats::qnorm(p[ok] / 2, lower.tail = FALSE), tolerance = 1e-12,
                 info = info)
    # the tested allele: PLINK's A1, whichever of the .bim's two it is
    if ("A1" %in% names(own)) expect_identical(assoc$a1, own$A1, info = info)
    if (startsWith(case[[4]], "plink2")) {
      expect_identical(ifelse(own$A1 == own$ALT, own$REF, own$ALT), assoc$a2, info = info)
    }
    # the monomorphic markers have no p, and are reported by their lines
    expect_identical(r$missing_p, assoc$line[is.na(assoc$p)], info = info)
    expect_gt(length(r$missing_p), 0)
  }
  # gzipped, the same table
  plain <- run_plink(plink2, c("--bfile", fs[["q"]], "--glm", "allow-no-covars", "--out",
                               out("z")), dir, "^z.*glm.linear$")
  gz <- paste0(plain, ".gz")
  con <- gzfile(gz, "w")
  writeLines(readLines(plain), con)
  close(con)
  expect_identical(unclass(read_assoc(gz, quiet = TRUE))[1:9],
                   unclass(read_assoc(plain, quiet = TRUE))[1:9])
})

test_that("REGENIE, SAIGE and BOLT-LMM layouts give their effect allele, direction and p", {
  # Header layouts as the programs document them: REGENIE step 2 (space-
  # separated, LOG10P = -log10 p, ALLELE1 the effect allele, one row per
  # TEST); SAIGE step 2 (BETA for Allele2); BOLT-LMM (BETA for ALLELE1,
  # P_BOLT_LMM preferred over P_BOLT_LMM_INF).
  regenie <- c(
    "CHROM GENPOS ID ALLELE0 ALLELE1 A1FREQ INFO N TEST BETA SE CHISQ LOG10P EXTRA",
    "1 1000 rs1 A G 0.2 1 500 ADD 0.1 0.05 4 1.3 NA",
    "1 1000 rs1 A G 0.2 1 500 DOM 0.1 0.05 4 1.1 NA",
    "1 2000 rs2 C T 0.3 1 500 ADD -0.4 0.02 400 350 NA",
    "2 500 rs3 G A 0.1 1 500 ADD 0.01 0.05 0.04 NA TEST_FAIL"
  )
  saige <- c(
    "CHR POS MarkerID Allele1 Allele2 AC_Allele2 AF_Allele2 MissingRate BETA SE Tstat var p.value p.value.NA Is.SPA BETA_c SE_c Tstat_c var_c p.value_c p.value.NA_c N",
    "1 1000 rs1 A G 20 0.1 0 -0.3 0.1 -30 100 0.0027 0.003 FALSE NA NA NA NA NA NA 100",
    "1 2000 rs2 C T 40 0.2 0 0.5 0.1 50 100 1e-400 0.2 TRUE NA NA NA NA NA NA 100"
  )
  bolt <- c(
    "SNP\tCHR\tBP\tGENPOS\tALLELE1\tALLELE0\tA1FREQ\tF_MISS\tBETA\tSE\tP_BOLT_LMM_INF\tP_BOLT_LMM",
    "rs1\t1\t1000\t0.01\tG\tA\t0.2\t0\t0.02\t0.01\t0.04\t0.03",
    "rs2\t1\t2000\t0.02\tT\tC\t0.3\t0\t-0.2\t0.01\t2.5E-320\t7.5E-321"
  )
  cases <- list(
    list(regenie, "regenie", c(1.3, 350, NA), c(1, -1, NA), c("G", "T", "A"), c("A", "C", "G"),
         1L),
    list(saige, "saige", c(-log10(0.0027), 400), c(-1, 1), c("G", "T"), c("A", "C"), 0L),
    list(bolt, "bolt_lmm", c(-log10(0.03), 321 - log10(7.5)), c(1, -1), c("G", "T"),
         c("A", "C"), 0L)
  )
  for (case in cases) {
    path <- tempfile()
    writeLines(case[[1]], path)
    assoc <- read_assoc(path, quiet = TRUE)
    r <- attr(assoc, "recognised")
    expect_identical(r$format, case[[2]])
    expect_equal(assoc$neg_log10_p, case[[3]], tolerance = 1e-13)
    expect_identical(sign(assoc$z), case[[4]])
    expect_identical(assoc$a1, case[[5]])
    expect_identical(assoc$a2, case[[6]])
    expect_identical(r$set_aside, case[[7]])
    expect_identical(assoc$id, paste0("rs", seq_len(nrow(assoc))))
  }
})

test_that("a table read by its named columns keeps p below the doubles on the log scale", {
  cases <- list(
    list(list(p = "P"), list(P = c("0.5", "1e-400", "2.5e-320", "1")),
         c(-log10(0.5), 400, 320 - log10(2.5), 0)),
    list(list(log10p = "L"), list(L = c("0.30103", "400", "7", "0")), c(0.30103, 400, 7, 0)),
    list(list(z = "Z"), list(Z = c("-1", "40", "3", "0")),
         -(log(2) + stats::pnorm(-abs(c(-1, 40, 3, 0)), log.p = TRUE)) / log(10)),
    list(list(beta = "B", se = "S"), list(B = c("-0.2", "4", "0.3", "0"), S = c("0.2", "0.1", "0.1", "1")),
         -(log(2) + stats::pnorm(-abs(c(-1, 40, 3, 0)), log.p = TRUE)) / log(10))
  )
  for (case in cases) {
    path <- do.call(results_table, c(list(SNP = paste0("rs", 1:4)), case[[2]]))
    assoc <- do.call(read_assoc, c(list(path, id = "SNP", quiet = TRUE), case[[1]]))
    expect_equal(assoc$neg_log10_p, case[[3]], tolerance = 1e-12, info = names(case[[1]])[1])
    expect_identical(assoc$p[2] == 0, case[[3]][2] > 308)
  }
  # a direction with a p: z has the p's size and the beta's sign
  path <- results_table(SNP = c("a", "b"), P = c("1e-10", "0.3"), BETA = c(-2, 0.1))
  assoc <- read_assoc(path, id = "SNP", p = "P", beta = "BETA", quiet = TRUE)
  expect_equal(assoc$z, c(-1, 1) * stats::qnorm(c(1e-10, 0.3) / 2, lower.tail = FALSE))
  # a format's own column replaced by a named one
  path <- results_table(CHR = 1, SNP = "rs1", BP = 10, A1 = "A", TEST = "ADD", NMISS = 9,
                        BETA = 1, STAT = 2, P = 0.04, P_ADJ = 0.5, sep = "\t")
  assoc <- read_assoc(path, p = "P_ADJ", quiet = TRUE)
  expect_identical(assoc$p, 0.5)
  expect_match(attr(assoc, "recognised")$why, "columns named in the call replace its own")
})

test_that("bad cells and unreadable tables are refused by line and column", {
  good <- c("SNP CHR BP P", "rs1 1 100 0.5", "rs2 1 200 0.01")
  named <- list(id = "SNP", chromosome = "CHR", position = "BP", p = "P")
  cases <- list(
    list(c(good, "rs3 1 300 abc"), named, "line 4, column 'P' holds a value that is not a number ('abc')"),
    list(c(good, "rs3 1 300 1.5", "rs4 1 400 0"), named,
         "lines 4, 5, column 'P' hold a p-value outside (0, 1] ('1.5')"),
    list(c(good, "rs3 1 300 -1e-5"), named, "line 4, column 'P' holds a p-value outside (0, 1]"),
    list(c(good, "rs3 1 3.5 0.2"), named, "line 4, column 'BP' holds a position that is not a whole number ('3.5')"),
    list(c("SNP L", "rs1 -2"), list(id = "SNP", log10p = "L"), "gives no p in (0, 1]"),
    list(c("SNP BETA", "rs1 x"), list(id = "SNP", beta = "BETA", se = "BETA"), "line 2, column 'BETA' holds a value that is not a number"),
    list(good, list(), "is in no format read_assoc() recognises"),
    list(good, list(id = "MARKER", p = "P"), "has no column 'MARKER' (named by id =)"),
    list(character(0), named, "is empty."),
    list(c("CHR BP P", "1 100 0.5"), list(p = "P"), "name the markers' column")
  )
  for (case in cases) {
    path <- tempfile()
    writeLines(case[[1]], path)
    expect_error(do.call(read_assoc, c(list(path, quiet = TRUE), case[[2]])), case[[3]],
                 fixed = TRUE)
  }
  expect_error(read_assoc("no/such/results.txt"), class = "quorvex_file_error")
  expect_error(read_assoc(3), class = "quorvex_argument_error")
  expect_error(read_assoc(tempfile(), id = 1), "id must name a column of the file")
})

test_that("missing p-values and duplicated ids are kept, reported by line and printed", {
  path <- tempfile()
  writeLines(c("SNP P", "rs1 0.5", "rs2 NA", "rs1 0.2", "rs3 .", "rs4 1e-3"), path)
  expect_message(assoc <- read_assoc(path, id = "SNP", p = "P"),
                 "2 without a p-value (untested): lines 3, 5", fixed = TRUE)
  r <- attr(assoc, "recognised")
  expect_identical(r$missing_p, c(3L, 5L))
  expect_identical(r$duplicated, c(2L, 4L))
  expect_identical(nrow(assoc), 5L)
  printed <- utils::capture.output(print(assoc))
  expect_true(any(grepl("2 rows share an id with another row: lines 2, 4", printed, fixed = TRUE)))
  expect_true(any(grepl("because the columns were named in the call", printed, fixed = TRUE)))
  # a subset keeps what was recognised
  expect_identical(attr(assoc[1:2, ], "recognised")$format, "table")
})

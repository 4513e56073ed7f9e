# inst/scripts/threshold.R, run as `make demo` runs it: its messages for bad
# input, and its table and plot for a CSV file.

# Heavy tier: each test starts Rscript.
skip_unless_heavy()

run_script <- function(args) {
  script <- system.file("scripts", "threshold.R", package = "quorvex")
  # the script's default plot lands beside the session's temporary folder,
  # where a check counts it as left behind
  if (!"--plot" %in% args) args <- c("--plot", shQuote(tempfile(fileext = ".png")), args)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c(shQuote(script), args),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  ))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), output = out)
}

write_lines <- function(lines) {
  path <- tempfile(fileext = ".csv")
  writeLines(lines, path)
  path
}

test_that("bad files and options end with a clear message and status 1", {
  cases <- list(
    list("no-such-file.csv", "'no-such-file.csv' does not exist."),
    list(write_lines(character(0)), "is empty."),
    list(write_lines(c("a,b,c", "1,2,x", "3,4,5")),
         "line 2, column 3 ('c') holds 'x', which is not a finite number."),
    list(write_lines(c("id,o1,o2,o3", "g1,1,2,3", "g2,1,,3")), "line 3, column 3 ('o2') is empty."),
    list(write_lines(c("1,2,3", "4,5")), "line 2 has 2 fields where line 1 has 3."),
    list(write_lines(c("1,2,3", "4,5,6,7", "1,1,1")), "line 2 has 4 fields where line 1 has 3."),
    list(write_lines("1,2,3"), "has only 1 data line; a threshold needs at least 2 variables"),
    list(write_lines("o1,o2,o3"), "has a header but no data lines"),
    list(write_lines(c("a;b;c", "1,5;2,5;3,5", "1,1;2,2;3,3")),
         "looks semicolon-separated: each of its first lines has 2 semicolons"),
    list(c("--alpha", "1.5"), "--alpha must lie from 1e-300 to 0.5."),
    list(c("--alpha", "1e-310"), "--alpha must lie from 1e-300 to 0.5."),
    list("--alpha", "--alpha needs a value."),
    list(c("--nsim", "ten"), "--nsim needs a number; got 'ten'."),
    list(c("--nsim", "1e12"), "--nsim must be a whole number from 1 to 2147483647; got '1e12'."),
    list(c("--threads", "3e9"), "--threads must be a whole number from 1 to 2147483647; got '3e9'."),
    list(c("--threads", "2.5"), "--threads must be a whole number"),
    list("--frobnicate", "unknown option '--frobnicate'."),
    list(c("a.csv", "b.csv"), "only one data file can be given")
  )
  for (case in cases) {
    res <- run_script(case[[1]])
    expect_identical(res$status, 1L)
    expect_true(any(grepl(case[[2]], res$output, fixed = TRUE)),
                info = paste(c(case[[1]], res$output), collapse = "\n"))
    expect_false(any(grepl("threshold.R: .*(warning|NA\\b)", res$output)),
                 info = paste(res$output, collapse = "\n"))
  }
})

test_that("a --plot that cannot be written is refused before any work", {
  csv <- write_lines(c("1,2,0,1", "0,1,2,2", "2,2,1,0"))
  locked <- file.path(tempdir(), "locked")
  dir.create(locked, showWarnings = FALSE)
  Sys.chmod(locked, "0555")
  on.exit(Sys.chmod(locked, "0755"))
  cases <- list(
    list("/no/such/folder/out.png", "the folder '/no/such/folder' does not exist."),
    list(tempdir(), "it is a directory"),
    list(file.path(tempdir(), "out.jpg"), "--plot must name a .png, .pdf or .svg file"),
    list(file.path(tempdir(), "out"), "--plot must name a .png, .pdf or .svg file")
  )
  # root may write anywhere, so an unwritable folder is one only for others;
  # and where the permissions say yes, the file system may still say no
  if (Sys.info()[["effective_user"]] != "root") {
    cases <- c(cases, list(list(file.path(locked, "out.png"), "is not writable.")))
  } else if (dir.exists("/proc")) {
    cases <- c(cases, list(list("/proc/quorvex-plot.png", "it cannot be opened for writing.")))
  }
  for (case in cases) {
    res <- run_script(c(shQuote(csv), "--plot", shQuote(case[[1]])))
    info <- paste(res$output, collapse = "\n")
    expect_identical(res$status, 1L, info = info)
    expect_true(any(grepl(case[[2]], res$output, fixed = TRUE)), info = info)
    # nothing was read or computed first
    expect_false(any(grepl("^quorvex:", res$output)), info = info)
  }
})

# 30 variables with neighbours correlated, 40 observations, not centred
script_fixture <- function() {
  set.seed(4)
  x <- matrix(rnorm(30 * 40), 30)
  for (i in 2:30) x[i, ] <- 0.8 * x[i - 1, ] + 0.6 * x[i, ]
  x + 1.5
}

test_that("a CSV gives the table of thresholds, the plot and the timings", {
  x <- script_fixture()
  path <- tempfile(fileext = ".csv")
  write.csv(data.frame(id = sprintf("v%02d", 1:30), x), path, row.names = FALSE)
  png <- tempfile(fileext = ".png")
  res <- run_script(c(shQuote(path), "--alpha", "0.1", "--nsim", "400", "--threads", "2",
                      "--plot", shQuote(png)))
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  th <- critical_value(x - rowMeans(x), alpha = 0.1)
  expect_true(any(grepl(sprintf("tree threshold \\(alpha = 0.1\\) +%.4f$", th$crit), res$output)))
  expect_true(any(grepl(sprintf("Bonferroni threshold +%.4f$", th$bonferroni), res$output)))
  expect_true(any(grepl(sprintf("%.1f of 30$", th$m_eff), res$output)))
  expect_true(any(grepl("Monte Carlo FWER at the tree threshold +0\\.[0-9]{4} \\(se 0\\.[0-9]{4}\\)",
                        res$output)))
  expect_true(any(grepl("read: column 1 is names: its header is 'id'", res$output, fixed = TRUE)))
  expect_true(any(grepl("plot written to", res$output, fixed = TRUE)))
  expect_true(any(grepl("^  tree and threshold +[0-9.]+ s$", res$output)))
  expect_identical(readBin(png, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
})

test_that("rows are centred unless --no-center, and the header says which model", {
  x <- script_fixture()
  path <- tempfile(fileext = ".csv")
  # R's own CSV: row numbers in column 1 under an empty header
  write.csv(x, path)
  cases <- list(
    list(character(0), x - rowMeans(x), "model: rows centred"),
    list("--no-center", x, "model: rows as given (--no-center)")
  )
  for (case in cases) {
    res <- run_script(c(shQuote(path), "--nsim", "100", case[[1]]))
    info <- paste(res$output, collapse = "\n")
    expect_identical(res$status, 0L, info = info)
    th <- critical_value(case[[2]], center = FALSE)
    expect_true(any(grepl(sprintf("tree threshold \\(alpha = 0.05\\) +%.4f$", th$crit),
                          res$output)), info = info)
    expect_true(any(startsWith(res$output, case[[3]])), info = info)
    expect_true(any(grepl("30 variables, 40 observations", res$output, fixed = TRUE)), info = info)
  }
})

test_that("--header and --names decide what detection would", {
  years <- write_lines(c("1990,1991,1992,1993,1994", "1,2,0,1,2", "2,1,1,0,0", "0,0,1,2,2"))
  cases <- list(
    list(character(0), "3 variables, 5 observations", "count up by one"),
    list("--no-header", "4 variables, 5 observations", "line 1 is data, as asked"),
    list(c("--no-header", "--names"), "4 variables, 4 observations", "column 1 is names, as asked")
  )
  for (case in cases) {
    res <- run_script(c(shQuote(years), "--nsim", "10", case[[1]]))
    info <- paste(res$output, collapse = "\n")
    expect_identical(res$status, 0L, info = info)
    expect_true(any(grepl(case[[2]], res$output, fixed = TRUE)), info = info)
    expect_true(any(grepl(case[[3]], res$output, fixed = TRUE)), info = info)
  }
})

test_that("--plot writes the format its extension names", {
  csv <- write_lines(c("1,2,0,1", "0,1,2,2", "2,2,1,0"))
  magic <- list(pdf = charToRaw("%PDF"), svg = charToRaw("<?xml"),
                png = as.raw(c(0x89, 0x50, 0x4e, 0x47)))
  for (ext in names(magic)) {
    out <- tempfile(fileext = paste0(".", toupper(ext)))
    res <- run_script(c(shQuote(csv), "--nsim", "10", "--plot", shQuote(out)))
    expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
    expect_identical(readBin(out, "raw", length(magic[[ext]])), magic[[ext]], info = ext)
  }
})

test_that("association results give the matched threshold, the hits and both plots", {
  dir <- tempfile("study")
  dir.create(dir)
  prefix <- file.path(dir, "study")
  simulate_plink(prefix, markers = 400, individuals = 150, chromosomes = 2, seed = 6)
  fs <- plink_fileset(prefix)
  set.seed(6)
  g <- quorvex:::genotype_rows(fs, 77, center = TRUE)
  scores <- score_assoc(fs, 0.8 * g[1, ] / stats::sd(g[1, ]) + stats::rnorm(150))
  # laid out as PLINK 1.9 --linear writes it, with a covariate row per marker
  rows <- data.frame(CHR = scores$chromosome, SNP = scores$id, BP = scores$position,
                     A1 = scores$a1, TEST = "ADD", NMISS = 150, BETA = scores$z / 10,
                     STAT = scores$z, P = scores$p)
  cov <- transform(rows, TEST = "COV1", P = 0.5)
  linear <- file.path(dir, "study.assoc.linear")
  utils::write.table(rbind(rows, cov)[order(c(seq_len(400), seq_len(400))), ], linear,
                     quote = FALSE, row.names = FALSE, na = "NA")
  png <- file.path(dir, "out.png")
  for (args in list(shQuote(linear), c(shQuote(linear), "--panel", shQuote(prefix)))) {
    res <- run_script(c(args, "--plot", shQuote(png)))
    info <- paste(res$output, collapse = "\n")
    expect_identical(res$status, 0L, info = info)
    expect_true(any(grepl("PLINK 1.9 --linear results (.assoc.linear)", res$output, fixed = TRUE)), info = info)
    expect_true(any(grepl("400 rows of other tests than ADD (covariates, other models) set aside",
                          res$output, fixed = TRUE)), info = info)
    expect_true(any(grepl("^markers: [0-9,]+ results with a p-value; [0-9,]+ matched in the panel",
                          res$output)), info = info)
    expect_true(any(grepl("^ +snp77 ", res$output)), info = info)
    for (f in file.path(dir, c("out-manhattan.png", "out-qq.png"))) expect_gt(file.size(f), 1000)
  }
  expect_true(any(grepl("the only fileset beside the results|beside the results, their name's start",
                        run_script(c(shQuote(linear), "--plot", shQuote(png)))$output)))
  # without a panel to find, or with one that is not there
  alone <- file.path(tempfile("alone"), "x.assoc.linear")
  dir.create(dirname(alone))
  file.copy(linear, alone)
  cases <- list(list(shQuote(alone), "no genotype panel for"),
                list(c(shQuote(alone), "--panel", "/no/such/panel"), "/no/such/panel"),
                list(c("missing.glm.linear"), "'missing.glm.linear' does not exist."))
  for (case in cases) {
    res <- run_script(c(case[[1]], "--plot", shQuote(png)))
    expect_identical(res$status, 1L)
    expect_true(any(grepl(case[[2]], res$output, fixed = TRUE)),
                info = paste(res$output, collapse = "\n"))
  }
})

test_that("--covariates and --binary set the model the threshold and its check use", {
  prefix <- tempfile("script-model")
  simulate_plink(prefix, markers = 300, individuals = 120, chromosomes = 1, missing = 0,
                 monomorphic = 0, seed = 5)
  fs <- plink_fileset(prefix)
  set.seed(2)
  cov <- data.frame(FID = fs$samples$family, IID = fs$samples$id, age = round(rnorm(120), 3),
                    site = sample(c("north", "south"), 120, TRUE))
  case <- rbinom(120, 1, 0.4)
  cov_file <- tempfile(fileext = ".txt")
  data.table::fwrite(cov[rev(seq_len(120)), ], cov_file, sep = " ")
  y_file <- tempfile(fileext = ".txt")
  data.table::fwrite(data.frame(IID = fs$samples$id, case = case), y_file, sep = "\t")
  res <- run_script(c(paste0(prefix, ".bed"), "--covariates", cov_file, "--binary", y_file,
                      "--nsim", "500"))
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true(any(grepl(paste0("model: logistic score statistics for the 0/1 trait of ", y_file,
                               ", adjusted for 2 covariates from ", cov_file,
                               " and the intercept; weights from its null logistic fit"),
                        res$output, fixed = TRUE)), info = paste(res$output, collapse = "\n"))
  nw <- null_weights(case, cov[-1], x = fs)
  th <- critical_value(fs, covariates = cov[-1], weights = nw$weights, window = 100)
  expect_true(any(grepl(sprintf("genome-wide threshold %.4f", th$crit), res$output,
                        fixed = TRUE)), info = paste(res$output, collapse = "\n"))

  # a CSV with one covariate row per observation, in order
  x <- matrix(rnorm(20 * 30), 20)
  csv <- write_lines(apply(x, 1, paste, collapse = ","))
  one_per_row <- tempfile(fileext = ".csv")
  data.table::fwrite(data.frame(age = rnorm(30)), one_per_row)
  res <- run_script(c(csv, "--covariates", one_per_row, "--nsim", "200"))
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true(any(grepl("model: linear score statistics, adjusted for 1 covariate from",
                        res$output, fixed = TRUE)))

  missing_cov <- tempfile(fileext = ".txt")
  cov$age[7] <- NA
  data.table::fwrite(cov, missing_cov, sep = " ", na = "NA")
  bad_ids <- tempfile(fileext = ".txt")
  data.table::fwrite(transform(cov, IID = paste0("x", IID)), bad_ids, sep = " ", na = "NA")
  bad_y <- tempfile(fileext = ".txt")
  writeLines(as.character(case + 1), bad_y)
  bed <- paste0(prefix, ".bed")
  cases <- list(
    list(c(bed, "--covariates", missing_cov),
         "covariates have a missing value for individual 7 ('ind7'): row 7, column 'age'"),
    list(c(bed, "--covariates", bad_ids), "covariates: 120 ids match no individual of x"),
    list(c(bed, "--binary", bad_y),
         sprintf("--binary: the trait must be 0 (control), 1 (case) or NA; observation %d is 2.",
                 which(case == 1)[1])),
    list(c(bed, "--covariates", "no-such.txt"), "--covariates: the file 'no-such.txt' does not exist."),
    list(c(csv, "--covariates", one_per_row, "--no-center"),
         "--no-center cannot be used with --covariates or --binary")
  )
  for (case in cases) {
    res <- run_script(case[[1]])
    expect_identical(res$status, 1L, info = paste(res$output, collapse = "\n"))
    expect_true(any(grepl(case[[2]], res$output, fixed = TRUE)),
                info = paste(c(case[[2]], res$output), collapse = "\n"))
  }
  res <- run_script(c(bed, "--covariates", missing_cov, "--drop-missing", "--nsim", "200"))
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true(any(grepl("1 observations with missing values left out", res$output, fixed = TRUE)))
})

test_that("a row without variation is left out with one message, centred or not", {
  cases <- list(
    list(write_lines(c("id,o1,o2,o3", "g1,1,2,4", "g2,3,3,3", "g3,2,0,1")), character(0)),
    list(write_lines(c("id,o1,o2,o3", "g1,1,2,4", "g2,0,0,0", "g3,2,0,1")), "--no-center")
  )
  for (case in cases) {
    res <- run_script(c(case[[1]], case[[2]]))
    info <- paste(res$output, collapse = "\n")
    expect_identical(res$status, 0L, info = info)
    expect_identical(sum(grepl("1 row has no variation and was left out.", res$output,
                               fixed = TRUE)), 1L, info = info)
    expect_true(any(grepl("m_eff .* of 2$", res$output)), info = info)
  }
})

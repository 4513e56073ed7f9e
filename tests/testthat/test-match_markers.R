# Matching results to a panel: by id, by position and alleles, swapped and
# disagreeing alleles, absent markers as unlinked terms, and the threshold of
# the matched panel against the same markers as a fileset of their own.

panel <- function(markers = 80, seed = 11) {
  prefix <- tempfile("panel")
  simulate_plink(prefix, markers = markers, individuals = 120, chromosomes = 2, seed = seed,
                 monomorphic = 0, missing = 0)
  plink_fileset(prefix)
}

test_that("results are found by id, else by chromosome, position and alleles", {
  fs <- panel(12)
  map <- fs$map
  r <- map[c(3, 1, 2, 4, 5, 6, 7, 8, 9), ]
  r$id[2] <- "."                                   # by position, same alleles
  r$id[3] <- "."; r[3, c("a1", "a2")] <- r[3, c("a2", "a1")]   # by position, swapped
  r[4, c("a1", "a2")] <- r[4, c("a2", "a1")]       # by id, swapped
  r[5, c("a1", "a2")] <- c("T", "TA")              # by id, alleles that disagree
  r$id[6] <- "rs_new"; r$position[6] <- 1L         # nowhere in the panel
  r$chromosome[7] <- paste0("chr", r$chromosome[7]); r$id[7] <- "."  # chr prefix
  r[8, ] <- r[1, ]; r$id[8] <- "rs_dup"             # a panel marker matched already
  assoc <- as_results(r, c(0.5, 0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.8, "NA"))
  m <- match_markers(fs, assoc)
  expect_identical(m$how, c("id", "position", "position", "id", "alleles differ", "absent",
                            "position", "taken", "untested"))
  expect_identical(m$row, c(3L, 1L, 2L, 4L, NA, NA, 7L, NA, NA))
  expect_identical(m$flip, c(1, 1, -1, -1, NA, NA, 1, NA, NA))
  expect_identical(m$counts[["swapped"]], 2L)
  printed <- utils::capture.output(print(m))
  expect_match(printed[1], "8 results with a p-value; 5 matched in the panel (2 by id, 3 by position and alleles; 2 with alleles swapped", fixed = TRUE)
  expect_match(printed[2], "1 not in the panel, 1 with alleles that differ from it, 1 on a panel marker already matched: each enters the bound as an unlinked statistic", fixed = TRUE)
})

test_that("the threshold over the matched panel is that of the same markers as a fileset", {
  fs <- panel()
  set.seed(2)
  picked <- sort(sample(fs$markers, 50))
  shuffled <- sample(picked)
  map <- fs$map[shuffled, ]
  swap <- seq_along(shuffled) %% 3 == 0
  map[swap, c("a1", "a2")] <- map[swap, c("a2", "a1")]
  assoc <- as_results(map, stats::runif(50))
  sub <- subset_fileset(fs, picked, tempfile("subset"))
  covariates <- cbind(age = stats::rnorm(fs$individuals), pc1 = stats::rnorm(fs$individuals))
  cases <- expand.grid(alt = c("two.sided", "greater"), order = 1:2, adjusted = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    alt <- cases$alt[k]
    order <- cases$order[k]
    cv <- if (cases$adjusted[k]) covariates
    th <- critical_value(fs, markers = assoc, alternative = alt, order = order, covariates = cv,
                         progress = FALSE)
    th_sub <- critical_value(sub, alternative = alt, order = order, covariates = cv,
                             progress = FALSE)
    info <- paste(alt, order, cases$adjusted[k])
    expect_identical(th$crit, th_sub$crit, info = info)
    expect_identical(th$bound, th_sub$bound, info = info)
    expect_identical(th$tests, 50L)
    expect_identical(fwer_bound(fs, c(2, 3), markers = assoc, alternative = alt, order = order,
                                covariates = cv, progress = FALSE),
                     fwer_bound(sub, c(2, 3), alternative = alt, order = order, covariates = cv,
                                progress = FALSE), info = info)
  }
})

test_that("tested markers the panel cannot link enter as single-test terms", {
  fs <- panel()
  map <- fs$map
  map$id[c(5, 40)] <- c("rs_gone", "rs_gone2")
  map$position[c(5, 40)] <- -1L
  assoc <- as_results(map, stats::runif(nrow(map)))
  sub <- subset_fileset(fs, setdiff(seq_len(fs$markers), c(5, 40)), tempfile("subset"))
  crit <- c(2.5, 3.5)
  with_absent <- fwer_bound(fs, crit, markers = assoc, progress = FALSE)
  expect_equal(with_absent, fwer_bound(sub, crit, progress = FALSE) + 2 * 2 * stats::pnorm(-crit),
               tolerance = 1e-14)
  th <- critical_value(fs, markers = assoc, progress = FALSE)
  expect_identical(th$tests, fs$markers)
  expect_identical(tail(th$chromosomes$chromosome, 1), "unlinked")
  expect_equal(sum(th$chromosomes$bound), th$bound, tolerance = 1e-12)
  printed <- utils::capture.output(print(th))
  expect_true(any(grepl("2 not in the panel: each enters the bound as an unlinked statistic (its own single-test term)", printed, fixed = TRUE)))

  # a marker without variation in the panel still carries the study's test
  g <- quorvex:::genotype_rows(fs)
  g[7, ] <- 0
  prefix <- tempfile("flat")
  write_plink(g, prefix, chromosome = fs$map$chromosome, position = fs$map$position,
              id = fs$map$id, a1 = fs$map$a1, a2 = fs$map$a2)
  flat <- plink_fileset(prefix)
  assoc <- as_results(fs$map, stats::runif(fs$markers))
  th <- critical_value(flat, markers = assoc, progress = FALSE)
  expect_identical(th$tests, fs$markers)
  expect_identical(th$chromosomes$markers[th$chromosomes$chromosome == "unlinked"], 1L)
  expect_true(any(grepl("1 without variation in it", utils::capture.output(print(th)))))
})

test_that("markers = is refused where it cannot apply", {
  fs <- panel(20)
  assoc <- as_results(fs$map, stats::runif(20))
  elsewhere <- fs$map
  elsewhere$id <- paste0("x", elsewhere$id)
  elsewhere$position <- elsewhere$position + 1L
  cases <- list(
    list(quote(critical_value(fs, markers = data.frame(id = "a"))), "markers must be association results from read_assoc()"),
    list(quote(critical_value(fs, markers = assoc, method = "chain")), "markers = applies to method = \"tree\""),
    list(quote(critical_value(fs, markers = as_results(elsewhere, stats::runif(20)))), "none of the 20 tested results of markers is in the panel x"),
    list(quote(critical_value(matrix(1, 3, 3), markers = assoc)), "markers = needs the rows of x named by marker id")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvex_argument_error")
  }
  # a matrix whose rows are named by id is a panel too
  x <- quorvex:::genotype_rows(fs)
  th <- critical_value(x, center = TRUE, chromosome = fs$map$chromosome, markers = assoc)
  expect_identical(th$crit, critical_value(fs, progress = FALSE)$crit)
})

test_that("a PLINK 2 panel gives the threshold its .bed gives, for the same results", {
  plink2 <- plink_program("plink2")
  fs <- panel()
  pgen <- tempfile("pgen")
  status <- system2(plink2, c("--bfile", sub("[.]bed$", "", fs$bed), "--make-pgen", "--out", pgen),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  set.seed(8)
  assoc <- as_results(fs$map[sort(sample(fs$markers, 40)), ], stats::runif(40))
  expect_identical(critical_value(pgen_fileset(pgen), markers = assoc, progress = FALSE)$crit,
                   critical_value(fs, markers = assoc, progress = FALSE)$crit)
})

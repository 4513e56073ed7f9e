# hits() and adjusted_p() for results: exactly the results beyond the
# threshold, their adjusted p from the same family, the panel's orientation
# for one-sided tests, and refusals of a threshold for other results.

planted <- function(z_at, flip_at = integer(0), seed = 21) {
  prefix <- tempfile("planted")
  simulate_plink(prefix, markers = 150, individuals = 100, chromosomes = 2, seed = seed,
                 monomorphic = 0, missing = 0)
  fs <- plink_fileset(prefix)
  set.seed(seed)
  z <- stats::rnorm(fs$markers)
  z[as.integer(names(z_at))] <- z_at
  map <- fs$map
  map[flip_at, c("a1", "a2")] <- map[flip_at, c("a2", "a1")]
  z[flip_at] <- -z[flip_at]
  path <- results_table(SNP = map$id, A1 = map$a1, A2 = map$a2, Z = z)
  list(fs = fs, assoc = read_assoc(path, id = "SNP", a1 = "A1", a2 = "A2", z = "Z", quiet = TRUE))
}

test_that("hits are the results beyond the threshold, sorted, with adjusted p at most alpha", {
  s <- planted(c("10" = 6, "11" = 5.5, "90" = -7, "120" = 4.2))
  th <- critical_value(s$fs, markers = s$assoc, progress = FALSE)
  h <- hits(th, s$assoc)
  beyond <- s$assoc$id[abs(s$assoc$z) >= th$crit]
  expect_setequal(h$id, beyond)
  expect_identical(h$id[1], "snp90")
  expect_false(is.unsorted(h$adjusted_p))
  expect_true(all(h$adjusted_p <= th$alpha))
  expect_identical(names(h), c("chromosome", "position", "id", "a1", "a2", "z", "p",
                               "neg_log10_p", "line", "adjusted_p", "matched"))
  # one adjusted p per result, those of the hits among them; from the
  # threshold or from the panel, the same
  all <- adjusted_p(th, s$assoc)
  expect_identical(nrow(all), nrow(s$assoc))
  expect_identical(all$adjusted_p[match(h$id, all$id)], h$adjusted_p)
  expect_identical(adjusted_p(s$fs, s$assoc, progress = FALSE), all)
  expect_identical(adjusted_p(s$fs, markers = s$assoc, progress = FALSE), all)
  # and the same as the bound's adjusted p of the statistics, over the panel
  expect_identical(all$adjusted_p,
                   unname(adjusted_p(critical_value(s$fs, progress = FALSE), s$assoc$z)))
  # a threshold no result reaches gives no rows
  quiet <- planted(c("3" = 0.1))
  th <- critical_value(quiet$fs, markers = quiet$assoc, progress = FALSE)
  expect_identical(nrow(hits(th, quiet$assoc)), 0L)
})

test_that("one-sided hits read z in the panel's orientation, swapped alleles flipped", {
  # marker 30's result is reported for the panel's other allele with z = -6:
  # for the panel's first allele it is +6, a hit of "greater"
  s <- planted(c("30" = 6, "31" = -6.5), flip_at = 30L)
  expect_identical(s$assoc$z[30] < 0, TRUE)
  greater <- critical_value(s$fs, markers = s$assoc, alternative = "greater", progress = FALSE)
  less <- critical_value(s$fs, markers = s$assoc, alternative = "less", progress = FALSE)
  expect_identical(hits(greater, s$assoc)$id, "snp30")
  expect_identical(hits(less, s$assoc)$id, "snp31")
  expect_identical(hits(greater, s$assoc)$matched, "id")
  # results without a direction cannot be tested one-sided
  path <- results_table(SNP = s$fs$map$id, P = stats::runif(s$fs$markers))
  undirected <- read_assoc(path, id = "SNP", p = "P", quiet = TRUE)
  expect_error(critical_value(s$fs, markers = undirected, alternative = "greater",
                              progress = FALSE) |> hits(undirected),
               "one-sided tests need the direction of each result", fixed = TRUE)
})

test_that("a threshold for other results, or for every marker, is refused", {
  s <- planted(c("10" = 6))
  th_all <- critical_value(s$fs, progress = FALSE)
  th <- critical_value(s$fs, markers = s$assoc, progress = FALSE)
  fewer <- s$assoc[1:20, ]
  cases <- list(
    list(quote(hits(th_all, s$assoc)), "x is a threshold computed without markers ="),
    list(quote(hits(th, fewer)), "x is a threshold for other results (150 rows); these have 20."),
    list(quote(hits(s$assoc, s$assoc)), "th must be a threshold from critical_value()"),
    list(quote(adjusted_p(th, fewer)), "x is a threshold for other results"),
    list(quote(hits(th, data.frame())), "markers must be association results from read_assoc()")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvex_argument_error")
  }
})

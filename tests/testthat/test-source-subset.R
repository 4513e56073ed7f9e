# The chosen individuals (`individuals =`) and the random subset that builds
# the tree (`ld_individuals =`) on a .bed, against filesets written with just
# those individuals; and genotype_file()'s choice of reader.

subset_fixture <- function() {
  set.seed(21)
  g <- matrix(sample(c(0, 1, 2, NA), 20 * 40, TRUE, c(0.45, 0.35, 0.15, 0.05)), 20, 40)
  prefix <- file.path(plink_dir(), "all")
  write_plink(g, prefix, chromosome = rep(1:2, each = 10))
  list(g = g, prefix = prefix)
}

test_that("individuals by index or id read, threshold and simulate as a fileset of just them", {
  fx <- subset_fixture()
  chosen <- c(40, 3, 17, 8, 25, 11, 30, 2, 19, 33, 5, 28)
  alone <- file.path(dirname(fx$prefix), "alone")
  write_plink(fx$g[, chosen], alone, chromosome = rep(1:2, each = 10),
              individuals = paste0("ind", chosen))
  want <- plink_fileset(alone)
  quiet <- function(f) suppressMessages(f)
  for (picked in list(chosen, paste0("ind", chosen))) {
    fs <- plink_fileset(fx$prefix, individuals = picked)
    expect_identical(fs$individuals, length(chosen))
    expect_identical(fs$samples$id, paste0("ind", chosen))
    expect_identical(quorvex:::genotype_rows(fs), quorvex:::genotype_rows(want))
    expect_identical(quiet(critical_value(fs, window = 5))[c("crit", "bound", "m_eff")],
                     quiet(critical_value(want, window = 5))[c("crit", "bound", "m_eff")])
    set.seed(4)
    got <- quiet(fwer_mc(fs, crit = 2.5, nsim = 300))
    set.seed(4)
    expect_identical(got, quiet(fwer_mc(want, crit = 2.5, nsim = 300)))
  }
  y <- stats::rnorm(length(chosen))
  set.seed(5)
  got <- quiet(perm_threshold(plink_fileset(fx$prefix, individuals = chosen), y, nperm = 100))
  set.seed(5)
  expect_identical(got, quiet(perm_threshold(want, y, nperm = 100)))
  # the conversion writes the chosen individuals only
  back <- file.path(dirname(fx$prefix), "back")
  write_plink(plink_fileset(fx$prefix, individuals = chosen), back)
  expect_identical(quorvex:::genotype_rows(plink_fileset(back)), quorvex:::genotype_rows(want))
})

test_that("ld_individuals builds the tree from a reproducible random subset and nothing else", {
  fx <- subset_fixture()
  quiet <- function(f) suppressMessages(f)
  set.seed(9)
  fs <- plink_fileset(fx$prefix, ld_individuals = 15)
  ld <- fs$ld_native$individuals
  expect_length(ld, 15)
  expect_false(is.unsorted(ld))
  set.seed(9)
  expect_identical(plink_fileset(fx$prefix, ld_individuals = 15)$ld_native$individuals, ld)
  only <- plink_fileset(fx$prefix, individuals = ld)
  expect_identical(quiet(critical_value(fs, window = 5))[c("crit", "bound", "m_eff")],
                   quiet(critical_value(only, window = 5))[c("crit", "bound", "m_eff")])
  # simulations and permutations keep every individual
  expect_identical(fs$individuals, 40L)
  y <- stats::rnorm(40)
  set.seed(6)
  got <- quiet(fwer_perm(fs, y, crit = 2.5, nperm = 100))
  set.seed(6)
  expect_identical(got, quiet(fwer_perm(plink_fileset(fx$prefix), y, crit = 2.5, nperm = 100)))
  expect_null(plink_fileset(fx$prefix, ld_individuals = 40)$ld_native)
  expect_error(plink_fileset(fx$prefix, ld_individuals = 1), "ld_individuals must be at least 2",
               class = "quorvex_argument_error")
  expect_error(plink_fileset(fx$prefix, ld_individuals = "a"), "ld_individuals must be a whole number",
               class = "quorvex_argument_error")
  expect_error(plink_fileset(fx$prefix, individuals = 41),
               "individuals must be whole numbers from 1 to the number of samples \\(40\\)",
               class = "quorvex_argument_error")
})

test_that("genotype_file picks the reader by the file name", {
  fx <- subset_fixture()
  expect_s3_class(genotype_file(fx$prefix), "quorvex_plink")
  expect_s3_class(genotype_file(paste0(fx$prefix, ".fam"), individuals = 1:3), "quorvex_plink")
  expect_error(genotype_file(file.path(dirname(fx$prefix), "x.txt")),
               "has no genotype file name this package knows", class = "quorvex_argument_error")
  expect_error(genotype_file(NA_character_), "path must be a single string",
               class = "quorvex_argument_error")
})

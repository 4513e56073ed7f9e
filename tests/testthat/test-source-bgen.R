# The BGEN reader against files written byte by byte (every layout, depth,
# phasing and compression R can write), its refusals, and the thresholds it
# gives against the .bed of the same genotypes.

bgen_case <- function(layout, bits, phased, compression, n = 13, p = 4) {
  lapply(seq_len(p), function(k) {
    stored <- random_stored(n, layout, bits)
    missing <- if (layout == 2) seq_len(n) %in% c(k, n) else rep(FALSE, n)
    if (layout == 1) stored[c(k, n), ] <- 0
    list(stored = stored, bits = bits, phased = phased, missing = missing)
  })
}

test_that("expected counts of allele 1 for every layout, depth, phasing and compression", {
  set.seed(5)
  dir <- plink_dir()
  cases <- rbind(
    expand.grid(layout = 2, bits = c(1, 3, 8, 13, 16, 24, 32), phased = c(FALSE, TRUE),
                compression = c("none", "zlib"), stringsAsFactors = FALSE),
    data.frame(layout = 1, bits = 16, phased = FALSE, compression = c("none", "zlib"))
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- paste(names(cs), unlist(cs), sep = " = ", collapse = ", ")
    variants <- bgen_case(cs$layout, cs$bits, cs$phased, cs$compression)
    path <- write_bgen_by_hand(file.path(dir, paste0("c", i, ".bgen")), variants,
                               layout = cs$layout, compression = cs$compression)
    b <- bgen_file(path)
    want <- t(vapply(variants, function(v) {
      bgen_dosage(v$stored, cs$layout, cs$bits, cs$phased, v$missing)
    }, numeric(13)))
    expect_identical(unname(quorvex:::raw_genotype_rows(b)), want, label = label)
    expect_identical(c(b$markers, b$individuals), c(4L, 13L), label = label)
  }
})

test_that("the map, the sample ids and the chosen individuals", {
  set.seed(6)
  dir <- plink_dir()
  variants <- bgen_case(2, 8, FALSE, "zlib", n = 5, p = 3)
  variants[[2]]$alleles <- c("A", "C", "T")
  variants[[2]]$stored <- cbind(variants[[2]]$stored, 0, 0, 0)
  ids <- paste0("s", 1:5)
  path <- write_bgen_by_hand(file.path(dir, "ids.bgen"), variants, samples = ids)
  expect_message(b <- bgen_file(path), "1 variant of '.*ids.bgen' with other than two alleles was left out")
  expect_identical(b$map, data.frame(chromosome = "1", position = c(1000L, 3000L),
                                     id = c("rs1", "rs3"), a1 = "A", a2 = "G"))
  expect_identical(b$samples$id, ids)
  all <- quorvex:::raw_genotype_rows(b)
  for (chosen in list(c(4, 2), c("s4", "s2"))) {
    sub <- suppressMessages(bgen_file(path, individuals = chosen))
    expect_identical(sub$individuals, 2L)
    expect_identical(quorvex:::raw_genotype_rows(sub), all[, c(4, 2)])
  }
  # a .sample beside the file wins over the stored ids; then a given one
  writeLines(c("ID_1 ID_2 missing", "0 0 0", paste0("f", 1:5, " i", 1:5, " 0")),
             file.path(dir, "ids.sample"))
  expect_identical(suppressMessages(bgen_file(path))$samples$id, paste0("i", 1:5))
  other <- file.path(dir, "other.sample")
  writeLines(c("ID_1 ID_2 missing", "0 0 0", paste0("f", 1:4, " j", 1:4, " 0")), other)
  expect_error(suppressMessages(bgen_file(path, sample = other)),
               "lists 4 samples \\(after its two header lines\\), but its BGEN file has 5",
               class = "quorvex_argument_error")
  expect_error(suppressMessages(bgen_file(path, individuals = "x")),
               "'x' is not one of its 5 samples", class = "quorvex_argument_error")
  expect_error(suppressMessages(bgen_file(path, individuals = c(1, 1))),
               "sample 1 is repeated", class = "quorvex_argument_error")
})

test_that("damaged files are refused naming the file", {
  set.seed(7)
  dir <- plink_dir()
  variants <- bgen_case(2, 8, FALSE, "zlib", n = 6, p = 3)
  good <- readBin(write_bgen_by_hand(file.path(dir, "good.bgen"), variants), "raw", 1e5)
  put <- function(name, bytes) {
    path <- file.path(dir, name)
    writeBin(bytes, path)
    path
  }
  refused <- list(
    list(put("short.bgen", good[1:(length(good) - 5)]), "short.bgen' is truncated"),
    list(put("long.bgen", c(good, as.raw(1:3))), "long.bgen' has 3 bytes after its 3 variants"),
    list(put("magic.bgen", replace(good, 17:20, charToRaw("gneb"))), "magic.bgen' is not a BGEN file"),
    list(put("layout.bgen", replace(good, 21, as.raw(0x0d))), "layout.bgen' has layout 3"),
    list(put("empty.bgen", raw(0)), "empty.bgen' is too short to be a BGEN file")
  )
  for (r in refused) {
    expect_error(bgen_file(r[[1]]), r[[2]], class = "quorvex_argument_error", label = r[[1]])
  }
  # damage inside a compressed block is found when the block is decoded
  bad <- good
  at <- length(good) - 3
  bad[at] <- xor(bad[at], as.raw(0xff))
  b <- bgen_file(put("zlib.bgen", bad))
  expect_error(quorvex:::raw_genotype_rows(b), "zlib.bgen' has corrupt zlib data in the genotypes of row 3")
  expect_error(critical_value(b), "zlib.bgen' has corrupt zlib data")
  triploid <- variants
  path <- file.path(dir, "ploidy.bgen")
  writeBin(c(u32(20), u32(20), u32(1), u32(6), charToRaw("bgen"), u32(8),
             bgen_variant(variants[[1]]$stored[, c(1, 2, 2)], 2, 8, FALSE, rep(FALSE, 6), "none",
                          c("A", "G"), "rs1", 1, ploidy = 3L)), path)
  expect_error(quorvex:::raw_genotype_rows(bgen_file(path)), "ploidy.bgen' has ploidy other than 2")
})

test_that("hard calls give the .bed's thresholds, checks and permutations bit for bit", {
  set.seed(8)
  dir <- plink_dir()
  n <- 40
  g <- matrix(sample(c(0, 1, 2, NA), 30 * n, TRUE, c(0.4, 0.35, 0.2, 0.05)), 30, n)
  g[5, ] <- 1  # no variation
  prefix <- file.path(dir, "hard")
  write_plink(g, prefix, chromosome = rep(1:2, each = 15))
  fs <- plink_fileset(prefix)
  variants <- lapply(seq_len(nrow(g)), function(k) {
    v <- g[k, ]
    stored <- cbind(ifelse(v %in% 2, 255, 0), ifelse(v %in% 1, 255, 0))
    list(stored = stored, bits = 8, missing = is.na(v))
  })
  b <- bgen_file(write_bgen_by_hand(file.path(dir, "hard.bgen"), variants))
  b$map$chromosome <- fs$map$chromosome
  expect_identical(quorvex:::raw_genotype_rows(b), unname(g))
  quiet <- function(f) suppressMessages(f)
  expect_identical(quiet(critical_value(b, window = 10))[c("crit", "bound", "m_eff")],
                   quiet(critical_value(fs, window = 10))[c("crit", "bound", "m_eff")])
  set.seed(1)
  want <- quiet(fwer_mc(fs, crit = 3, nsim = 500))
  set.seed(1)
  expect_identical(quiet(fwer_mc(b, crit = 3, nsim = 500)), want)
  y <- stats::rnorm(n)
  set.seed(2)
  want <- quiet(perm_threshold(fs, y, nperm = 200))
  set.seed(2)
  expect_identical(quiet(perm_threshold(b, y, nperm = 200)), want)
})

test_that("the layer gives missing dosages the row's mean; a constant row centres to zeros", {
  set.seed(10)
  dir <- plink_dir()
  n <- 11
  variants <- bgen_case(2, 16, FALSE, "zlib", n = n, p = 3)
  # every observed sample at 1000/65535, whose sum does not divide back to it
  variants[[2]]$stored <- cbind(rep(0, n), rep(1000, n))
  b <- bgen_file(write_bgen_by_hand(file.path(dir, "layer.bgen"), variants))
  raw <- quorvex:::raw_genotype_rows(b)
  by_hand <- function(center) {
    t(apply(raw, 1, function(v) {
      m <- mean(v, na.rm = TRUE)
      v[is.na(v)] <- m
      if (center) v - m else v
    }))
  }
  expect_identical(unname(quorvex:::genotype_rows(b, center = TRUE)[2, ]), rep(0, n))
  for (center in c(FALSE, TRUE)) {
    expect_equal(unname(quorvex:::genotype_rows(b, center = center)), by_hand(center),
                 tolerance = 1e-14, label = paste("center =", center))
  }
})

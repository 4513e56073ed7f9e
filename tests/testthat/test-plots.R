# manhattan() and qq(): the files they write, the lines and hits drawn, the
# thinning of weak results, and refusals before any drawing.

genome_results <- function(n = 20000, chromosomes = 22, planted = c(1e-12, 1e-9)) {
  set.seed(9)
  chr <- sort(rep_len(seq_len(chromosomes), n))
  pos <- stats::ave(seq_len(n), chr, FUN = seq_along) * 1000
  p <- stats::runif(n)
  p[seq_along(planted) * 1000] <- planted
  path <- results_table(SNP = paste0("rs", seq_len(n)), CHR = chr, BP = pos, P = p,
                        B = stats::rnorm(n))
  read_assoc(path, id = "SNP", chromosome = "CHR", position = "BP", p = "P", beta = "B",
             quiet = TRUE)
}

test_that("plots are written in the format their file names, at the size asked", {
  assoc <- genome_results(3000)
  for (ext in c("png", "pdf", "svg")) {
    if (ext == "svg" && !isTRUE(capabilities("cairo"))) next
    for (draw in list(function(f) manhattan(assoc, file = f, width = 8, height = 4, res = 100),
                      function(f) qq(assoc, file = f, width = 5, height = 5, res = 100))) {
      f <- tempfile(fileext = paste0(".", ext))
      draw(f)
      expect_gt(file.size(f), 1000)
      head <- readBin(f, "raw", 8)
      magic <- switch(ext, png = as.raw(c(0x89, 0x50, 0x4e, 0x47)), pdf = charToRaw("%PDF"),
                      svg = charToRaw("<?xm"))
      expect_identical(head[1:4], magic, info = ext)
    }
  }
  f <- tempfile(fileext = ".png")
  manhattan(assoc, file = f, width = 8, height = 4, res = 100)
  size <- readBin(f, "raw", 24)[17:24]
  expect_identical(sum(as.integer(size[1:4]) * 256^(3:0)), 800)
  expect_identical(sum(as.integer(size[5:8]) * 256^(3:0)), 400)
})

test_that("the threshold's hits are drawn above its line, in its legend", {
  prefix <- tempfile("plot")
  simulate_plink(prefix, markers = 200, individuals = 100, chromosomes = 2, seed = 3,
                 monomorphic = 0, missing = 0)
  fs <- plink_fileset(prefix)
  set.seed(3)
  z <- stats::rnorm(200)
  z[c(20, 150)] <- c(7, -6)
  path <- results_table(SNP = fs$map$id, CHR = fs$map$chromosome, BP = fs$map$position, Z = z)
  assoc <- read_assoc(path, id = "SNP", chromosome = "CHR", position = "BP", z = "Z", quiet = TRUE)
  th <- critical_value(fs, markers = assoc, progress = FALSE)
  out <- manhattan(assoc, th, file = tempfile(fileext = ".png"), labels = 2)
  expect_identical(out$lines$label[1], "tree bound, order 2 (alpha 0.05)")
  expect_equal(out$lines$neg_log10_p,
               c(-log10(th$p_threshold), -log10(2 * stats::pnorm(-th$bonferroni)), -log10(5e-8)))
  expect_setequal(out$hits$id, hits(th, assoc)$id)
  expect_true(all(out$hits$y > out$lines$neg_log10_p[1]))
})

test_that("weak results are thinned to the pixel grid, strong ones all drawn", {
  assoc <- genome_results(100000)
  f <- tempfile(fileext = ".png")
  out <- manhattan(assoc, file = f, width = 6, height = 3, res = 72)
  strong <- sum(assoc$p <= 0.01)
  expect_lt(out$drawn, nrow(assoc) / 4)
  expect_gt(out$drawn, strong)
  all <- manhattan(assoc, file = f, thin = 0)
  expect_identical(all$drawn, nrow(assoc))
  q <- qq(assoc, file = f)
  expect_lt(q$drawn, nrow(assoc) / 4)
  # the inflation of uniform p-values is near 1, and of inflated ones above
  expect_equal(q$lambda, 1, tolerance = 0.03)
  inflated <- assoc
  inflated$neg_log10_p <- -stats::pchisq(stats::qchisq(assoc$p, 1, lower.tail = FALSE) * 1.3,
                                         1, lower.tail = FALSE, log.p = TRUE) / log(10)
  expect_equal(qq(inflated, file = f)$lambda, 1.3, tolerance = 0.03)
})

test_that("plots refuse bad files and results before drawing", {
  assoc <- genome_results(500)
  path <- results_table(SNP = c("a", "b"), P = c(0.1, 0.2))
  no_positions <- read_assoc(path, id = "SNP", p = "P", quiet = TRUE)
  cases <- list(
    list(quote(manhattan(assoc, file = "/no/such/folder/m.png")), "file must be in an existing folder"),
    list(quote(manhattan(assoc, file = tempfile(fileext = ".jpg"))), "file must end in .png, .pdf or .svg"),
    list(quote(qq(assoc, file = tempfile(fileext = ".gif"))), "file must end in .png, .pdf or .svg"),
    list(quote(manhattan(no_positions)), "a Manhattan plot needs chromosome and position"),
    list(quote(manhattan(data.frame(p = 1))), "markers must be association results"),
    list(quote(manhattan(assoc, labels = -1)), "labels must be a whole number >= 0"),
    list(quote(manhattan(assoc, th = 3)), "th must be NULL or a threshold from critical_value()")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvex_argument_error")
  }
})

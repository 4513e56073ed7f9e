# What a careless user meets before the native code: rows on extreme
# scales, thresholds the routines cannot evaluate, and the messages for
# arguments of an unexpected shape.

# Ten rows with neighbours correlated, on an ordinary scale.
scale_fixture <- function() {
  set.seed(11)
  x <- matrix(rnorm(10 * 30), 10)
  for (i in 2:10) x[i, ] <- 0.7 * x[i - 1, ] + 0.5 * x[i, ]
  x
}

test_that("a row on an extreme scale gives what it gives on a moderate one", {
  x <- scale_fixture()
  stat <- seq(-2, 2.5, by = 0.5)
  crit <- c(2, 2.8, 3.5)
  want <- list(links = chain_links(x), bound = fwer_bound(x, crit),
               chain = chain_bound(x, crit), th = critical_value(x, 0.05)$crit,
               z = standardize_stats(x, stat))
  # powers of two are undone exactly, so those results are the same bits;
  # decimal factors round each element once, so those agree closely
  cases <- data.frame(factor = c(2^-540, 2^-1000, 2^600, 2^1000, 1e-160, 1e-300, 1e153, 1e300),
                      exact = c(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE))
  for (r in seq_len(nrow(cases))) {
    f <- cases$factor[r]
    y <- x
    y[4, ] <- y[4, ] * f
    same <- if (cases$exact[r]) expect_identical else function(a, b, ...) {
      expect_equal(a, b, tolerance = 1e-12, ...)
    }
    info <- format(f)
    same(chain_links(y), want$links, info = info)
    same(fwer_bound(y, crit), want$bound, info = info)
    same(chain_bound(y, crit), want$chain, info = info)
    same(critical_value(y, 0.05)$crit, want$th, info = info)
    z <- standardize_stats(y, stat)
    same(z[-4], want$z[-4], info = info)
    # the scaled statistic of the rescaled row carries the factor back
    expect_equal(z[4] * f, want$z[4], tolerance = 1e-12, info = info)
    set.seed(3)
    mc_y <- fwer_mc(y, crit, nsim = 500)
    set.seed(3)
    expect_identical(mc_y$fwer, fwer_mc(x, crit, nsim = 500)$fwer, info = info)
  }
})

test_that("a threshold whose square overflows is refused by the routines' path, 0 on the accurate one", {
  x <- scale_fixture()
  for (crit in list(1e300, c(3, 1.4e154), Inf)) {
    err <- tryCatch(chain_bound(x, crit), error = function(e) e)
    expect_s3_class(err, "quorvex_argument_error")
  }
  expect_match(tryCatch(chain_bound(x, c(3, 1e300)), error = conditionMessage),
               "element 2 is 1e+300. Any threshold above about 38 has bound 0.", fixed = TRUE)
  for (f in list(chain_bound, fwer_bound)) {
    expect_identical(f(x, c(40, 1e100, 1.34e154)), c(0, 0, 0))
  }
  expect_identical(fwer_bound(x, c(1e300, 1.4e154, .Machine$double.xmax)), c(0, 0, 0))
  expect_s3_class(tryCatch(fwer_bound(x, Inf), error = function(e) e), "quorvex_argument_error")
})

test_that("messages say what was seen", {
  cases <- list(
    list(quote(chain_links(array(1, c(2, 5, 10)))),
         "it is a double array of dimensions 2 x 5 x 10."),
    list(quote(chain_bound(matrix(1:4, 2), array("a", c(1, 1, 2)))),
         "it is a character array of dimensions 1 x 1 x 2."),
    list(quote(pnorm5("1")), "argument 'q' must be numeric, not character; it is the string \"1\"."),
    list(quote(bvnd(0, list(1), 0)), "argument 'k' must be numeric, not list; it is a list."),
    list(quote(band_exit(2, factor("a"))), "argument 'rho' must be numeric, not factor"),
    list(quote(chain_links(matrix(1:4, 2), threads = 3e9)), "it is 3e+09.")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "quorvex_argument_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
  }
})

test_that("print checks digits and plot lets ... replace its defaults", {
  th <- critical_value(scale_fixture(), 0.05)
  for (digits in list("a", NA, -1, 2.5, 16, c(2, 3), NULL)) {
    err <- tryCatch(print(th, digits = digits), error = function(e) e)
    expect_s3_class(err, "quorvex_argument_error")
    expect_match(conditionMessage(err), "digits must be a whole number from 0 to 15")
  }
  expect_true(any(grepl(sprintf("%.2f", th$crit), capture.output(print(th, digits = 2)))))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit(grDevices::dev.off())
  for (args in list(list(col = "red"), list(lwd = 1, ylim = c(1e-4, 1)),
                    list(xlab = "c", ylab = "bound", main = "title", type = "p"),
                    list(log = ""))) {
    expect_silent(do.call(plot, c(list(th), args)))
  }
  expect_identical(graphics::par("ylog"), FALSE)  # the last plot's log = "" was taken
})

test_that("bvnd answers infinite limits for every correlation", {
  rho <- c(-1, -0.95, -0.5, 0, 0.3, 0.5, 0.8, 0.95, 1)
  cases <- list(
    # h, k, expected for every rho
    list(-Inf, -Inf, function(r) 1),
    list(Inf, 0.5, function(r) 0),
    list(-1, Inf, function(r) 0),
    list(Inf, -Inf, function(r) 0),
    list(-Inf, 0.5, function(r) pnorm5(-0.5)),
    list(1.2, -Inf, function(r) pnorm5(-1.2))
  )
  for (case in cases) {
    got <- bvnd(case[[1]], case[[2]], rho)
    expect_identical(got, vapply(rho, case[[3]], numeric(1)),
                     info = paste(case[[1]], case[[2]]))
  }
  # finite limits are the routine's, recycled as before; NaN rho keeps its rule
  expect_identical(bvnd(c(0, 1, -Inf), 0.5, c(0.2, 0.5, 0.7))[1:2],
                   .Call("quorvex_bvnd", c(0, 1), 0.5, c(0.2, 0.5), PACKAGE = "quorvex"))
  expect_identical(bvnd(-Inf, 1, NaN), .Call("quorvex_bvnd", -Inf, 1, NaN, PACKAGE = "quorvex"))
})

test_that("the native scan of a matrix says what is.finite and rowSums would", {
  set.seed(41)
  tall <- matrix(rnorm(1300 * 3), 1300)
  tall[c(1200, 700), 2] <- c(Inf, NA)
  tall[900, 3] <- NaN
  tall[5, ] <- 0
  tall[6, ] <- 2.5
  cases <- list(tall = tall, clean = matrix(rnorm(20), 4), tiny = matrix(2^-600, 2, 3),
                one = matrix(c(1, NA, 3, 4), 2))
  for (name in names(cases)) {
    x <- cases[[name]]
    scan <- quorvex:::scan_matrix(x, 3)
    bad <- which(!is.finite(x))
    expect_identical(scan$first_bad, if (length(bad)) as.double(bad[1]) else 0, info = name)
    expect_identical(scan$bad, as.double(length(bad)), info = name)
    expect_identical(scan$nonzero == 1L, unname(rowSums(x != 0, na.rm = TRUE) > 0 |
                                                  rowSums(!is.finite(x)) > 0), info = name)
    expect_equal(scan$mean_square, rowSums(x * x / 3), tolerance = 1e-14, info = name)
    finite <- rowSums(!is.finite(x)) == 0
    expect_identical((scan$constant == 1L)[finite], (rowSums(x != x[, 1]) == 0)[finite],
                     info = name)
  }
})

# What the installed package shows a user beyond the help pages: its
# vignette, which make install builds into the project library too.

test_that("vignette('quorvex') is found in the installed package", {
  found <- vignette(package = "quorvex")$results
  expect_true("quorvex" %in% found[, "Item"])
})

# Records the golden cases (tests/testthat/helper-golden.R) from the package
# installed in .lib/ into tests/testthat/fixtures/golden.csv: one line per
# value, doubles as hexadecimal floats. Run it only to record a reference on
# purpose (`Rscript tools/golden.R` after `make install`); the test compares
# every later build with what it wrote.
suppressPackageStartupMessages(library(quorvex, lib.loc = ".lib"))
source("tests/testthat/helper-golden.R")
dir <- tempfile("golden")
dir.create(dir)
cases <- golden_cases(dir)
rows <- lapply(names(cases), function(name) {
  v <- golden_encode(cases[[name]]())
  data.frame(case = rep(name, length(v)), index = seq_along(v), value = v)
})
out <- do.call(rbind, rows)
utils::write.csv(out, "tests/testthat/fixtures/golden.csv", row.names = FALSE)
cat(length(cases), "cases,", nrow(out), "values\n")

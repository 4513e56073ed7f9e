# man/ and NAMESPACE from the roxygen comments in R/, read from the package
# installed in .lib/ (so nothing is compiled in src/ at roxygen's flags).
# With --check, regenerates them in a scratch copy and fails, naming the
# files, when the committed ones differ: CI's guard against a stale man/.
args <- commandArgs(trailingOnly = TRUE)
check <- identical(args, "--check")
suppressPackageStartupMessages(library(roxygen2))
document <- function(dir) {
  roxygen2::roxygenise(dir, roclets = c("rd", "namespace"), load_code = roxygen2::load_installed)
}
if (!check) {
  document(".")
  quit(status = 0)
}
work <- tempfile("document")
dir.create(work)
for (f in c("DESCRIPTION", "NAMESPACE", "R", "man")) {
  file.copy(f, work, recursive = TRUE)
}
suppressMessages(document(work))
files <- function(dir) {
  c("NAMESPACE", file.path("man", list.files(file.path(dir, "man"), pattern = "\\.Rd$")))
}
all <- union(files("."), files(work))
differ <- all[vapply(all, function(f) {
  a <- file.path(".", f)
  b <- file.path(work, f)
  !file.exists(a) || !file.exists(b) || !identical(readLines(a), readLines(b))
}, logical(1))]
if (length(differ)) {
  cat("man/ or NAMESPACE is stale; run `make document`. Differing:", differ, sep = "\n  ")
  quit(status = 1)
}
cat("man/ and NAMESPACE match the roxygen comments\n")

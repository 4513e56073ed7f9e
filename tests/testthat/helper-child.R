# A child R process that is interrupted while it runs, so that a test can see
# a long native call stop at Ctrl-C and the session go on; a crash in the
# child fails only the test that started it.

# Runs the R lines `code` in a child Rscript, sends it SIGINT `delay` seconds
# after it is ready, and returns its output lines once one of them starts
# with "after" (or after `timeout` seconds). The child is ready when its pid
# is known and, if `ready` is given, it has printed that line.
interrupt_child <- function(code, delay, ready = NULL, timeout = 20) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  out <- tempfile()
  pid_file <- tempfile()
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("%s %s > %s 2>&1 & echo $! > %s; wait",
                 shQuote(rscript), shQuote(script), shQuote(out), shQuote(pid_file))
  system(sprintf("(%s) &", cmd))
  output <- function() if (file.exists(out)) readLines(out, warn = FALSE) else character()
  started <- function() {
    file.exists(pid_file) && length(readLines(pid_file, warn = FALSE)) > 0 &&
      (is.null(ready) || any(output() == ready))
  }
  wait_until(started, timeout)
  pid <- as.integer(readLines(pid_file))
  Sys.sleep(delay)
  tools::pskill(pid, tools::SIGINT)
  wait_until(function() any(grepl("^after", output())), timeout)
  output()
}

wait_until <- function(done, timeout) {
  for (i in seq_len(ceiling(timeout / 0.05))) {
    if (done()) return(TRUE)
    Sys.sleep(0.05)
  }
  FALSE
}

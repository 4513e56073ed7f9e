# Every entry, called thousands of times with arguments of every kind, gives
# its documented result or a documented R error, never changes an argument
# it has no right to change, and never takes R down. The calls run in a
# child R process, so that a crash shows here as a failing test with the
# child's last words instead of ending the whole run.

# Heavy tier: thousands of calls in a child process.
skip_unless_heavy()

test_that("hostile arguments give documented results or errors, and R survives", {
  res <- child_result("hostile_run(2000L)")
  if (is.null(res)) return()
  cat(sprintf("\nhostile calls: %d\n", res$calls))
  cat(sprintf("  %6d  %s\n", res$counts, names(res$counts)), sep = "")
  expect_identical(sum(res$counts), res$calls)
  expect_identical(res$problems, character(),
                   info = paste(head(res$problems, 20), collapse = "\n"))
  # the draws reach every outcome that matters, not only the first check
  kinds <- sub("^.* \\| ", "", names(res$counts))
  expect_true(all(c("value", "Rcpp::not_compatible", "Rcpp::index_out_of_bounds",
                    "R: warning made an error", "R: negative length") %in% kinds))
})

# Under gctorture R collects garbage at every allocation. An object that an
# entry holds without protection is then reclaimed at the next allocation
# and its memory reused (a small vector) or freed (a large one): the result
# differs from that of a quiet run, R crashes, or, in the sanitizer run, the
# address sanitizer reports the use of freed memory. The calls run in a
# child R process, so that a crash is this test failing.
#
# Slow: heavy tier.

test_that("every entry, on every way through it, gives the same outcome under gctorture", {
  skip_unless_heavy()
  res <- child_result("torture_run()")
  if (is.null(res)) return()
  cat(sprintf("\ngctorture cases: %d\n", res$cases))
  expect_gt(res$cases, 0L)
  expect_identical(res$mismatches, character(),
                   info = paste(head(res$mismatches, 20), collapse = "\n"))
})

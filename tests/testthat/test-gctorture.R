# Under gctorture R collects garbage at every allocation. An object that an
# entry holds without protection is then reclaimed at the next allocation
# and its memory reused (a small vector) or freed (a large one), so the
# result differs from that of a quiet run, or, in the sanitizer run, the
# address sanitizer reports the use of freed memory. Each entry runs on its
# valid arguments and with each argument in turn made to fail (after the
# ones before it are held), by a type the frame refuses and by a coercion
# warning that options(warn = 2) makes an R error.
#
# Slow (a full collection at every allocation), so it runs only when the CI
# script asks for it with QUORVEX_GC_TORTURE=true.

skip_unless_torture <- function() {
  skip_if_not(identical(Sys.getenv("QUORVEX_GC_TORTURE"), "true"),
              "garbage-collector torture runs in CI (QUORVEX_GC_TORTURE=true)")
}

# The outcome of one call, in a form two runs can be compared by: the bits of
# a value, or an error's class and message.
outcome_of <- function(entry, args, torture, warn = 0) {
  old <- options(warn = warn)
  # the byte-code compiler would compile the handler below under torture,
  # a full collection for each of its many allocations
  old_jit <- compiler::enableJIT(0)
  on.exit({
    options(old)
    compiler::enableJIT(old_jit)
  })
  # The torture ends as soon as the entry is done: at its return, or when the
  # error it signals meets the innermost handler, before the handlers of
  # the test framework run (under torture they would take minutes).
  run <- function() {
    on.exit(gctorture(FALSE))
    withCallingHandlers({
      gctorture(torture)
      value <- call_entry(entry, args)
      gctorture(FALSE)
      value
    }, error = function(e) gctorture(FALSE))
  }
  tryCatch({
    value <- if (warn >= 2) run() else suppressWarnings(run())
    list(bits = bits(value), attributes = attributes(value))
  }, error = function(e) list(class = class(e), message = conditionMessage(e)))
}

test_that("every entry gives the same result under gctorture", {
  skip_unless_torture()
  for (entry in reliability_entries) {
    for (make in list(entry$valid, entry$large)) {
      quiet <- outcome_of(entry, make(), torture = FALSE)
      expect_null(quiet$message, label = entry$name)
      expect_identical(outcome_of(entry, make(), torture = TRUE), quiet,
                       label = entry$name)
    }
    if (!is.null(entry$refused)) {
      quiet <- outcome_of(entry, entry$refused(), torture = FALSE)
      expect_false(is.null(quiet$message), label = entry$name)
      expect_identical(outcome_of(entry, entry$refused(), torture = TRUE), quiet,
                       label = entry$name)
    }
  }
})

test_that("every failure path gives the same error under gctorture", {
  skip_unless_torture()
  for (entry in reliability_entries) {
    for (pos in seq_len(entry_arity(entry))) {
      for (bad in list(list("a", 0), list(1 + 2i, 2), list(3e9, 2))) {
        # fresh copies: an entry may scale a double argument where it lies
        args <- function() failing_at(entry$large(), pos, fresh_copy(bad[[1]]))
        quiet <- outcome_of(entry, args(), torture = FALSE, warn = bad[[2]])
        expect_identical(outcome_of(entry, args(), torture = TRUE, warn = bad[[2]]),
                         quiet, label = sprintf("%s, argument %d", entry$name, pos))
      }
    }
  }
})

# Every object a view registers with R's garbage collector is released again,
# on every way out of an entry: success, a failure of the frame, an R error
# inside an R API call (a coercion warning under options(warn = 2), an
# allocation R refuses). A registration left behind keeps its object alive
# for the rest of the session, so after many calls on fresh arguments the
# memory R holds would grow by those objects; here it must come back to
# where it started once the arguments are gone.

# Heavy tier: many calls under full collections.
skip_unless_heavy()

# Cells in use after a full collection.
cells_in_use <- function() {
  g <- gc(full = TRUE)
  c(ncells = g["Ncells", "used"], vcells = g["Vcells", "used"])
}

# Runs one call on fresh arguments, whatever its outcome.
quiet_call <- function(entry, args, warn = 0) {
  old <- options(warn = warn)
  on.exit(options(old))
  # a calling handler would catch a warning before warn = 2 makes it an error
  run <- function() call_entry(entry, args)
  tryCatch(if (warn >= 2) run() else suppressWarnings(run()), error = function(e) NULL)
}

test_that("thousands of calls on every path leave no registration behind", {
  for (entry in reliability_entries) {
    last <- entry_arity(entry)
    paths <- list(
      list("success", entry$large, 0),
      list("refused type", function() failing_at(entry$large(), last, "a"), 0),
      list("R error", function() failing_at(entry$large(), last, 1 + 2i), 2)
    )
    if (!is.null(entry$refused)) paths <- c(paths, list(list("refused allocation", entry$refused, 0)))
    for (path in paths) {
      quiet_call(entry, path[[2]](), path[[3]])  # R's one-off allocations
      before <- cells_in_use()
      for (i in 1:500) quiet_call(entry, path[[2]](), path[[3]])
      growth <- cells_in_use() - before
      # every registration left behind is a cons cell, and keeps alive an
      # argument or a copy of 20 or more doubles: 500 calls would leave 500
      # cons cells and ten thousand vector cells or more
      expect_lt(growth[["ncells"]], 250, label = paste(entry$name, path[[1]], "Ncells"))
      expect_lt(growth[["vcells"]], 1000, label = paste(entry$name, path[[1]], "Vcells"))
    }
  }
})

test_that("a large argument is freed after many calls that held it", {
  # A double matrix and a double vector are held themselves, not copied: a
  # registration left behind would keep one of these 16 MB objects alive.
  standardize <- entry_named("file640c223a")
  x <- matrix(1, 2, 1e6)
  stat <- numeric(2e6)
  before <- cells_in_use()[["vcells"]]
  old <- options(warn = 2)
  for (i in 1:200) {
    quiet_call(standardize, list(x, 1L, stat))        # success
    quiet_call(standardize, list(x, 1L, "a"))         # refused type
    quiet_call(standardize, list(x, 3e9, stat), 2)    # R error
    quiet_call(standardize, list(x, 1L, numeric(0)))  # access failure
  }
  options(old)
  rm(x, stat)
  expect_lt(cells_in_use()[["vcells"]], before - 3.5e6)
})

test_that("an allocation R refuses releases every object held before it", {
  # R's vector memory is capped at its current collection trigger (the lowest
  # cap R accepts). An integer x of n rows is converted to a double copy of
  # 8n bytes, then the row sums need 8n more. With x taking an eighth of the
  # free memory, the copy is refused; with a sixteenth, the copy fits and
  # the row sums are refused while it is held. Either way the error must
  # take the copy's registration with it.
  standardize <- entry_named("file640c223a")
  vector_bytes <- function() {
    g <- gc(full = TRUE)
    c(used = g[["Vcells", "used"]], trigger = g[["Vcells", "gc trigger"]]) * 8
  }
  old_limit <- mem.maxVSize()
  on.exit(mem.maxVSize(old_limit))
  shares <- c(copy = 1 / 8, row_sums = 1 / 16)
  for (refused in names(shares)) {
    share <- shares[[refused]]
    start <- vector_bytes()
    n <- ceiling((start[["trigger"]] - start[["used"]]) * share)
    x <- matrix(1L, n, 1)
    held <- vector_bytes()
    free <- held[["trigger"]] - held[["used"]]
    if (refused == "copy") expect_gt(8 * n, free)
    else expect_true(8 * n < free && free < 16 * n)
    mem.maxVSize(ceiling(held[["trigger"]] / 2^20))
    for (i in 1:20) {
      err <- tryCatch(call_entry(standardize, list(x, 1L, 1L)), error = function(e) e)
      expect_match(conditionMessage(err), "^vector memory exhausted")
    }
    mem.maxVSize(old_limit)
    # a copy left behind would be n cells
    expect_lt(vector_bytes()[["used"]] - held[["used"]], n, label = refused)
    rm(x)
  }
})

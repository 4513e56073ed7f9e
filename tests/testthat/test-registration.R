# Every .Call entry is registered with its argument count, so that a call
# with a wrong count is R's own error rather than a read past the argument
# list, and lookup by name still finds each entry with or without PACKAGE.
# The calls run in a child R process: without registration they crash it.

# Runs in the child, where helper-reliability.R gives the table of entries.
arity_run <- function() {
  registered <- getDLLRegisteredRoutines("quorvex")$.Call
  problems <- character()
  note <- function(...) problems <<- c(problems, paste0(...))
  message_of <- function(args, name) {
    tryCatch({
      do.call(.Call, c(list(name), args, list(PACKAGE = "quorvex")), quote = TRUE)
      "no error"
    }, error = function(e) conditionMessage(e))
  }
  check_counts <- function(name, args) {
    declared <- length(args)
    wrong <- list(too_many = c(args, list(1L)))
    if (declared > 0) wrong$too_few <- args[-declared]
    for (case in names(wrong)) {
      msg <- message_of(wrong[[case]], name)
      want <- sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
                      length(wrong[[case]]), declared, name)
      if (!identical(msg, want)) note(name, " ", case, ": ", msg)
    }
  }
  # a wrong count never reaches the routine, so an entry the table does not
  # know is checked with placeholder arguments
  in_table <- vapply(reliability_entries, `[[`, "", "name")
  for (name in setdiff(names(registered), in_table)) {
    check_counts(name, rep(list(NULL), registered[[name]]$numParameters))
  }
  for (entry in reliability_entries) {
    name <- entry$name
    valid <- entry$valid()
    if (!identical(registered[[name]]$numParameters, length(valid))) {
      note(name, ": not registered with its ", length(valid), " arguments")
    }
    check_counts(name, valid)
    stable <- if (is.null(entry$stable)) identity else entry$stable
    with_package <- stable(do.call(.Call, c(list(name), valid, list(PACKAGE = "quorvex"))))
    by_name <- stable(do.call(.Call, c(list(name), valid)))
    by_symbol <- stable(do.call(.Call, c(list(getNativeSymbolInfo(name, "quorvex")), valid)))
    if (!identical(by_name, with_package) || !identical(by_symbol, with_package)) {
      note(name, ": a call without PACKAGE or through its symbol gives another result")
    }
  }
  # dynamic lookup stays on: a name that is no entry is not found, but the
  # exported routines of the numerical core still are
  for (name in c("pnorm5", "bvndfun", "probfun")) {
    if (!is.loaded(name, PACKAGE = "quorvex")) note(name, ": not found by name")
  }
  list(registered = names(registered), problems = problems)
}

# The names that a function hands to .Call as a string.
calls_in <- function(f) {
  if (!is.function(f) || is.primitive(f)) return(character())
  walk <- function(e) {
    if (!is.call(e)) return(character())
    here <- if (identical(e[[1]], as.name(".Call")) && is.character(e[[2]])) e[[2]] else character()
    c(here, unlist(lapply(as.list(e)[-1], walk)))
  }
  walk(body(f))
}

test_that("a wrong argument count is R's error for every entry, and lookup is unchanged", {
  skip_on_os("windows")
  code <- paste(deparse(arity_run), collapse = "\n")
  res <- child_result(sprintf("(%s)()", code))
  if (is.null(res)) return()
  expect_identical(res$problems, character(), info = paste(res$problems, collapse = "\n"))
  # the entries the R functions call are all registered
  called <- unique(unlist(lapply(ls(asNamespace("quorvex")), function(f) {
    calls_in(get(f, asNamespace("quorvex")))
  })))
  expect_true(length(called) > 0)
  expect_true(all(called %in% res$registered),
              info = paste(setdiff(called, res$registered), collapse = ", "))
})

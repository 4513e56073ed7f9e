# Splitting work over threads, and stopping it from R.

probe <- function(n, threads, grain, pause_ms = 0L, progress = FALSE) {
  .Call("quorvex_parallel_probe", n, threads, grain, pause_ms, progress,
        PACKAGE = "quorvex")
}

test_that("every position is written exactly once, whatever the split", {
  cases <- expand.grid(n = c(0L, 1L, 7L, 1000L), threads = c(1L, 2L, 3L, 16L),
                       grain = c(1L, 3L, 64L, 5000L))
  for (r in seq_len(nrow(cases))) {
    got <- probe(cases$n[r], cases$threads[r], cases$grain[r])
    expect_identical(got, as.double(seq_len(cases$n[r])))
  }
  # nonsense thread counts and grains fall back to one thread, chunks of one
  expect_identical(probe(5L, 0L, 0L), as.double(1:5))
  expect_identical(probe(5L, -3L, -1L), as.double(1:5))
})

test_that("threads are capped at the chunks to share and at four per core", {
  most <- 4L * parallel::detectCores()
  cases <- data.frame(
    n       = c(1e6, 10, 100, 5, 0, 1e6, 1e6),
    threads = c(1e6, 1e6, 1e6, 0, 8, 3, .Machine$integer.max),
    grain   = c(1, 1, 30, 0, 1, 1, 7),
    want    = c(most, 10, 4, 1, 1, 3, most)
  )
  for (r in seq_len(nrow(cases))) {
    plan <- .Call("quorvex_thread_plan", cases$n[r], cases$threads[r], cases$grain[r],
                  PACKAGE = "quorvex")
    expect_identical(plan, c(cases$want[r], most), info = paste(cases[r, ], collapse = " "))
  }
  # a huge request still computes, on the capped number of threads
  old <- options(quorvex.threads = 1e6)
  on.exit(options(old))
  x <- matrix(sin(1:60), 6)
  expect_identical(chain_links(x), chain_links(x, threads = 1L))
})

test_that("an interrupt stops a long call as R's own interrupt and R goes on", {
  skip_unless_heavy()
  skip_on_os("windows")
  # the interrupt arrives a second and a half after the child has started;
  # an error handler must not see it, an interrupt handler must
  lines <- interrupt_child(c(
    "library(quorvex)",
    "t0 <- Sys.time()",
    "r <- tryCatch(tryCatch(.Call('quorvex_parallel_probe', 400L, 2L, 1L, 50L, FALSE,",
    "                             PACKAGE = 'quorvex'),",
    "                       error = function(e) paste('error', conditionMessage(e))),",
    "              interrupt = function(i) paste(class(i), collapse = ' '))",
    "cat('caught', r, '\\n')",
    "cat('seconds', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "cat('after', sum(.Call('quorvex_parallel_probe', 3L, 2L, 1L, 0L, FALSE,",
    "                    PACKAGE = 'quorvex')), '\\n')"
  ), delay = 1.5)
  expect_true(any(grepl("^caught interrupt condition", lines)), info = paste(lines, collapse = "\n"))
  secs <- as.numeric(sub("seconds ", "", grep("^seconds", lines, value = TRUE)))
  expect_lt(secs, 9)  # 400 pauses of 50 ms on two threads would take 10 s
  expect_true(any(grepl("^after 6", lines)))
})

test_that("loops inside loops, failures and forked children leave the kept threads working", {
  nested <- function(n, threads, fail_at = 0L) {
    .Call("quorvex_parallel_nested_probe", n, threads, fail_at, PACKAGE = "quorvex")
  }
  for (threads in c(1L, 2L, 7L)) {
    expect_identical(nested(12L, threads), as.double(seq_len(96L)), info = threads)
  }
  # a chunk that throws ends the loop with its error, and the next loop has
  # every thread again
  expect_error(nested(30L, 4L, fail_at = 17L), "^position 17 failed$")
  expect_identical(probe(1000L, 4L, 3L), as.double(seq_len(1000L)))
  skip_on_os("windows")
  # a child forked after threads were kept has none of them; its loops still
  # run, on threads of its own
  job <- parallel::mcparallel(sum(probe(1000L, 4L, 1L)))
  got <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(got)) tools::pskill(job$pid)
  expect_identical(got[[1]], sum(as.double(seq_len(1000L))))
})

test_that("tasks run at once each run once, after their preparation, with loops of their own", {
  tasks <- function(n, lanes, threads, fail_at = 0L) {
    .Call("quorvex_parallel_tasks_probe", n, lanes, threads, fail_at, PACKAGE = "quorvex")
  }
  cases <- expand.grid(n = c(0L, 1L, 5L, 40L), lanes = c(1L, 2L, 3L, 16L), threads = c(1L, 3L))
  for (r in seq_len(nrow(cases))) {
    n <- cases$n[r]
    got <- tasks(n, cases$lanes[r], cases$threads[r])
    info <- paste(names(cases), unlist(cases[r, ]), collapse = " ")
    # every position of every task written once, the tasks prepared in
    # order, each before it ran and no further ahead than twice the lanes
    expect_identical(got[seq_len(8L * n)], as.double(seq_len(8L * n)), info = info)
    expect_identical(got[8L * n + seq_len(n)], as.double(seq_len(n)), info = info)
    expect_identical(got[9L * n + seq_len(n)], rep(1, n), info = info)
  }
  # a failing task comes back as its error, and the next run has every lane
  expect_error(tasks(30L, 4L, 2L, fail_at = 17L), "^task 17 failed$")
  expect_error(tasks(3L, 1L, 1L, fail_at = 1L), "^task 1 failed$")
  expect_identical(tasks(6L, 3L, 2L)[1:48], as.double(1:48))
})

# Every .Call entry of the library, for the tests that treat them all alike:
# hostile arguments, the garbage-collector torture and the preserve balance.
# Adding an entry is one row:
#   name    the symbol that .Call looks up
#   valid   fresh small arguments on which the entry succeeds; integers and
#           logicals where the entry also takes doubles, so that converted
#           copies exist while the entry runs
#   large   the same with every vector the entry holds longer than 16
#           doubles, so that R keeps it in memory of its own (where the
#           address sanitizer sees a use after it was freed) rather than in
#           its pages of small vectors
#   refused (optional) arguments on which R refuses one of the entry's
#           allocations after its conversions
#   writes  argument positions whose double object the entry may change in
#           place (every other argument must come back unchanged)
#   result  whether a value is the documented result for these arguments
#   stable  (optional) the part of a value that does not change from run to
#           run (a probe that times itself also returns its seconds)
#   caps    for arguments that size the work, the largest integer a hostile
#           draw may carry there (so that a draw cannot ask for gigabytes or
#           minutes; the entries' own refusals are tested elsewhere)
#   errors  errors that the entry documents beyond the frame's failures
#           and R's refused allocations: the class of each (the failure's
#           C++ type) and a pattern of its message
# Arguments shared by the entries that take a matrix x, a divisor and a count.
small_x <- function() matrix(c(1L, 2L, 2L, 1L, 3L, 0L), 3)
large_x <- function() matrix(-30:29, 20)
invalid_argument <- function(pattern) c("std::invalid_argument", pattern)

# The chain bound entry and its straightforward twin take the same arguments
# and document the same results and errors.
chain_bound_row <- function(name) {
  list(
    name = name,
    valid = function() list(small_x(), 2L, 3L, c(1L, 2L, 3L)),
    large = function() list(large_x(), 2L, 20L, c(0:19, NA)),
    refused = function() list(large_x(), 2L, 0L, 0:19),
    writes = integer(),
    result = function(value, args) {
      is.double(value) && is.null(attributes(value)) &&
        length(value) == suppressWarnings(as.integer(args[[3]]))
    },
    caps = list(),
    errors = list(invalid_argument("^k is NA"))
  )
}

# A .bed of 2 markers of 7 individuals, for the entries that read one; the
# entries that write files are left out, since a hostile string is a path.
# The fixed and the rough order-2 rules' entries take the same arguments.
exit2_rule_row <- function(name) {
  list(
    name = name,
    valid = function() list(2, 0.5, c(0.3, -0.9), 0.2, FALSE),
    large = function() list(seq(0.5, 3, length.out = 17), 0.9, 0.8, 0.75, TRUE),
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == recycled(args[1:4]),
    caps = list(),
    errors = list()
  )
}

reliability_bed <- function() {
  path <- file.path(tempdir(), "reliability.bed")
  if (!file.exists(path)) writeBin(as.raw(c(0x6c, 0x1b, 0x01, 0x1b, 0x06, 0xe4, 0x21)), path)
  path
}

# A folder of the process's own for the entries that write files.
reliability_prefix <- function(name) file.path(tempdir(), name)

# The entries that read a .bed share their conversions and their errors.
# The covariate model of the native entries (R/covariates.R) with the
# intercept alone: N observations, equal or unequal weights.
intercept_model <- function(N, weighted = FALSE) {
  list(NULL, if (weighted) sqrt(seq_len(N)) else NULL, matrix(1 / sqrt(N), N, 1), FALSE)
}

bed_row <- function(name, valid, large, result, caps) {
  list(name = name, valid = valid, large = large, writes = integer(), result = result,
       caps = caps,
       errors = list(c("quorvex::bed_error", "^the \\.bed file '"),
                     c("std::out_of_range", "^marker index [0-9]+ is not one of the"),
                     invalid_argument(paste0("^(path|individuals|markers|center) must|",
                                             "^threads must be at least 1$|must be numbers$"))))
}

# The description as_source() makes, of the .bed above or of a small matrix.
reliability_source <- function(matrix = FALSE) {
  if (matrix) return(list(kind = "matrix", x = matrix(as.double(-30:29), 3)))
  list(kind = "bed", path = reliability_bed(), samples = 7L, markers = 2L)
}

# An entry that opens a source description: the .bed's errors and the
# description's own.
source_row <- function(name, valid, large, result, caps) {
  row <- bed_row(name, valid, large, result, caps)
  row$errors <- c(row$errors, list(invalid_argument(paste0(
    "^a source description must be a list$|^unknown kind of genotype source|^kind must|",
    "^the source's [a-z]+ must|^the matrix of a source must be a double matrix$|",
    "^(samples|rows) must"))))
  row
}

# The entries of the statistical interface, then the unexported ones that
# the tests and the benchmarks use.
reliability_entries <- list(
  list(
    name = "file640c223a",
    # the copies of x and stat fall in one of R's size classes of small
    # vectors, so that one left unprotected is reused by the next
    valid = function() list(matrix(c(1L, -2L, 0L, 3L), 2), 3L, c(2L, -1L, 7L)),
    large = function() list(large_x(), 2L, c(-10:10, NA)),
    writes = 3L,
    result = function(value, args) {
      # a double stat is scaled where it lies and is itself the result
      is.double(value) && length(value) == length(args[[3]]) &&
        (!is.double(args[[3]]) || identical(value, args[[3]], num.eq = FALSE))
    },
    caps = list(),
    errors = list()
  ),
  chain_bound_row("file5d5320db"),
  list(
    name = "quorvex_chain_links",
    valid = function() list(small_x(), 2L, 2L, 0L),
    large = function() list(large_x(), 2L, 3L, 0L),
    writes = integer(),
    result = function(value, args) {
      links <- nrow(args[[1]]) - 1L
      is.list(value) && identical(names(value), c("from", "to", "cor")) &&
        is.integer(value$from) && is.integer(value$to) && is.double(value$cor) &&
        all(lengths(value) == links)
    },
    caps = list(`3` = 16L),
    errors = list(invalid_argument("^x must have at least two rows$"),
                  invalid_argument("^threads must be at least 1$"))
  ),
  list(
    name = "quorvex_band_sums",
    valid = function() list(c(TRUE, FALSE), c(1L, 2L), 2L),
    large = function() list(complex(real = seq(-1, 1, length.out = 20)), 0:19, 3L),
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == length(args[[2]]),
    caps = list(`3` = 16L),
    errors = list()
  ),
  list(
    name = "quorvex_band_sums_plain",
    valid = function() list(c(TRUE, FALSE), c(1L, 2L)),
    large = function() list(complex(real = seq(-1, 1, length.out = 20)), 0:19),
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == length(args[[2]]),
    caps = list(),
    errors = list()
  ),
  list(
    name = "quorvex_exit_sums",
    valid = function() {
      list(1L, c(0L, 1L, 1L), matrix(c(NA, 0.5, -0.2), 3), c(1L, 2L), 0L, 2L, c(2L, 1L), FALSE)
    },
    large = function() {
      list(1L, c(0L, rep(1L, 19)), matrix(c(NA, seq(-0.9, 0.9, length.out = 19)), 20), 0:19,
           1L, 3L, c(5L, 15L), TRUE)
    },
    writes = integer(),
    result = function(value, args) {
      is.list(value) &&
        identical(names(value), c("scaled", "bound", "log_bound", "segment_bound")) &&
        all(lengths(value)[1:3] == length(args[[4]])) &&
        length(value$segment_bound) == length(args[[4]]) * max(1L, length(args[[7]]))
    },
    caps = list(`6` = 16L),
    errors = list(invalid_argument("^order must be 1, 2 or 3$"),
                  invalid_argument("^r must have a row per element of q"),
                  invalid_argument("^q must hold whole numbers from 0 to order$"),
                  invalid_argument("^a row of the neighbour table has"),
                  invalid_argument("^segments must hold whole numbers of rows$"),
                  invalid_argument("^the segments' lengths add up to"))
  ),
  list(
    name = "quorvex_special_probe",
    valid = function() list(c(-1L, 0L, 2L), 0L),
    large = function() list(seq(-3, 3, length.out = 17), -1L),
    writes = integer(),
    result = function(value, args) {
      is.list(value) &&
        identical(names(value), c("exp", "tail_scaled", "tail", "sin", "cos", "available")) &&
        all(lengths(value)[1:5] %in% c(0L, length(args[[1]])))
    },
    caps = list(),
    errors = list(invalid_argument("^path must be -1, 0, 1 or 2$"),
                  invalid_argument("^x must have at most 2\\^24 elements$"))
  ),
  list(
    name = "quorvex_tails_probe",
    valid = function() list(c(1L, 2L), 0L),
    large = function() list(0:20, c(-1L, 0L, 1L)),
    writes = integer(),
    result = function(value, args) {
      is.list(value) && identical(names(value), c("Q", "B", "E", "Qs", "Bs", "Es")) &&
        all(lengths(value) == recycled(args))
    },
    caps = list(),
    errors = list()
  ),
  list(
    name = "quorvex_pnorm5",
    valid = function() list(c(-1L, 0L, 2L)),
    # a compact sequence: its conversion to double is made by R's ALTREP
    # class and gives up its data only on request
    large = function() list(-10:10),
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == length(args[[1]]),
    caps = list(),
    errors = list()
  ),
  list(
    name = "quorvex_bvnd",
    valid = function() list(c(0L, 1L), 1L, 0L),
    large = function() list(-10:10, 0:20, c(rep(0L, 20), 1L)),
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == recycled(args),
    caps = list(),
    errors = list()
  ),
  list(
    name = "quorvex_band_exit",
    valid = function() list(c(1L, 2L), 0L),
    large = function() list(0:20, c(-1L, 0L, 1L)),
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == recycled(args),
    caps = list(),
    errors = list()
  ),
  list(
    name = "quorvex_parallel_probe",
    valid = function() list(9L, 3L, 2L, 0L, FALSE),
    large = function() list(40L, 4L, 3L, 0L, TRUE),
    refused = function() list(-1L, 2L, 1L, 0L, FALSE),
    writes = integer(),
    result = function(value, args) {
      is.double(value) && is.null(attributes(value)) &&
        length(value) == suppressWarnings(as.integer(args[[1]]))
    },
    caps = list(`1` = 40L, `2` = 16L, `4` = 1L),
    errors = list(invalid_argument("^n must be at most 1e7$"))
  ),
  list(
    name = "quorvex_parallel_nested_probe",
    valid = function() list(5L, 2L, 0L),
    large = function() list(40L, 4L, 0L),
    writes = integer(),
    result = function(value, args) {
      is.double(value) && is.null(attributes(value)) &&
        length(value) == 8L * suppressWarnings(as.integer(args[[1]]))
    },
    caps = list(`1` = 40L, `2` = 16L),
    errors = list(invalid_argument("^n must be in \\[0, 1e5\\]$"),
                  c("std::runtime_error", "^position -?[0-9]+ failed$"))
  ),
  list(
    name = "quorvex_thread_plan",
    valid = function() list(10L, 3L, 2L),
    large = function() list(1e6, 40L, 3L),
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == 2L,
    caps = list(),
    errors = list()
  ),
  list(
    name = "quorvex_exit2",
    valid = function() list(2L, 0L, c(0L, 1L), 0L, FALSE, TRUE, 1L),
    large = function() {
      list(seq(0.5, 3, length.out = 17), rep(0.3, 17), rep(-0.2, 17), rep(0.1, 17),
           TRUE, FALSE, 2L)
    },
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == recycled(args[1:4]),
    caps = list(`7` = 16L),
    errors = list()
  ),
  exit2_rule_row("quorvex_exit2_fixed"),
  exit2_rule_row("quorvex_exit2_rough"),
  list(
    # a neighbour duplicating j keeps the valid terms instant: the hostile
    # run calls each entry thousands of times
    name = "quorvex_exit3",
    valid = function() list(1L, matrix(c(1L, 0L, 0L, 0L, 0L, 0L), 1), FALSE, TRUE, 1L),
    large = function() {
      list(rep(2, 17), cbind(1, matrix(0, 17, 5)), TRUE, FALSE, 2L)
    },
    writes = integer(),
    result = function(value, args) {
      is.double(value) && length(value) == if (length(args[[1]]) == 0) 0L else nrow(args[[2]])
    },
    caps = list(`5` = 16L),
    errors = list(invalid_argument("^r must have 6 columns$"))
  ),
  list(
    name = "quorvex_table_bound",
    valid = function() list(2L, c(0L, 1L), matrix(c(NA, 0.5), 2), 1L, FALSE, 1L),
    large = function() {
      list(seq(1, 4, length.out = 17), c(0, rep(1, 16)), matrix(c(NA, rep(-0.7, 16)), 17),
           1L, TRUE, 2L)
    },
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == length(args[[1]]),
    caps = list(`6` = 16L),
    errors = list(invalid_argument("^order must be 1, 2 or 3$"),
                  invalid_argument("^r must have one row per count"),
                  invalid_argument("^q must hold whole numbers from 0 to order$"))
  ),
  chain_bound_row("quorvex_chain_bound_reference"),
  list(
    name = "quorvex_division_probe",
    valid = function() list(3L),
    large = function() list(TRUE),
    writes = integer(),
    result = function(value, args) is.double(value) && length(value) == 2L,
    stable = function(value) value[2],
    caps = list(`1` = 1000L),
    errors = list(invalid_argument("^reps must be from 1 to 1e7$"))
  ),
  list(
    name = "quorvex_cormat_probe",
    valid = function() list(small_x(), 2L, 1L, 2L),
    large = function() list(large_x(), 2L, 3L, 3L),
    writes = integer(),
    result = function(value, args) {
      p <- nrow(args[[1]])
      packed <- suppressWarnings(as.integer(args[[3]])) >= 3
      is.double(value) && length(value) == if (packed) p * (p - 1) / 2 else p * p
    },
    caps = list(`4` = 16L),
    errors = list(invalid_argument("^variant must be 0 to 4$"))
  ),
  list(
    name = "quorvex_chain_probe",
    valid = function() list(c(0L, 1L, 0L, 1L, 0L, 1L, 0L, 1L, 0L), 3L, 0L, 1L),
    large = function() list(as.integer(diag(5)[, 5:1]), 5L, 1L, 2L),
    writes = integer(),
    result = function(value, args) {
      is.list(value) && identical(names(value), c("linkcor", "from", "to", "seconds")) &&
        all(lengths(value[1:3]) == suppressWarnings(as.integer(args[[2]])) - 1L)
    },
    stable = function(value) value[1:3],
    caps = list(`2` = 40L, `4` = 16L),
    errors = list(invalid_argument("^k must be at least 1$"),
                  invalid_argument("^variant must be 0 to 2$"),
                  invalid_argument("^the fast chain needs a k x k matrix$"))
  ),
  bed_row("quorvex_bed_summary",
          valid = function() list(reliability_bed(), 7L, 2L, 1L),
          large = function() list(reliability_bed(), 7, 2, 2),
          result = function(value, args) {
            is.list(value) && identical(names(value), c("n0", "n1", "n2", "missing", "mean",
                                                        "monomorphic")) && all(lengths(value) == 2L)
          },
          caps = list(`4` = 16L)),
  bed_row("quorvex_bed_read",
          valid = function() list(reliability_bed(), 7L, 2L, c(2L, 1L), TRUE),
          large = function() list(reliability_bed(), 7, 2, as.double(rep(1:2, 10)), FALSE),
          result = function(value, args) {
            is.double(value) && identical(dim(value), c(length(args[[4]]), 7L))
          },
          caps = list()),
  bed_row("quorvex_bed_stream_probe",
          valid = function() list(reliability_bed(), 7L, 2L, FALSE, 2L),
          large = function() list(reliability_bed(), 7, 2, TRUE, 3L),
          result = function(value, args) is.list(value) && length(value$sums) == 2L,
          caps = list(`5` = 16L)),
  list(
    name = "quorvex_bed_write",
    valid = function() list(paste0(reliability_prefix("written"), ".bed"),
                            matrix(c(0L, 1L, 2L, NA, 2L, 0L), 2)),
    large = function() list(paste0(reliability_prefix("written"), ".bed"),
                            matrix(c(rep(c(0, 1, 2), 6), NA, 1), 4)),
    writes = integer(),
    result = function(value, args) is.null(value),
    caps = list(),
    errors = list(c("quorvex::bed_error", "^the (\\.bed )?file '"),
                  invalid_argument(paste0("^path must|^genotypes written to '.*' must be 0, 1, 2 ",
                                          "or NA|^a genotype must be")))
  ),
  list(
    name = "quorvex_simulate_plink",
    valid = function() list(reliability_prefix("simulated"),
                            c(30L, 7L, 2L, 0L, 0L, 1L, 1L, 4L, 10L, 3L), 2L, FALSE),
    large = function() list(reliability_prefix("simulated"),
                            c(40, 9, 3, 0.1, 0.1, 0.3, 2, 5, 100, 1), 3L, FALSE),
    writes = integer(),
    result = function(value, args) is.null(value),
    caps = list(`3` = 16L),
    errors = list(c("quorvex::bed_error", "^the (\\.bed )?file '"),
                  invalid_argument(paste0("^(prefix|progress) must|^design |^a genome |",
                                          "^the (missing|monomorphic|recombination) rate|",
                                          "^block lengths|^the spacing|^threads must be at least 1$")))
  ),
  local({
    # y NULL: Gaussian draws; a y of one value per observation: permutations
    row <- source_row("quorvex_simulate",
      valid = function() list(reliability_source(), c(1L, 2L), TRUE, NULL, NULL, c(1L, 2L), 20L,
                              0L, c(1L, 2L), 0L, 1L, FALSE, TRUE, c(0L, 0L, 0L, 0L, 0L), NULL),
      large = function() list(reliability_source(matrix = TRUE), c(1, 3, 2), FALSE,
                              intercept_model(20, weighted = TRUE), 1:20, 0:19, 30L, 3L,
                              c(5, 6), 2L, 2L, FALSE, TRUE, c(7, 1, 8, 3, 0), NULL),
      result = function(value, args) {
        is.list(value) && identical(names(value), c("hits", "maxima", "dropped", "reads")) &&
          length(value$hits) == length(args[[6]])
      },
      caps = list(`7` = 200L, `11` = 4L))
    row$errors <- c(row$errors,
                    list(invalid_argument("^(key|nsim|first|side|plan|crit|y|model|traits) ")))
    row
  }),
  list(
    name = "quorvex_sim_draws",
    valid = function() list(c(1L, 2L), 0L, 0L, 3L, 4L),
    large = function() list(c(1L, 2L), 1L, 5L, 2L, 20L),
    writes = integer(),
    result = function(value, args) {
      as_count <- function(a) {
        suppressWarnings(as.integer(if (is.raw(a)) as.integer(a) else Re(a[[1]])))
      }
      is.list(value) && identical(names(value), "draws") &&
        length(value$draws) == as_count(args[[4]]) * as_count(args[[5]])
    },
    caps = list(`4` = 50L, `5` = 50L),
    errors = list(invalid_argument("^(key|first|count) "))
  ),
  list(
    name = "quorvex_philox",
    valid = function() list(c(1L, 2L), c(0L, 1L, 2L, 3L), FALSE),
    large = function() list(c(1L, 2L), c(0L, 1L, 2L, 3L), 1L),
    writes = integer(),
    result = function(value, args) is.list(value) && length(value$words) == 16L,
    caps = list(),
    errors = list(invalid_argument("^(key|ctr) "))
  ),
  list(
    name = "quorvex_fma_peak",
    valid = function() list(1L),
    large = function() list(TRUE),
    writes = integer(),
    result = function(value, args) {
      is.list(value) && identical(names(value), c("seconds", "fma", "sink"))
    },
    stable = function(value) value$fma,
    caps = list(`1` = 2L),
    errors = list(invalid_argument("^n must be"))
  ),
  list(
    name = "quorvex_kernel_has_avx2",
    valid = function() list(),
    large = function() list(),
    writes = integer(),
    result = function(value, args) is.logical(value) && length(value) == 1L,
    caps = list(),
    errors = list()
  )
)

# The length of a result recycled over its arguments: the longest, or none
# when one is empty.
recycled <- function(args) {
  n <- lengths(args)
  if (any(n == 0)) 0L else max(n)
}

entry_arity <- function(entry) length(entry$valid())

entry_named <- function(name) {
  Filter(function(entry) identical(entry$name, name), reliability_entries)[[1]]
}

# Arguments that make position pos fail once the ones before it are held.
failing_at <- function(args, pos, bad) {
  args[[pos]] <- bad
  args
}

call_entry <- function(entry, args) {
  # quote: a symbol or a call is passed as the object, not evaluated
  do.call(.Call, c(list(entry$name), args, list(PACKAGE = "quorvex")), quote = TRUE)
}

# The failures of the frame: each class with the messages it may carry.
frame_failure_messages <- list(
  "Rcpp::not_compatible" = c("not a matrix", "not compatible with REALSXP",
                             "not compatible with INTSXP", "expecting a single value"),
  "Rcpp::not_a_matrix" = "not a matrix",
  "Rcpp::index_out_of_bounds" = "index out of bounds"
)

# R's own errors from inside an R API call: an allocation it refuses, and a
# coercion warning turned into an error by options(warn = 2).
r_api_errors <- c("R: negative length" = "^negative length vectors are not allowed",
                  "R: allocation refused" = "^cannot allocate vector",
                  "R: allocation refused" = "^vector memory exhausted",
                  "R: warning made an error" = "^\\(converted from warning\\) ")

# Names an error by its kind ("Rcpp::not_compatible", "R: negative length")
# or returns NA when it is not one the entry documents.
error_kind <- function(err, entry) {
  cls <- class(err)[1]
  msg <- conditionMessage(err)
  if (cls %in% names(frame_failure_messages)) {
    ok <- msg %in% frame_failure_messages[[cls]] &&
      identical(class(err), c(cls, "C++Error", "error", "condition"))
    return(if (ok) cls else NA_character_)
  }
  if (identical(class(err), c("simpleError", "error", "condition"))) {
    hit <- which(vapply(r_api_errors, grepl, logical(1), x = msg))
    if (length(hit)) return(names(r_api_errors)[hit[1]])
  }
  for (documented in entry$errors) {
    if (identical(class(err), c(documented[[1]], "C++Error", "error", "condition")) &&
        grepl(documented[[2]], msg)) {
      return(documented[[1]])
    }
  }
  NA_character_
}

# A pool of R objects of every kind, each small: big enough (more than 16
# doubles) in places that a read past the end leaves R's small-vector pages
# and meets the address sanitizer's guard zones.
hostile_pool <- function() {
  specials <- c(NA, NaN, Inf, -Inf, -0, 0, 1, -1.5, 1e308, 5e-324)
  with_na <- function(v) { v[c(2, length(v))] <- NA; v }
  set.seed(20261222)
  list(
    null = NULL,
    symbol = as.name("x"),
    call = quote(f(x, 1)),
    env = new.env(),
    closure = function(x) x,
    builtin = sum,
    pairlist = pairlist(1, 2),
    expression = expression(1 + 2),
    list0 = list(),
    list = list(1, "a", NULL),
    list_dim = structure(list(1, 2, 3, 4), dim = c(2L, 2L)),
    list_num1 = list(1L),
    data_frame = data.frame(a = 1:3, b = c(0.5, NA, 2)),
    data_frame0 = data.frame(),
    factor = factor(c("a", "b", "a")),
    chr = "a",
    chr_num = c("1", "2"),
    chr_na = NA_character_,
    chr0 = character(0),
    chr_matrix = matrix(c("a", "b"), 1),
    cplx = 1 + 0i,
    cplx_im = c(1 + 2i, NA, -0 - 1i),
    cplx_matrix = matrix(complex(real = 1:6, imaginary = c(0, 1)), 2),
    raw = as.raw(3),
    raw2 = as.raw(c(0, 255)),
    raw_matrix = matrix(as.raw(1:6), 3),
    raw0 = raw(0),
    true = TRUE,
    lgl_na = NA,
    lgl0 = logical(0),
    lgl_matrix = matrix(c(TRUE, NA, FALSE, TRUE), 2),
    int0 = 0L,
    int1 = 1L,
    int2 = 2L,
    int3 = 3L,
    int_neg = -1L,
    int_neg_big = -.Machine$integer.max,
    int_na = NA_integer_,
    int_max = .Machine$integer.max,
    int_empty = integer(0),
    int_pair = c(1L, 2L),
    int_seq = 1:20,
    int_matrix = with_na(matrix(1:12, 3)),
    int_matrix_big = matrix(-20:379, 20),
    int_matrix0n = matrix(integer(0), 0, 3),
    dbl0 = 0,
    dbl_neg0 = -0,
    dbl1 = 1,
    dbl_frac = 2.7,
    dbl_neg = -3,
    dbl_nan = NaN,
    dbl_na = NA_real_,
    dbl_inf = Inf,
    dbl_ninf = -Inf,
    dbl_huge = 3e9,
    dbl_nhuge = -3e9,
    dbl_max = 1e308,
    dbl0len = numeric(0),
    dbl_specials = specials,
    dbl_long = c(rnorm(37), specials),
    dbl_matrix = matrix(rnorm(12), 3),
    dbl_matrix11 = matrix(2.5),
    dbl_matrix_special = matrix(c(specials, rnorm(25)), 5),
    dbl_matrix_tall = matrix(rnorm(40), 40),
    dbl_matrix_wide = matrix(rnorm(40), 1),
    dbl_matrix_big = matrix(rnorm(24 * 30), 24),
    dbl_matrix_zero = matrix(0, 4, 6),
    dbl_matrix0n = matrix(numeric(0), 0, 5),
    dbl_matrixn0 = matrix(numeric(0), 5, 0),
    dbl_matrix00 = matrix(numeric(0), 0, 0),
    dbl_array3 = array(rnorm(8), c(2, 2, 2)),
    dbl_named_matrix = matrix(1:4 + 0.5, 2, dimnames = list(c("a", "b"), NULL)),
    dbl_ts = ts(rnorm(5))
  )
}

# A deep copy, so that the entry never sees (and can never change) the pool
# itself; environments and functions are passed as they are.
fresh_copy <- function(obj) {
  if (is.environment(obj) || is.function(obj) || is.name(obj)) obj
  else unserialize(serialize(obj, NULL))
}

# Whether an integer-like argument stays within a cap once the frame has
# turned it into an int (anything it would refuse is fine).
within_cap <- function(obj, cap) {
  if (length(obj) != 1 || !is.atomic(obj) || is.character(obj)) return(TRUE)
  value <- suppressWarnings(as.integer(if (is.raw(obj)) as.integer(obj) else Re(obj)))
  is.na(value) || value <= cap
}

# Calls every entry `calls` times with arguments drawn from the pool (each
# argument comes from the pool with probability `hostile`, otherwise it is the
# entry's valid argument, so that calls get past their first conversion);
# one call in `warn2_every` runs under options(warn = 2). Returns the counts
# of outcomes and a description of every call that broke a rule.
hostile_run <- function(calls, hostile = 0.5, warn2_every = 5L, seed = 1L) {
  pool <- hostile_pool()
  set.seed(seed)
  counts <- list()
  problems <- character()
  count <- function(entry, kind) {
    key <- paste(entry, kind, sep = " | ")
    counts[[key]] <<- (if (is.null(counts[[key]])) 0L else counts[[key]]) + 1L
  }
  for (entry in reliability_entries) {
    arity <- entry_arity(entry)
    eligible <- lapply(seq_len(arity), function(pos) {
      cap <- entry$caps[[as.character(pos)]]
      if (is.null(cap)) seq_along(pool)
      else which(vapply(pool, within_cap, logical(1), cap = cap))
    })
    for (i in seq_len(calls)) {
      valid <- entry$valid()
      drawn <- vapply(seq_len(arity), function(pos) {
        if (runif(1) < hostile) sample(eligible[[pos]], 1L) else NA_integer_
      }, integer(1))
      originals <- lapply(seq_len(arity), function(pos) {
        if (is.na(drawn[pos])) valid[[pos]] else pool[[drawn[pos]]]
      })
      args <- lapply(originals, fresh_copy)
      warn2 <- i %% warn2_every == 0L
      old <- options(warn = if (warn2) 2 else 0)
      # a calling handler would catch the warning before warn = 2 turns it
      # into an error, so warnings are muffled only in the other calls
      run <- function() list(value = call_entry(entry, args))
      outcome <- tryCatch(if (warn2) run() else suppressWarnings(run()),
                          error = function(e) list(error = e))
      options(old)
      what <- paste0(entry$name, "(",
                     paste(ifelse(is.na(drawn), "valid", names(pool)[drawn]),
                           collapse = ", "), ")", if (warn2) " under warn = 2")
      if (!is.null(outcome$error)) {
        kind <- error_kind(outcome$error, entry)
        if (is.na(kind)) {
          problems <- c(problems, paste0(what, ": undocumented error ",
                                         paste(class(outcome$error), collapse = "/"),
                                         " \"", conditionMessage(outcome$error), "\""))
          kind <- "undocumented error"
        }
        count(entry$name, kind)
      } else if (entry$result(outcome$value, args)) {
        count(entry$name, "value")
      } else {
        problems <- c(problems, paste0(what, ": a value of the wrong kind"))
        count(entry$name, "wrong value")
      }
      for (pos in seq_len(arity)) {
        if (pos %in% entry$writes && is.double(originals[[pos]])) next
        if (!identical(args[[pos]], originals[[pos]], num.eq = FALSE)) {
          problems <- c(problems, paste0(what, ": argument ", pos, " was changed"))
        }
      }
    }
  }
  list(calls = calls * length(reliability_entries), counts = unlist(counts),
       problems = problems)
}

# The outcome of one call, in a form two runs can be compared by: the stable
# part of a value (compared to the bit), or an error's class and message. With torture, R collects garbage
# at every allocation from just before the call until the entry is done: at
# its return, or when the error it signals meets the innermost handler
# (later handlers, such as a test framework's, would take minutes under
# torture).
outcome_of <- function(entry, args, torture, warn = 0) {
  old <- options(warn = warn)
  # the byte-code compiler would compile the handler below under torture,
  # a collection for each of its many allocations
  old_jit <- compiler::enableJIT(0)
  on.exit({
    options(old)
    compiler::enableJIT(old_jit)
  })
  run <- function() {
    on.exit(gctorture(FALSE))
    withCallingHandlers({
      gctorture(torture)
      value <- call_entry(entry, args)
      gctorture(FALSE)
      value
    }, error = function(e) gctorture(FALSE))
  }
  # a calling handler would catch a warning before warn = 2 makes it an error
  tryCatch({
    value <- if (warn >= 2) run() else suppressWarnings(run())
    list(value = if (is.null(entry$stable)) value else entry$stable(value))
  }, error = function(e) list(class = class(e), message = conditionMessage(e)))
}

# Runs every entry under torture on its valid and its larger arguments, on
# the arguments on which R refuses an allocation, and with each argument in
# turn made to fail once the ones before it are held: by a type the frame
# refuses, and by a coercion warning that options(warn = 2) makes an R
# error. Returns the number of cases and a description of each whose
# outcome differs from that of a quiet run.
torture_run <- function() {
  cases <- 0L
  mismatches <- character()
  compare <- function(entry, args, what, warn = 0, succeeds = NA) {
    quiet <- outcome_of(entry, args(), torture = FALSE, warn = warn)
    tortured <- outcome_of(entry, args(), torture = TRUE, warn = warn)
    cases <<- cases + 1L
    if (!is.na(succeeds) && succeeds != is.null(quiet$message)) {
      mismatches <<- c(mismatches, paste0(entry$name, ", ", what, ": quiet run ",
                                          if (succeeds) "failed" else "succeeded"))
    }
    if (!identical(tortured, quiet, num.eq = FALSE)) {
      show <- function(o) paste(format(unlist(o)), collapse = " ")
      mismatches <<- c(mismatches, paste0(entry$name, ", ", what, ": ", show(tortured),
                                          " instead of ", show(quiet)))
    }
  }
  bad_values <- list(list("a", 0, "a refused type"),
                     list(1 + 2i, 2, "a complex warning under warn = 2"),
                     list(3e9, 2, "a range warning under warn = 2"))
  for (entry in reliability_entries) {
    compare(entry, entry$valid, "valid arguments", succeeds = TRUE)
    compare(entry, entry$large, "larger arguments", succeeds = TRUE)
    if (!is.null(entry$refused)) {
      compare(entry, entry$refused, "refused allocation", succeeds = FALSE)
    }
    for (pos in seq_len(entry_arity(entry))) {
      for (bad in bad_values) {
        # fresh copies: an entry may scale a double argument where it lies
        args <- function() failing_at(entry$large(), pos, fresh_copy(bad[[1]]))
        compare(entry, args, sprintf("argument %d %s", pos, bad[[3]]), warn = bad[[2]])
      }
    }
  }
  list(cases = cases, mismatches = mismatches)
}

# Runs expr in a child R process (run_in_child), expects it to end well, and
# gives the value it left (NULL when it left none, which has already failed
# the test).
child_result <- function(expr) {
  child <- run_in_child(expr)
  expect_identical(child$status, 0L, info = paste(tail(child$log, 30), collapse = "\n"))
  expect_false(is.null(child$value), info = "the child R process left no results")
  child$value
}

# Runs `expr` (text) in a child R process that has loaded the very build
# under test and these helpers, so that a crash ends the child, not the test
# run. Returns the exit status, the child's output and the value of expr.
run_in_child <- function(expr) {
  out <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  script <- tempfile(fileext = ".R")
  code <- function(x) paste(deparse(x), collapse = "")
  writeLines(c(
    sprintf(".libPaths(%s)", code(.libPaths())),
    sprintf("suppressPackageStartupMessages(library(quorvex, lib.loc = %s))",
            code(dirname(find.package("quorvex")))),
    sprintf("source(%s)", code(normalizePath(test_path("helper-entries.R")))),
    sprintf("source(%s)", code(normalizePath(test_path("helper-reliability.R")))),
    # a hostile string handed to an entry that writes is a relative path:
    # it lands in the child's own temporary folder, removed when it exits
    "setwd(tempdir())",
    sprintf("saveRDS(%s, %s)", expr, code(out))
  ), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    stdout = log, stderr = log)
  list(status = status, log = readLines(log),
       value = if (file.exists(out)) readRDS(out))
}

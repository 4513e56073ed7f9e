#' Options and conditions of quorvex
#'
#' The options that change what quorvex does, and the conditions its
#' functions signal, so that code can catch each by its class.
#'
#' @section Options:
#' \describe{
#'   \item{`quorvex.threads`}{The default of the `threads` argument of
#'   [chain_links()], [chain_bound()], [fwer_bound()], [critical_value()],
#'   [fwer_mc()], [fwer_perm()], [perm_threshold()] and the `plot` method:
#'   the number of threads of the native computations
#'   (default 1). A native loop runs no more threads than it has pieces of
#'   work to share, and never more than four per core the machine reports
#'   (`4 * parallel::detectCores()`); a larger value is capped to that
#'   without a message. The results are the same bits for every number of
#'   threads.}
#'   \item{`quorvex.segment`}{`NULL` (the default), or a whole number of
#'   rows: every chromosome of the tree path is cut into segments of that
#'   many rows, each an independent task that reads the `window` rows before
#'   it as context, so that one long chromosome can be spread over the
#'   workers of a [future::plan()]. The statistics are then taken in row
#'   order (a valid bound, the same for every segment length); see the
#'   section "Segments of long chromosomes" of [fwer_bound()]. Segments need
#'   a window: `window = NULL` with a segment is refused.}
#' }
#'
#' @section Conditions:
#' \describe{
#'   \item{`quorvex_argument_error`}{An argument of a user-level function is
#'   wrong; the message is a full sentence naming it (and, for `x`, the row
#'   or element) and saying what it was. It is signalled before any native
#'   computation starts.}
#'   \item{`quorvex_file_error`}{[read_variables_csv()] cannot read the file
#'   as a rectangle of numbers; the message names the line (and the column)
#'   of the first problem.}
#'   \item{`quorvex::file_error`, `quorvex::bed_error`}{A genotype file
#'   (BGEN, VCF/BCF, the file of raw rows of a PLINK 2 fileset; a `.bed`)
#'   turns out damaged or changed while it is being read, after its
#'   constructor accepted it; the message names the file and the row. What a
#'   constructor finds wrong is a `quorvex_argument_error`.}
#'   \item{`Rcpp::not_compatible`}{From the `.Call` entries
#'   `file640c223a(x, n, stat)` and `file5d5320db(x, n, k, crit)`, for code
#'   that calls them directly: an argument of the wrong type or length. The
#'   messages are `"not compatible with REALSXP"`,
#'   `"not compatible with INTSXP"`, `"not a matrix"` and
#'   `"expecting a single value"`.}
#'   \item{`Rcpp::not_a_matrix`}{From the same entries: `x` lost its matrix
#'   form while being converted. Message `"not a matrix"`.}
#'   \item{`Rcpp::index_out_of_bounds`}{From the same entries: a count `k`
#'   that does not fit the matrix, or a `stat` or `crit` shorter than what
#'   the computation reads. Message `"index out of bounds"`.}
#'   \item{`interrupt`}{Ctrl-C during a native computation. The computation
#'   stops at its next check (about every 0.1 s), frees what it holds, and
#'   then hands the interrupt back to R as R's own condition:
#'   `tryCatch(interrupt = )` sees it and `tryCatch(error = )` does not.}
#' }
#' The classes from native code are followed by `"C++Error"`, `"error"` and
#' `"condition"`. A native computation that cannot get its memory fails with
#' class `std::bad_alloc`, or `std::runtime_error` with a message saying how
#' many GB it asked for.
#'
#' @examples
#' getOption("quorvex.threads", 1L)
#' x <- matrix(sin(1:60), 6)
#' old <- options(quorvex.threads = 2)
#' chain_links(x)
#' options(old)
#' tryCatch(chain_bound(x, -1), quorvex_argument_error = conditionMessage)
#' tryCatch(.Call("file5d5320db", x, 10L, 9L, 2, PACKAGE = "quorvex"),
#'          "Rcpp::index_out_of_bounds" = function(e) class(e))
#' @name quorvex-options
#' @aliases quorvex.threads quorvex.segment quorvex-conditions quorvex_argument_error
NULL

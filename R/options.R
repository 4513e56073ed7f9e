#' Options and conditions of quorvex
#'
#' The option that changes what quorvex does, and the conditions its
#' functions signal, so that code can catch each by its class.
#'
#' @section Options:
#' \describe{
#'   \item{`quorvex.threads`}{The default of the `threads` argument of
#'   [chain_links()], [chain_bound()], [fwer_bound()], [critical_value()] and
#'   the `plot` method: the number of threads of the native computations
#'   (default 1). A native loop runs no more threads than it has pieces of
#'   work to share, and never more than four per core the machine reports
#'   (`4 * parallel::detectCores()`); a larger value is capped to that
#'   without a message. The results are the same bits for every number of
#'   threads.}
#' }
#'
#' @section Conditions:
#' \describe{
#'   \item{`quorvex_argument_error`}{An argument of a user-level function is
#'   wrong; the message names it and says what it was.}
#'   \item{`quorvex_file_error`}{[read_variables_csv()] cannot read the file
#'   as a rectangle of numbers; the message names the line (and the column)
#'   of the first problem.}
#'   \item{`Rcpp::not_compatible`, `Rcpp::not_a_matrix`,
#'   `Rcpp::index_out_of_bounds`}{Failures of the `.Call` entries, each also
#'   of class `C++Error`, for code that calls them directly.}
#'   \item{`interrupt`}{Ctrl-C during a native computation. The computation
#'   stops at its next check (about every 0.1 s), frees what it holds, and
#'   then hands the interrupt back to R as R's own condition:
#'   `tryCatch(interrupt = )` sees it and `tryCatch(error = )` does not.}
#' }
#'
#' @examples
#' getOption("quorvex.threads", 1L)
#' x <- matrix(sin(1:60), 6)
#' old <- options(quorvex.threads = 2)
#' chain_links(x)
#' options(old)
#' tryCatch(chain_bound(x, -1), quorvex_argument_error = conditionMessage)
#' @name quorvex-options
#' @aliases quorvex.threads
NULL

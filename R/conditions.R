# The option and the conditions a user of quorvex can meet, on one help page,
# so that code handling them by class has a place that names every class.

#' Options and conditions of quorvex
#'
#' @section Option:
#' \describe{
#'   \item{`quorvex.threads`}{The number of threads the native computations
#'     (the correlations, the chain and the bound) use when a call does not
#'     give `threads`: a positive whole number, 1 when the option is unset.
#'     Results are the same bits for every number of threads. Set it once,
#'     for example `options(quorvex.threads = 4)`.}
#' }
#'
#' @section Conditions:
#' Every error quorvex signals has a class beyond `"error"`, so that code can
#' handle it with [tryCatch()] or [withCallingHandlers()] by that class:
#' \describe{
#'   \item{`quorvex_argument_error`}{An argument of a user-level function
#'     ([critical_value()], [fwer_bound()], [chain_links()], [fwer_mc()], ...)
#'     cannot be used. The message is a full sentence naming the argument
#'     (and, for `x`, the row or element) and what was seen. It is signalled
#'     before any native computation starts.}
#'   \item{`Rcpp::not_compatible`}{From the native entries
#'     `file640c223a(x, n, stat)` and `file5d5320db(x, n, k, crit)` when
#'     called with [.Call()] directly: an argument of the wrong type or
#'     length. The messages are `"not compatible with REALSXP"`,
#'     `"not compatible with INTSXP"`, `"not a matrix"` and
#'     `"expecting a single value"`.}
#'   \item{`Rcpp::not_a_matrix`}{From the same entries: `x` lost its matrix
#'     form while being converted. Message `"not a matrix"`.}
#'   \item{`Rcpp::index_out_of_bounds`}{From the same entries: a count `k`
#'     that does not fit the matrix, or a `stat` or `crit` shorter than what
#'     the computation reads. Message `"index out of bounds"`.}
#'   \item{`quorvex::interrupted`}{The user interrupted (Ctrl-C or Esc) a
#'     long native computation. It stops within about 0.1 s, every thread
#'     joined and all memory freed, and R goes on. Message `"interrupted"`.}
#' }
#' The classes from native code are followed by `"C++Error"`, `"error"` and
#' `"condition"`. A native computation that cannot get its memory fails with
#' class `std::bad_alloc`, or `std::runtime_error` with a message saying how
#' many GB it asked for.
#'
#' @examples
#' res <- tryCatch(critical_value(matrix(1:3, 1)),
#'                 quorvex_argument_error = function(e) conditionMessage(e))
#' res
#' x <- matrix(rnorm(20), 4)
#' tryCatch(.Call("file5d5320db", x, 5L, 9L, 2, PACKAGE = "quorvex"),
#'          "Rcpp::index_out_of_bounds" = function(e) class(e))
#' old <- options(quorvex.threads = 2)
#' critical_value(x)$crit
#' options(old)
#' @name quorvex-options
#' @aliases quorvex.threads quorvex-conditions quorvex_argument_error
NULL

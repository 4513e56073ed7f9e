#' quorvex: family-wise thresholds for correlated test statistics
#'
#' quorvex bounds the probability that any of many correlated Gaussian
#' statistics crosses a threshold by summing bivariate normal band-exit
#' probabilities along a greedy chain of the strongest correlations between
#' the variables, and solves that bound for the threshold.
#'
#' @useDynLib quorvex
#' @keywords internal
"_PACKAGE"

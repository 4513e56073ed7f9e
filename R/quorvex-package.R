#' quorvex: family-wise thresholds for correlated test statistics
#'
#' quorvex gives the threshold that keeps the family-wise error of many
#' correlated Gaussian test statistics (markers along a genome, voxels, time
#' points) at a chosen `alpha`, without permutations. It bounds the chance
#' that any statistic crosses a threshold by the chance that the first one
#' does plus bivariate normal band-exit probabilities along a spanning tree
#' (or a chain) of the strongest correlations between the variables, and
#' solves that bound for the threshold.
#'
#' @section Where to start:
#' - [critical_value()]: the threshold for a matrix, a data frame or a PLINK
#'   fileset ([plink_fileset()]), with the Bonferroni and Sidak thresholds
#'   for comparison; `as.data.frame()`, `format()` and `summary()` of it.
#' - [fwer_bound()] and [chain_bound()]: the bound at given thresholds;
#'   [tree_links()] and [chain_links()]: the tree or chain itself;
#'   [adjusted_p()]: family-wise adjusted
#'   p-values of observed statistics from the same bound.
#' - [fwer_mc()]: a Monte Carlo estimate of the family-wise error, to see how
#'   close the bound is; [fwer_perm()] and [perm_threshold()]: the same check
#'   and the threshold by permutations of an outcome.
#' - `covariates =`, `weights =` and `na =` on every function that takes
#'   `x`: the threshold of covariate-adjusted score statistics, and with
#'   [null_weights()] of case-control traits by logistic regression (see the
#'   section Covariates and weights of [fwer_bound()]).
#' - [pnorm5()], [bvnd()], [band_exit()]: the library's fixed normal
#'   routines, which [chain_bound()] sums bit for bit; [fwer_bound()],
#'   [critical_value()] and [adjusted_p()] use tails accurate to a relative
#'   1e-12 however far out, for any `alpha` down to 1e-300.
#' - `vignette("quorvex")` walks from genotypes to a threshold.
#'
#' @section What the numbers mean:
#' The variables are the rows of `x` and the observations its columns, unless
#' `variables = "columns"` says otherwise (the default for a data frame; a
#' genotype fileset's markers are always the variables). A matrix's shape
#' cannot tell which way round it is, so printed results show the numbers of
#' variables and observations. The statistics are taken to be standard
#' Gaussian with the uncentred correlations of the variables (the ordinary
#' ones with `center = TRUE`, and always for genotypes). Tests are two-sided by default: a statistic is
#' significant when \eqn{|Z_i| \ge c}{|Z_i| >= c}; `alternative = "greater"`
#' or `"less"` gives one-sided thresholds and bounds.
#'
#' The bound holds for every correlation structure. It is tight when the
#' correlation is strong between neighbours (linkage disequilibrium along a
#' chromosome, smooth images, time series), and close to Bonferroni when
#' every variable is about equally correlated with every other (one common
#' factor), since a tree then sees little of the dependence.
#'
#' `m_eff` is `alpha / p_threshold`, the number of tests whose Bonferroni
#' threshold equals the threshold, never more than the number of tests. It
#' is the effective number of tests implied by the bound, an upper bound on
#' the effective number: it is not an estimate to compare with those from
#' eigenvalues of the correlation matrix.
#'
#' Options and the conditions the package signals are listed in
#' [quorvex-options].
#'
#' @useDynLib quorvex
"_PACKAGE"

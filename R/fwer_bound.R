# The bound at given thresholds: the method's table (tree or chain, see
# methods.R) built once and its exit terms summed; with a single task the
# native call that builds the tree sums it too.

#' Upper bound on the family-wise error at a threshold
#'
#' An upper bound on \eqn{P(\max_i |Z_i| \ge c)}{P(max_i |Z_i| >= c)} for
#' standard Gaussian statistics \eqn{Z_i}{Z_i} whose correlations are the
#' ordinary correlations of the rows of `x` (the default `center = TRUE`;
#' with `center = FALSE`, their uncentred correlations): the probability
#' that the first statistic crosses c, plus the band-exit probabilities of
#' the links of a spanning tree.
#'
#' Number the statistics in the order the tree adds them. Some
#' \eqn{|Z_i|}{|Z_i|} reaches c either at the first statistic or at the
#' first statistic that leaves the band (-c, c) while its tree parent is
#' still inside it, so the probability of that is at most the first tail plus
#' the band-exit probabilities of the links. This holds for any spanning tree
#' and any correlations (Hunter's bound); the strongest links make each
#' band-exit probability small and the bound tight. Two-sided tests are the
#' default. One-sided (`alternative = "greater"`), the same argument bounds
#' \eqn{P(\max_i Z_i \ge c)}{P(max_i Z_i >= c)} by
#' \eqn{P(Z_{root} \ge c)}{P(Z_root >= c)} plus the sum of
#' \eqn{P(Z_s < c, Z_j \ge c)}{P(Z_s < c, Z_j >= c)} with each link's signed
#' correlation, and the tree is the maximum spanning tree of the signed
#' correlations; "less" is "greater" for the negated statistics, whose
#' correlations are the same, so it gives the same bound. The chain is
#' chosen on absolute correlations, so for one-sided tests a strongly
#' negative link of the chain adds nearly a full tail: the bound stays
#' valid, only less tight.
#'
#' Every probability is computed with a relative error below 1e-12 at any
#' threshold: the terms are summed scaled by \eqn{e^{c^2/2}}{exp(c^2/2)}, so
#' the sum keeps that accuracy however small the bound is, and only the
#' final value can leave the normal doubles (below about 2e-308, from a
#' threshold near 37.5, it has a subnormal's absolute accuracy, and a
#' threshold so large that the bound is below the smallest double gives 0;
#' [critical_value()] solves the logarithm of the sum, which stays
#' accurate). [chain_bound()] keeps the library's fixed routines instead.
#'
#' `method = "tree"` (the default) takes the maximum spanning tree of the
#' absolute correlations between rows at most `window` rows apart (see
#' [tree_links()]); `method = "chain"` the greedy chain of [chain_links()],
#' over all pairs, the chain that [chain_bound()] sums over. The tree is at
#' least as tight as the chain whenever the window holds the chain's links,
#' and needs memory and time in proportion to `window` times the number of
#' rows, not to its square. Its correlations are dot products accumulated
#' with fused multiply-adds in a fixed order and one division per pair (see
#' [tree_links()]), so the bound is the same bits for every thread count,
#' block of rows and execution plan on one machine. Hard calls of at least
#' 1,000 individuals from a genotype file are counted exactly from bit planes
#' instead (see [tree_links()]): the same bits from every reader of the
#' calls, within about 1e-15 of the correlations of a matrix of them.
#'
#' With `chromosome`, links never join rows of two chromosomes: each
#' chromosome has its own tree, and the bound is the sum of their bounds.
#' The chromosomes are independent tasks, run through [future.apply::future_lapply()]
#' under the current [future::plan()]: sequential by default, where one
#' process builds several chromosomes at once, one per two of the `threads`
#' (fewer when their row buffers and correlations would hold more than 768
#' MB), so that one chromosome's serial steps overlap the others' work;
#' `future::plan(future::multisession)` spreads them over local processes.
#' The result is the same bits under every plan, thread count and grouping.
#'
#' On the tree path, missing values (NA) are replaced by the row's mean of
#' its observed values, and rows with no variation (all zero; with `center =
#' TRUE`, all equal) are left out, with a message saying how many.
#'
#' @section Covariates and weights:
#' With `covariates` (and, for a generalized linear model, `weights`) the
#' statistics are the score statistics of `y ~ covariates + x_i` for each
#' variable, whose correlations are
#' \deqn{r_{ij} = \frac{x_i' P x_j}{\sqrt{x_i' P x_i\; x_j' P x_j}},\quad P = W - WC(C'WC)^{-1}C'W,}{r_ij = x_i'Px_j / sqrt(x_i'Px_i x_j'Px_j), P = W - WC(C'WC)^-1 C'W,}
#' with C the covariates and an intercept, and W the weights (the identity
#' without them; \eqn{\mu(1 - \mu)}{mu (1 - mu)} of the null fit for a
#' logistic regression, see [null_weights()]). Centring is the case C = 1,
#' W = I. Each variable is read as the row
#' \eqn{(I - QQ') W^{1/2} x_i}{(I - QQ') W^(1/2) x_i}, Q an orthonormal
#' basis of the columns of \eqn{W^{1/2} C}{W^(1/2) C} computed once, so the
#' correlations are those of the explicitly adjusted matrix and a genotype
#' file is still streamed: the model costs N k doubles of memory and
#' 2 N k multiply-adds per variable. A missing value of `x` takes the mean of
#' its variable's observed values among the observations kept; a variable
#' the covariates explain (a residual below 1e-9 of its norm) is left out as
#' one without variation. With covariates or weights the model always has
#' its intercept, and `center` is not consulted.
#'
#' @section Choosing the window:
#' The default, 100 rows, was chosen by comparing the threshold at several
#' windows with the threshold over every pair (`window = NULL`) on simulated
#' genotypes (blocks of linkage along a chromosome, with recombination hot
#' spots, also with the markers shuffled within groups of 80 neighbours, as
#' real maps put linked markers apart) and on autoregressive rows; see
#' `bench/window.R`. From 100 rows on,
#' the thresholds agreed within 0.001 in every case measured. `window = NULL`
#' keeps the correlations of every pair, 8 p^2 bytes for p rows of one
#' chromosome: use it only for a few thousand rows.
#'
#' @section Links beyond the window:
#' A chromosome of more than 4,000 rows whose rows are not in the order of
#' their correlations (a map out of order, markers shuffled) has its strong
#' links far apart, where a window misses them. With `window = "auto"`,
#' each such chromosome is tested first: its rows count as out of order when
#' the mean squared correlation of rows 1 to 5 apart is less than twice that
#' of rows 96 to 100 apart (in map order correlation falls with distance;
#' out of order it does not; rows without any correlation count as out of
#' order too). Then each row is sketched by the signs of its projections on
#' 256 Gaussian directions (drawn by the package's counter-based generator
#' under a fixed key), the sketches of every pair of rows are compared
#' (their Hamming distance estimates the angle between the rows), and each
#' row's 8 nearest sketches beyond the window, up to an estimated |r| of
#' 0.25, have their exact correlations computed from the rows as the
#' window's are. Those pairs join the window's edges in the graph of the
#' tree and, like rows of the window, may be a row's earlier neighbours.
#' The links, and so the bound, are the same bits for every thread count,
#' block size and execution plan.
#'
#' It is a heuristic: it finds strong links with high probability, not with
#' certainty, and a link it misses is only left out of the graph (the bound
#' stays a bound). On shuffled simulated chromosomes of 6,000 rows
#' (`bench/window.R`) it found the strongest link beyond the window of 98%
#' to 100% of the rows whose strongest has |r| >= 0.5 (one within 0.05 of it
#' for 99% to 100%), and the order-2 threshold came within 0.002 of every
#' pair's, where the window of 100 alone was up to 0.33 above it. Its cost
#' is one more read of the rows, 256 multiply-adds per row and observation,
#' and a comparison of every pair of sketches, which grows with the square
#' of the rows: about 0.1 s for 6,000 rows and 0.8 s for 40,000 (8 threads;
#' the default took 2.9 times the window's time there); memory 1 KB per
#' observation and under 0.6 KB per row. On the maps in order measured (and
#' the p = 10^6 genome of `bench/speed.R`) the test says in order and the
#' search does not run; the test itself reads ten correlations per row
#' (0.06% of the CPU time of the order-2 run at p = 10^6).
#'
#' @section Segments of long chromosomes:
#' With `options(quorvex.segment = k)`, every chromosome is cut into
#' segments of `k` rows, each an independent task that reads the `window`
#' rows before it as context, so that one long chromosome can be spread over
#' workers. The statistics are then taken in row order, each with its most
#' correlated row among the `window` rows before it (still a valid bound,
#' and the same whatever `k`), instead of in the tree's order. Measured in
#' `bench/window.R` at a window of 100: on markers in map order the
#' threshold rose by at most 4e-5; where linked markers sit apart on the map
#' (shuffled within 80 neighbours) by 0.04 to 0.05; on autoregressive rows
#' not at all. The default, `NULL`, builds one tree per chromosome.
#'
#' @inheritParams chain_bound
#' @param x Numeric matrix of variables and observations (rows are variables
#'   unless `variables = "columns"`), or a data frame of numeric columns. For
#'   `method = "chain"`: at least 2 variables and 1 observation, all values
#'   finite, no variable all zero. For `method = "tree"`: NA values are
#'   allowed (see Details), and `x` may also be a PLINK fileset
#'   ([plink_fileset()]) or a `BEDMatrix` object, whose markers are the
#'   variables whatever `variables` says: their genotypes are streamed from
#'   the `.bed` a block at a time, always centred, and the chromosomes come
#'   from the `.bim` unless `chromosome` is given. Or the result of
#'   [critical_value()]: its tree or chain is summed at `crit`, for the
#'   tests it was built for, without being built again; only `crit` and
#'   `threads` are used.
#'
#'   Values need not be whole numbers: imputed genotype dosages (expected
#'   allele counts from 0 to 2) are taken as they are, and a missing dosage
#'   (NA) takes the mean of its marker's observed dosages, like a missing
#'   hard call.
#' @param covariates `NULL` (the default: no covariates), or covariates of
#'   the observations for covariate-adjusted score statistics (see the
#'   section Covariates and weights): a numeric matrix or data frame with
#'   one row per observation, in the order of `x`'s observations, or a
#'   one-sided formula (`~ age + sex + pc1`) evaluated in `data`. Factors
#'   and text columns are expanded by [stats::model.matrix()]; the intercept
#'   is added. A column named `id` or `IID` (any case) instead matches the
#'   rows to the individuals of a fileset (its `.fam` individual ids) or to
#'   the column names of a matrix, in any order; ids that match no
#'   individual are refused, naming a few. Columns that are linear
#'   combinations of others (with the intercept) are dropped with a message
#'   naming them.
#' @param weights `NULL`, or one positive weight per observation: the
#'   weights W of a generalized linear model's score test, such as
#'   [null_weights()] gives for a case-control trait.
#' @param data A data frame in which a `covariates` formula is evaluated
#'   (one row per observation, or with an `id` column).
#' @param na What to do with observations whose covariates (or weights, or
#'   outcome `y`) are missing: `"refuse"` (the default) stops, naming the
#'   row and column; `"drop"` leaves those observations out of the model
#'   and of every variable, says how many in a message and counts them in
#'   the result.
#' @param method `"tree"` (the default) or `"chain"`.
#' @param window For the tree: the largest distance, in rows (counted after
#'   rows without variation are left out), between two rows whose
#'   correlation is considered; `NULL` for every pair; or `"auto"` (the
#'   default): every pair on each chromosome of at most 4,000 rows; on
#'   longer ones a window of 100 and, when the window's correlations say
#'   the rows are out of map order, the strong links beyond the window that
#'   a search by random sketches finds (see the section Links beyond the
#'   window). Every pair costs at most about three times the window at 4,000
#'   rows (bench/window.R) and finds the strong links of a map that is not
#'   in the order of its correlations, where a window misses them; on maps
#'   in order the thresholds agree with the window's to well within 1e-4,
#'   and on long chromosomes in order the search does not run, so the
#'   default gives the window of 100's table to the bit. An explicit window
#'   never searches beyond itself. Segments (`options(quorvex.segment)`) use
#'   the window of 100 and no search. Ignored by the chain, which always
#'   looks at every pair.
#' @param center Whether to subtract each row's mean first (the default),
#'   so that the correlations are the rows' ordinary correlations: the score
#'   statistics of a regression with an intercept. `FALSE` keeps the rows as
#'   given (uncentred correlations), for rows already adjusted. Every
#'   function that takes `x` has this default and reads `x` through the
#'   same layer: missing values take the row's mean of its observed values,
#'   and rows without variation are left out and counted. Genotype filesets
#'   are always centred.
#' @param chromosome `NULL`, or one label per row of `x`: rows with different
#'   labels are never linked. Tree only.
#' @param alternative The tests the threshold is for: `"two.sided"` (the
#'   default, \eqn{|Z_i| \ge c}{|Z_i| >= c}), `"greater"`
#'   (\eqn{Z_i \ge c}{Z_i >= c}) or `"less"` (\eqn{Z_i \le -c}{Z_i <= -c}).
#' @param order For the tree: how many earlier neighbours each statistic
#'   keeps in its term. `2` (the default): the term
#'   P(|Z_j| >= c, |Z_a| < c, |Z_b| < c) with a the earlier statistic most
#'   correlated with it (in absolute value, within the window: its tree
#'   parent) and b chosen to make the term smallest: of the four next most
#'   correlated earlier statistics that lie within the window of a, the one
#'   whose term is smallest at c = 4.5 (the next most correlated is often a
#'   near copy of a and adds little; which one is smallest hardly depends on
#'   the threshold). Any earlier statistics give a valid bound: the first
#'   statistic in the tree's order to reach c has every earlier one, so also
#'   a and b, inside the band. Measured by `bench/neighbours.R`, the choice
#'   closes a further 0.4 to 0.9 percentage points of the gap between
#'   Bonferroni's and the true threshold on simulated genomes and 3 on a
#'   smooth 2-D field, at about 1.3 times the CPU time of order 2 with the
#'   two most correlated (p = 10^6 markers); `1`: its tree parent alone (the
#'   band-exit term); `3`: three neighbours, a and b as at order 2 and the
#'   most correlated of the others (so the order-2 pair is among them and
#'   order 3 is never looser than order 2; with the chosen b it closes a
#'   further 0.2 to 0.5 percentage points of the gap on simulated genomes
#'   than the three most correlated, and about as much on smooth 2-D
#'   fields), a tighter bound at some two
#'   thousand times the cost of order 2 (measured by `bench/terms.R` on a
#'   900-marker chromosome: some 4 ms a term against 2 microseconds on one
#'   core; its term sums use every thread given, also on small tables).
#'   Every order is a valid bound, and a higher order is never
#'   looser. The order-2 and order-3 terms are exact to a relative 1e-9
#'   (order 2 mostly by a fixed quadrature rule with an error estimate,
#'   order 3 and the rest by adaptive nested quadrature of conditional
#'   normal probabilities).
#'   Where the dependence is spread evenly over all statistics (a common
#'   factor) no local order helps much. The chain is of order 1.
#' @param traits For the tree: `NULL` (one trait), or several traits tested
#'   on the same observations: the K x K correlation matrix of the traits'
#'   null statistics, or an N x K matrix of the phenotypes (one row per
#'   observation of `x`), whose correlations are taken. The statistics are
#'   then the p x K statistics of every variable and trait, with
#'   correlations corr(Z_jk, Z_j'k') = r_jj' rho_kk' (score statistics of
#'   several traits on the same individuals). Their bound is built on that
#'   product without forming the pK x pK matrix: the statistics are taken
#'   variable by variable in the tree's order and, within a variable, trait
#'   by trait along the traits' maximum spanning tree, and each keeps as
#'   earlier neighbours the `order` most correlated among its own variable's
#'   earlier traits and every trait of its variable's neighbours in the
#'   tree. The terms cost K times those of one trait; one trait gives the
#'   bound without `traits` to the bit.
#' @param markers `NULL` (every marker of `x`), or the association results
#'   of a study ([read_assoc()]): the family is then the markers it tested.
#'   `x` (a fileset or `BEDMatrix`, the study's own genotypes or a reference
#'   panel; or a matrix whose row names are marker ids) is cut to the tested
#'   markers, found by id, else by chromosome, position and alleles (see
#'   [match_markers()]), and only those are read from the file. A tested
#'   marker that the panel cannot link (absent from it, with alleles that
#'   disagree, or without variation in it) enters the bound as an unlinked
#'   statistic: its own single-test term, as if independent of the rest,
#'   which keeps the bound valid whatever its correlations are. How many
#'   were matched and how many are unlinked is printed with the threshold.
#'   Results without a p-value are no tests and are left out. For one-sided
#'   tests, z is taken in the orientation of the panel's first allele. Tree
#'   only.
#' @return A double vector, one bound per threshold in `crit`.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(5 * 20), 5)
#' fwer_bound(x, c(2, 2.5, 3))
#' fwer_bound(x, c(2, 2.5, 3), method = "chain")
#' fwer_bound(x, c(2, 2.5, 3), alternative = "greater")
#' # the tree built once, for the threshold and then for other thresholds
#' th <- critical_value(x)
#' fwer_bound(th, c(2, 2.5, 3))
#' @export
fwer_bound <- function(x, crit, n = ncol(x), threads = getOption("quorvex.threads", 1L),
                       progress = interactive(), method = c("tree", "chain"),
                       window = "auto", center = TRUE, chromosome = NULL,
                       alternative = c("two.sided", "greater", "less"), order = 2L,
                       variables = c("rows", "columns"), covariates = NULL, weights = NULL,
                       data = NULL, na = c("refuse", "drop"), markers = NULL,
                       traits = NULL) {
  if (inherits(x, "quorvex_threshold")) {
    # the threshold's table, with the terms of the tests asked for: every
    # spanning tree gives a valid bound for either kind of test
    sides <- if (missing(alternative)) x$alternative else check_alternative(alternative)
    return(bound_from_table(x$table, check_crit(crit), sides, check_threads(threads)))
  }
  x <- orient_x(x, variables, !missing(variables))
  method <- as_method(method, window, order, !missing(order))
  alternative <- check_alternative(alternative)
  model <- check_model(x, covariates, data, weights, na)
  crit <- check_crit(crit)
  tables <- method_tables(method, x, n, threads, progress, center, chromosome, alternative,
                          model, markers, traits, crit = crit)
  bound_from_table(tables$table, crit, alternative, check_threads(threads))
}

# The per-chromosome tree tables behind fwer_bound() and adjusted_p(), once
# their own arguments are checked; the markers left out are reported here.
user_tree_tables <- function(x, n, window, center, chromosome, order, alternative, threads,
                             progress, model = NULL, markers = NULL, traits = NULL,
                             crit = NULL) {
  order <- check_order(order)
  if (is.matrix(x)) check_n(n)
  rho <- check_traits(traits, source_observations(x), model)
  if (!is.null(rho) && !is.null(markers)) {
    argument_error("traits and markers cannot be combined yet: give the traits' statistics ",
                   "for the markers of x.")
  }
  # a product over traits is a table of its own: summed apart
  genome <- tested_tables(x, window, center, chromosome, order, alternative, threads, progress,
                          markers, model, crit = if (is.null(rho)) crit)
  genome_traits(genome, rho, alternative != "two.sided")
}

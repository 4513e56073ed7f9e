# Every golden case (helper-golden.R), recorded from the package before the
# pipeline was reshaped, must come back with the same bits. The changes made
# on purpose are listed below with the reason; their new behaviour has its
# own tests.

golden_exceptions <- data.frame(
  pattern = c(
    "^m_eff/",
    "^(critical_value|fwer_bound|adjusted_p)/(tree|holes|simulated)/order=[23]/",
    "^(critical_value|adjusted_p)/bed/order=2/two.sided$",
    "^critical_value/chromosomes/"
  ),
  reason = c(
    "m_eff is the Bonferroni-equivalent count alpha / p_threshold (never above the tests), not the Sidak inverse",
    rep(paste("orders 2 and 3 choose each statistic's second neighbour by its order-2 term,",
              "no longer the next most correlated: the bounds are lower (up to 1.6% here), the",
              "thresholds lower with them; bench/neighbours.R measures the gain, test-tree.R",
              "checks the choice, its validity against exact probabilities and that it",
              "tightens"), 3)
  ),
  stringsAsFactors = FALSE
)

# Values that changed on purpose within a stated accuracy: compared to a
# relative tolerance instead of bit for bit, with the reason.
golden_tolerances <- data.frame(
  pattern = c(
    "^critical_value/",
    "^(fwer_bound|adjusted_p)/(tree|bed)/order=[23]/",
    "^perm_threshold/(two.sided|greater)/center=TRUE$",
    "^(fwer_bound|adjusted_p)/chain/.*/center=TRUE$"
  ),
  tolerance = c(1e-8, 1e-10, 1e-15, 1e-14),
  reason = c(
    paste("the solver stops where the bound is within a relative 1e-9 of alpha (a threshold",
          "within 1e-9 / c of the root, in two evaluations at order 2 after a step on rough terms) instead of settling",
          "the threshold to 1e-12; the bound, p-value and chromosome bounds at it move with it"),
    paste("order-2 terms (also the rows of an order-3 table with two neighbours) come from",
          "the fixed rule, within its estimated relative 1e-11 of the adaptive rule's"),
    paste("the model layer centres a matrix's rows before the simulation scales them (it",
          "used to centre after scaling by the largest value): a permutation maximum moves",
          "in the last bit"),
    paste("the chain reads the model layer's rows: centred by the row mean summed in",
          "doubles in column order, as the tree and the .bed paths do, instead of R's",
          "rowMeans in long double; the bounds move in the last bits")
  ),
  stringsAsFactors = FALSE
)

test_that("the golden cases give the recorded bits, except the changes made on purpose", {
  recorded <- utils::read.csv(test_path("fixtures", "golden.csv"), stringsAsFactors = FALSE,
                              colClasses = c("character", "integer", "character"))
  dir <- plink_dir()
  cases <- golden_cases(dir)
  expect_setequal(names(cases), unique(recorded$case))
  excepted <- function(name) any(vapply(golden_exceptions$pattern, grepl, logical(1), name))
  tolerance <- function(name) {
    hit <- vapply(golden_tolerances$pattern, grepl, logical(1), name)
    if (any(hit)) min(golden_tolerances$tolerance[hit]) else NA
  }
  for (name in names(cases)) {
    if (excepted(name)) next
    want <- recorded$value[recorded$case == name]
    got <- cases[[name]]()
    tol <- tolerance(name)
    if (is.na(tol)) {
      expect_identical(golden_encode(got), want, label = name)
    } else {
      got <- unname(as.double(got))
      want <- as.numeric(ifelse(want == "NA", NA, want))
      expect_identical(is.na(got), is.na(want), label = name)
      ok <- !is.na(want)
      expect_true(all(abs(got[ok] - want[ok]) <= tol * abs(want[ok])), label = name)
    }
  }
  # an exception that matches nothing has gone stale
  for (p in c(golden_exceptions$pattern, golden_tolerances$pattern)) {
    expect_true(any(grepl(p, names(cases))), label = p)
  }
})

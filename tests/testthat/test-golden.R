# Every golden case (helper-golden.R), recorded from the package before the
# pipeline was reshaped, must come back with the same bits. The changes made
# on purpose are listed below with the reason; their new behaviour has its
# own tests.

golden_exceptions <- data.frame(
  pattern = c(
    "^m_eff/"
  ),
  reason = c(
    "m_eff is the Bonferroni-equivalent count alpha / p_threshold (never above the tests), not the Sidak inverse"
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
  for (name in names(cases)) {
    if (excepted(name)) next
    want <- recorded$value[recorded$case == name]
    expect_identical(golden_encode(cases[[name]]()), want, label = name)
  }
  # an exception that matches nothing has gone stale
  for (p in golden_exceptions$pattern) expect_true(any(grepl(p, names(cases))), label = p)
})

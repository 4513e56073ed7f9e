# The covariate model (R/covariates.R, src/layer_covariates.cpp): every
# function that takes x, given covariates and weights, must mean the rows
# (I - H) W^1/2 g, whatever the source; the checks must refuse what no model
# can be made of, in the user's words.

covariate_fixture <- local({
  made <- NULL
  function() {
    if (!is.null(made)) return(made)
    N <- 160
    g <- linked_genotypes(90, N, seed = 3)
    set.seed(4)
    C <- cbind(age = rnorm(N), pc1 = rnorm(N) + g[10, ] %in% 2)
    C[is.na(C)] <- 0
    w <- runif(N, 0.05, 0.25)
    colnames(g) <- paste0("i", seq_len(N))
    rownames(g) <- paste0("m", seq_len(nrow(g)))
    prefix <- tempfile("covariates")
    write_plink(g, prefix, individuals = colnames(g), id = rownames(g))
    made <<- list(g = g, C = C, w = w, N = N, fs = plink_fileset(prefix))
    made
  }
})

test_that("threshold, bound and links equal those of the explicitly adjusted matrix", {
  f <- covariate_fixture()
  dosage <- f$g + matrix(runif(length(f$g), -0.3, 0.3), nrow(f$g)) * (f$g == 1)
  cases <- expand.grid(source = c("matrix", "fileset", "dosages"), weighted = c(FALSE, TRUE),
                       alternative = c("two.sided", "greater"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    w <- if (cs$weighted) f$w else NULL
    x <- switch(cs$source, matrix = f$g, fileset = f$fs, dosages = dosage)
    by_hand <- adjusted_by_hand(if (cs$source == "dosages") dosage else f$g, f$C, w)
    info <- paste(cs, collapse = " ")
    th <- critical_value(x, covariates = f$C, weights = w, alternative = cs$alternative,
                         window = 20)
    ref <- critical_value(by_hand, center = FALSE, alternative = cs$alternative, window = 20)
    expect_equal(th$crit, ref$crit, tolerance = 1e-10, info = info)
    expect_equal(th$observations, f$N, info = info)
    crit <- c(2.5, 3.2)
    expect_equal(fwer_bound(x, crit, covariates = f$C, weights = w, window = 20,
                            alternative = cs$alternative),
                 fwer_bound(by_hand, center = FALSE, crit, window = 20, alternative = cs$alternative),
                 tolerance = 1e-10, info = info)
    links <- tree_links(x, covariates = f$C, weights = w, window = 20,
                        alternative = cs$alternative)
    ref_links <- tree_links(by_hand, center = FALSE, window = 20, alternative = cs$alternative)
    expect_identical(links[c("from", "to")], ref_links[c("from", "to")], info = info)
    expect_equal(links$cor, ref_links$cor, tolerance = 1e-10, info = info)
    z <- seq(-4, 4, length.out = nrow(f$g))
    expect_equal(adjusted_p(x, z, covariates = f$C, weights = w, window = 20,
                            alternative = cs$alternative),
                 unname(adjusted_p(by_hand, center = FALSE, z, window = 20, alternative = cs$alternative)),
                 tolerance = 1e-10, info = info, ignore_attr = TRUE)
  }
  # the chain, which needs the whole matrix, sees the same rows
  expect_equal(critical_value(f$g, covariates = f$C, weights = f$w, method = "chain")$crit,
               critical_value(adjusted_by_hand(f$g, f$C, f$w), method = "chain", center = FALSE)$crit,
               tolerance = 1e-10)
})

test_that("the adjusted rows have the same bits for every thread count, block and build", {
  f <- covariate_fixture()
  model <- quorvex:::check_model(f$g, f$C, NULL, f$w, "refuse")
  tables <- list()
  for (threads in c(1L, 3L)) for (block in c(0L, 7L)) for (portable in c(FALSE, TRUE)) {
    native <- quorvex:::model_native(model, portable = portable)
    tables[[length(tables) + 1]] <- quorvex:::neighbour_table(
      f$g, seq_len(nrow(f$g)), 15L, order = 2L, threads = threads, block = block,
      isa = if (portable) "portable" else "best", model = native)
  }
  for (t in tables[-1]) expect_identical(t, tables[[1]])
})

test_that("covariates in every form give one model", {
  f <- covariate_fixture()
  set.seed(8)
  sex <- sample(c("female", "male"), f$N, TRUE)
  batch <- factor(sample(c("a", "b", "c"), f$N, TRUE))
  frame <- data.frame(age = f$C[, "age"], sex = sex, batch = batch)
  design <- cbind(f$C[, "age"], sex == "male", batch == "b", batch == "c")
  ref <- critical_value(f$g, covariates = design, window = 20)$crit
  shuffled <- sample(f$N)
  forms <- list(
    data_frame = list(covariates = frame),
    formula = list(covariates = ~ age + sex + batch, data = frame),
    ids_in_any_order = list(covariates = cbind(IID = colnames(f$g), frame)[shuffled, ]),
    formula_with_ids = list(covariates = ~ age + sex + batch,
                            data = cbind(id = colnames(f$g), frame)[shuffled, ])
  )
  for (name in names(forms)) {
    args <- c(list(f$g, window = 20), forms[[name]])
    expect_equal(do.call(critical_value, args)$crit, ref, tolerance = 1e-12, info = name)
  }
  # a fileset matches the .fam ids
  expect_equal(critical_value(f$fs, covariates = forms$ids_in_any_order$covariates,
                              window = 20)$crit, ref, tolerance = 1e-10)
})

test_that("a rank-deficient design is reduced, naming the columns it drops", {
  f <- covariate_fixture()
  twice <- cbind(f$C, double_age = 2 * f$C[, "age"], one = 1)
  expect_message(th <- critical_value(f$g, covariates = twice, window = 20),
                 "covariates: columns 'double_age', 'one' are linear combinations of the others (the intercept included) and were dropped.",
                 fixed = TRUE)
  expect_equal(th$crit, critical_value(f$g, covariates = f$C, window = 20)$crit,
               tolerance = 1e-12)
  expect_identical(th$model$removed, c("double_age", "one"))
  expect_identical(th$model$covariates, 2L)
})

test_that("missing covariates are refused where they are, or dropped with na = 'drop'", {
  f <- covariate_fixture()
  C <- f$C
  C[c(7, 30), "pc1"] <- NA
  expect_error(critical_value(f$g, covariates = C),
               "covariates have a missing value for individual 7 ('i7'): row 7, column 'pc1' (1 more observation has one); give na = \"drop\" to leave such observations out.",
               fixed = TRUE, class = "quorvex_argument_error")
  keep <- setdiff(seq_len(f$N), c(7, 30))
  ref <- adjusted_by_hand(f$g, f$C, f$w, keep = keep)
  for (x in list(f$g, f$fs)) {
    expect_message(th <- critical_value(x, covariates = C, weights = f$w, na = "drop",
                                        window = 20),
                   "2 observations have missing covariates or weights and were dropped; 158 remain.",
                   fixed = TRUE)
    expect_equal(th$crit, critical_value(ref, center = FALSE, window = 20)$crit, tolerance = 1e-10)
    expect_identical(th$model$dropped_observations, 2L)
    expect_identical(th$observations, 158L)
    expect_match(format(th)[3], "2 observations with missing values dropped", fixed = TRUE)
  }
  # an individual of the .fam without a row in the table is missing too
  partial <- data.frame(IID = colnames(f$g), f$C)[-5, ]
  expect_error(critical_value(f$fs, covariates = partial),
               "individual 5 ('i5'), which has no row in covariates", fixed = TRUE)
  expect_equal(suppressMessages(critical_value(f$fs, covariates = partial, na = "drop",
                                               window = 20))$crit,
               critical_value(adjusted_by_hand(f$g, f$C, keep = -5), window = 20, center = FALSE)$crit,
               tolerance = 1e-10)
})

test_that("what no model can be made of is refused before any work", {
  f <- covariate_fixture()
  ids <- data.frame(IID = c(paste0("x", 1:5), colnames(f$g)[-(1:5)]), age = f$C[, 1])
  cases <- list(
    list(list(covariates = ids), "covariates: 5 ids match no individual of x: 'x1', 'x2', 'x3' (and 2 more)."),
    list(list(covariates = data.frame(id = rep("i1", f$N), a = 1)),
         "covariates: the id column must name each individual once; 'i1' appears twice."),
    list(list(covariates = f$C[-1, ]),
         "covariates must have one row per observation of x (160), in its order, or an id column; it has 159 rows."),
    list(list(covariates = y ~ age, data = data.frame(age = f$C[, 1], y = 1)),
         "covariates must be a one-sided formula such as ~ age + sex; it has a left-hand side."),
    list(list(covariates = ~ nothing_here, data = data.frame(age = f$C[, 1])),
         "covariates: the formula could not be evaluated in data: object 'nothing_here' not found"),
    list(list(covariates = ~ age, data = list(age = 1)), "data must be a data frame; it is a list."),
    list(list(covariates = f$C, data = data.frame(a = 1)),
         "data is used with a covariates formula only"),
    list(list(covariates = "age"), "covariates must be a numeric matrix, a data frame or a one-sided formula"),
    list(list(covariates = replace(f$C, 3, Inf)), "covariates must be finite or NA; row 3, column 'age' is Inf."),
    list(list(covariates = data.frame(d = as.Date("2020-01-01") + seq_len(f$N))),
         "covariates: column 'd' is an object of class \"Date\"; columns must be numbers, text or factors."),
    list(list(weights = rep(1, 3)), "weights must hold one value per observation of x (160); it has 3."),
    list(list(weights = replace(f$w, 9, 0)), "weights must be positive and finite; element 9 is 0."),
    list(list(weights = replace(f$w, 9, NA)), "weights must not be NA; element 9 is. Give na = \"drop\""),
    list(list(weights = "a"), "weights must be a numeric vector"),
    list(list(covariates = f$C, na = "omit"), "na must be \"refuse\" or \"drop\"; it is the string \"omit\"."),
    list(list(covariates = matrix(rnorm(f$N * 170), f$N)),
         "covariates leave no residual degrees of freedom")
  )
  for (case in cases) {
    expect_error(suppressMessages(do.call(critical_value, c(list(f$g), case[[1]]))), case[[2]],
                 fixed = TRUE,
                 class = "quorvex_argument_error", info = case[[2]])
  }
  # a matrix without column names has no ids to match
  expect_error(critical_value(unname(f$g), covariates = data.frame(id = colnames(f$g), a = 1)),
               "covariates has an id column, but x has no individual ids", fixed = TRUE)
})

test_that("a marker the covariates explain is left out like one without variation", {
  f <- covariate_fixture()
  g <- f$g
  g[5, ] <- round(f$C[, "pc1"] > 0) + 0  # a copy of a covariate
  cov <- cbind(f$C, copy = g[5, ])
  expect_message(th <- critical_value(g, covariates = cov, window = 20),
                 "1 row has no variation and was left out.", fixed = TRUE)
  expect_identical(th$tests, nrow(g) - 1L)
  expect_message(mc <- fwer_mc(g, 3, nsim = 100, covariates = cov),
                 "1 row has no variation once adjusted for the covariates and was left out.", fixed = TRUE)
  expect_identical(attr(mc, "dropped"), 1)
})

test_that("the Monte Carlo check simulates with the adjusted correlations", {
  f <- covariate_fixture()
  for (x in list(f$g, f$fs)) {
    set.seed(11)
    a <- fwer_mc(x, c(2.5, 3), nsim = 3000, covariates = f$C, weights = f$w)
    set.seed(11)
    b <- fwer_mc(adjusted_by_hand(f$g, f$C, f$w), c(2.5, 3), nsim = 3000, center = FALSE)
    expect_identical(a$fwer, b$fwer)
  }
})

test_that("Freedman-Lane permutations give the adjusted regression's score statistics", {
  f <- covariate_fixture()
  set.seed(12)
  y <- 0.5 * f$C[, "age"] + rnorm(f$N)
  N <- f$N
  for (w in list(NULL, f$w)) {
    args <- quorvex:::check_perm_args(f$g, y, 50L, TRUE, "two.sided", 1L, FALSE,
                                      covariates = f$C, weights = w)
    set.seed(13)
    out <- quorvex:::simulate_native(args$x, args$y, 3, 50L, FALSE, 0L, 2L, FALSE,
                                     keep = TRUE, model = args$model)
    set.seed(13)
    key <- floor(runif(2) * 4294967296)
    perms <- matrix(.Call("quorvex_sim_draws", key, 1L, 0, 50L, N, PACKAGE = "quorvex")$draws,
                    N)
    # the regression of yhat + pi e on the covariates and each marker, in
    # the weighted metric: score over its null standard error
    sw <- if (is.null(w)) rep(1, N) else sqrt(w)
    A <- cbind(1, f$C) * sw
    fit <- qr(A)
    e <- qr.resid(fit, y * sw)
    gt <- adjusted_by_hand(f$g, f$C, w)
    by_hand <- apply(perms, 2, function(p) {
      pe <- e[p]
      sigma <- sqrt(sum(qr.resid(fit, pe)^2) / (N - ncol(A)))
      max(abs(gt %*% pe) / sqrt(rowSums(gt^2))) / sigma
    })
    expect_equal(out$maxima, by_hand, tolerance = 1e-10)
  }
  # and the user functions run them, for matrices and filesets alike
  set.seed(14)
  a <- perm_threshold(f$g, y, nperm = 500, covariates = f$C)
  set.seed(14)
  b <- perm_threshold(f$fs, y, nperm = 500, covariates = f$C)
  expect_equal(a$crit, b$crit, tolerance = 1e-10)
  expect_error(fwer_perm(f$g, f$C[, "age"], 3, covariates = f$C),
               "y is explained exactly by the covariates", class = "quorvex_argument_error")
  yna <- replace(y, 4, NA)
  expect_error(fwer_perm(f$g, yna, 3, covariates = f$C), "y must not be NA; element 4 is.",
               fixed = TRUE)
  expect_message(fwer_perm(f$g, yna, 3, nperm = 20, covariates = f$C, na = "drop"),
                 "1 observation has missing covariates or outcome and was dropped; 159 remain.",
                 fixed = TRUE)
})

test_that("null_weights fits the null model and its weights give the logistic score correlations", {
  f <- covariate_fixture()
  set.seed(15)
  case <- rbinom(f$N, 1, plogis(-0.3 + f$C[, "age"]))
  nw <- null_weights(case, f$C)
  fit <- glm(case ~ f$C, family = binomial())
  expect_equal(nw$weights, unname(fit$weights), tolerance = 1e-10)
  expect_equal(nw$residuals, unname(residuals(fit, "working")), tolerance = 1e-10)
  expect_equal(nw$fitted, unname(fitted(fit)), tolerance = 1e-10)
  # the weighted correlation is the correlation of logistic score statistics:
  # g_i'(y - mu) over sqrt(g_i'Pg_i), P as the model layer projects
  W <- diag(nw$weights)
  Cm <- cbind(1, f$C)
  P <- W - W %*% Cm %*% solve(t(Cm) %*% W %*% Cm, t(Cm) %*% W)
  g <- adjusted_by_hand(f$g, NULL)[1:6, ]  # imputed; centring changes nothing under P
  ref <- cov2cor(g %*% P %*% t(g))
  gt <- adjusted_by_hand(f$g[1:6, ], f$C, nw$weights)
  expect_equal(tcrossprod(gt / sqrt(rowSums(gt^2))), ref, tolerance = 1e-10,
               ignore_attr = TRUE)
  # without covariates, one fitted probability: the plain correlations
  flat <- null_weights(case)
  expect_equal(critical_value(f$g, weights = flat$weights, window = 20)$crit,
               critical_value(f$g, center = TRUE, window = 20)$crit, tolerance = 1e-10)
  # missing traits give NA weights, which the functions drop with na = "drop"
  missing_case <- replace(case, 3, NA)
  expect_error(null_weights(missing_case, f$C), "y must not be NA; element 3 is.",
               fixed = TRUE)
  expect_message(nm <- null_weights(missing_case, f$C, na = "drop"),
                 "1 observation has a missing trait or covariate", fixed = TRUE)
  expect_true(is.na(nm$weights[3]))
  expect_message(critical_value(f$g, covariates = f$C, weights = nm$weights, na = "drop"),
                 "1 observation has missing covariates or weights and was dropped",
                 fixed = TRUE)
  expect_error(null_weights(case + 1, f$C), "y must be 0 or 1 (1 for cases) for binomial(); element",
               fixed = TRUE)
  expect_error(null_weights(case, f$C, family = "binomial"), "family must be a family object",
               fixed = TRUE)
  expect_error(null_weights(case[-1], data.frame(IID = colnames(f$g), f$C), x = f$fs),
               "y must hold one value per observation of x (160); it has 159.", fixed = TRUE)
})

test_that("imputed dosages are taken as they are, a missing one at the marker's mean", {
  set.seed(16)
  d <- matrix(runif(30 * 50, 0, 2), 30)
  d[sample(length(d), 40)] <- NA
  imputed <- d
  for (i in seq_len(nrow(d))) imputed[i, is.na(d[i, ])] <- mean(d[i, ], na.rm = TRUE)
  expect_equal(critical_value(d, center = TRUE)$crit,
               critical_value(imputed, center = TRUE)$crit, tolerance = 1e-12)
  expect_equal(tree_links(d, center = TRUE), tree_links(imputed, center = TRUE),
               tolerance = 1e-12)
})

test_that("every genotype source reads through the same model: chosen individuals, BGEN dosages", {
  f <- covariate_fixture()
  chosen <- seq(2, f$N, by = 2)
  sub <- plink_fileset(sub("\\.bed$", "", f$fs$bed), individuals = chosen)
  expect_equal(critical_value(sub, covariates = f$C[chosen, ], weights = f$w[chosen],
                              window = 20)$crit,
               critical_value(adjusted_by_hand(f$g[, chosen], f$C[chosen, ], f$w[chosen]),
                              window = 20, center = FALSE)$crit, tolerance = 1e-10)
  expect_error(critical_value(plink_fileset(sub("\\.bed$", "", f$fs$bed), ld_individuals = 50),
                              covariates = f$C),
               "cannot be combined with ld_individuals", class = "quorvex_argument_error")
  set.seed(17)
  n <- 40
  variants <- lapply(seq_len(12), function(k) {
    list(stored = random_stored(n, 2, 8), bits = 8, phased = FALSE,
         missing = seq_len(n) %in% k)
  })
  b <- bgen_file(write_bgen_by_hand(tempfile(fileext = ".bgen"), variants, layout = 2))
  dosages <- quorvex:::raw_genotype_rows(b)
  C <- cbind(age = rnorm(n))
  expect_equal(critical_value(b, covariates = C, window = 5)$crit,
               critical_value(adjusted_by_hand(dosages, C), window = 5, center = FALSE)$crit, tolerance = 1e-10)
  set.seed(18)
  a <- fwer_mc(b, 2.5, nsim = 2000, covariates = C)
  set.seed(18)
  expect_identical(a$fwer, fwer_mc(adjusted_by_hand(dosages, C), 2.5, nsim = 2000, center = FALSE)$fwer)
})

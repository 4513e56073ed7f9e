# The model of the statistics: covariates, weights and the observations kept.
#
# For score tests of y ~ covariates + marker the statistics' correlations are
# those of the rows (I - QQ') W^1/2 g, Q an orthonormal basis of W^1/2 C with
# the intercept among the columns of C. Q is computed here once, by R's QR
# with its rank detection, so that a rank-deficient C is reduced the way
# lm() reduces it and the dropped columns can be named; the native layer
# then only projects rows. Everything about the covariates is checked here,
# before any genotype is read: a missing value, an id that matches no
# individual, a weight that is not positive.

# The model for x (variables in rows) from the user's covariates, data,
# weights and na; NULL when there is none. `outcome` is y for the
# permutations, whose missing values count with the covariates'.
check_model <- function(x, covariates, data, weights, na, outcome = NULL) {
  na <- check_na(na)
  if (is.null(covariates) && is.null(weights)) {
    if (!is.null(data)) argument_error("data is given, but no covariates formula to use it.")
    return(NULL)
  }
  if (is_genotype_source(x)) {
    fs <- as_genotype_source(x)
    if (!is.null(fs$ld_native)) {
      argument_error("covariates and weights describe the individuals tested, so they cannot ",
                     "be combined with ld_individuals, whose correlations come from others.")
    }
    N <- fs$individuals
    ids <- fs$samples$id
  } else if (!is.matrix(x)) {
    return(NULL)  # not an x at all: its own check names it
  } else {
    N <- ncol(x)
    ids <- colnames(x)
  }
  design <- check_covariate_design(covariates, data, N, ids)
  w <- check_weights(weights, N)
  missing <- design$missing
  if (!is.null(w)) missing <- missing | is.na(w)
  if (!is.null(outcome)) missing <- missing | is.na(outcome)
  if (any(missing)) {
    if (na == "refuse") check_no_missing(design, w, outcome)
    keep <- which(!missing)
    if (length(keep) < 2) {
      argument_error("na = \"drop\" leaves ", length(keep), " observation",
                     if (length(keep) == 1) "" else "s", "; nothing can be tested.")
    }
    message(sum(missing), " observation", if (sum(missing) == 1) " has" else "s have",
            " missing covariates", if (!is.null(w)) " or weights",
            if (!is.null(outcome)) " or outcome", " and ",
            if (sum(missing) == 1) "was" else "were", " dropped; ", length(keep), " remain.")
  } else {
    keep <- seq_len(N)
  }
  sqrt_w <- if (is.null(w)) NULL else sqrt(w[keep])
  a <- design$matrix[keep, , drop = FALSE]
  if (!is.null(sqrt_w)) a <- a * sqrt_w
  qa <- qr(a)
  k <- qa$rank
  removed <- if (k < ncol(a)) colnames(a)[qa$pivot[(k + 1):ncol(a)]] else character(0)
  if (length(removed)) {
    message("covariates: ", if (length(removed) == 1) "column " else "columns ",
            paste0("'", removed, "'", collapse = ", "),
            if (length(removed) == 1) " is a linear combination" else " are linear combinations",
            " of the others (the intercept included) and ",
            if (length(removed) == 1) "was" else "were", " dropped.")
  }
  if (k >= length(keep)) {
    argument_error("covariates leave no residual degrees of freedom: ", k,
                   " independent columns (the intercept included) for ", length(keep),
                   " observations.")
  }
  structure(list(
    keep = keep, observations = length(keep), dropped_observations = N - length(keep),
    k = k, columns = colnames(a)[qa$pivot[seq_len(k)]], removed = removed,
    weighted = !is.null(w), sqrt_weights = sqrt_w,
    basis = qr.Q(qa)[, seq_len(k), drop = FALSE]
  ), class = "quorvex_model")
}

# The model as the native entries take it (see src/layer_args.h); NULL for
# none.
model_native <- function(model, portable = FALSE) {
  if (is.null(model)) return(NULL)
  keep <- if (model$dropped_observations > 0) as.double(model$keep) else NULL
  list(keep, model$sqrt_weights, model$basis, portable)
}

# The outcome's residual vector on the covariates, in the model's metric:
# what Freedman-Lane permutes.
check_model_residuals <- function(y, model) {
  e <- y[model$keep]
  if (!is.null(model$sqrt_weights)) e <- e * model$sqrt_weights
  e <- e - model$basis %*% crossprod(model$basis, e)
  if (sum(e^2) <= 1e-24 * sum(y[model$keep]^2)) {
    argument_error("y is explained exactly by the covariates: its residuals are zero, so ",
                   "there is nothing to permute.")
  }
  as.double(e)
}

# What the results say about the model.
model_summary <- function(model) {
  if (is.null(model)) return(NULL)
  list(covariates = model$k - 1L, columns = model$columns, removed = model$removed,
       weighted = model$weighted, observations = model$observations,
       dropped_observations = model$dropped_observations)
}

model_label <- function(m) {
  if (is.null(m)) return(NULL)
  paste0("Score statistics adjusted for ", m$covariates, " covariate",
         if (m$covariates == 1) "" else "s", " and the intercept",
         if (m$weighted) ", weighted",
         if (m$dropped_observations > 0) {
           paste0("; ", m$dropped_observations, " observation",
                  if (m$dropped_observations == 1) "" else "s", " with missing values dropped")
         })
}

check_na <- function(na) {
  choices <- c("refuse", "drop")
  if (identical(na, choices)) return("refuse")
  if (!is.character(na) || length(na) != 1 || is.na(na) || !na %in% choices) {
    argument_error("na must be \"refuse\" or \"drop\"; it is ", describe_value(na), ".")
  }
  na
}

check_weights <- function(weights, N) {
  if (is.null(weights)) return(NULL)
  if (!(is.numeric(weights) || is.logical(weights) && all(is.na(weights))) ||
      !is.null(dim(weights)) && length(dim(weights)) > 1 && min(dim(weights)) > 1) {
    argument_error("weights must be a numeric vector, one positive value per observation; ",
                   "it is ", describe_value(weights), ".")
  }
  if (length(weights) != N) {
    argument_error("weights must hold one value per observation of x (", N, "); it has ",
                   length(weights), ".")
  }
  weights <- as.double(weights)
  bad <- which(!is.na(weights) & !(is.finite(weights) & weights > 0))
  if (length(bad)) {
    argument_error("weights must be positive and finite; element ", bad[1], " is ",
                   format(weights[bad[1]]), ".")
  }
  weights
}

# The first missing value, in the user's words, as an error.
check_no_missing <- function(design, w, outcome) {
  if (any(design$missing)) {
    i <- which(design$missing)[1]
    more <- sum(design$missing) - 1
    argument_error("covariates have a missing value for ", design$describe(i),
                   if (more > 0) paste0(" (", more, " more observation",
                                        if (more == 1) " has" else "s have", " one)"),
                   "; give na = \"drop\" to leave such observations out.")
  }
  what <- if (!is.null(w) && anyNA(w)) "weights" else "y"
  v <- if (what == "weights") w else outcome
  argument_error(what, " must not be NA; element ", which(is.na(v))[1],
                 " is. Give na = \"drop\" to leave such observations out.")
}

# The covariates as an N x k numeric design matrix in the order of x's
# observations, the intercept its first column, with which observations
# miss a value and how to name observation i and its first missing column.
check_covariate_design <- function(covariates, data, N, ids) {
  if (is.null(covariates)) {
    if (!is.null(data)) argument_error("data is given, but no covariates formula to use it.")
    m <- matrix(1, N, 1, dimnames = list(NULL, "(Intercept)"))
    return(list(matrix = m, missing = rep(FALSE, N), describe = function(i) ""))
  }
  if (inherits(covariates, "formula")) {
    if (length(covariates) != 2) {
      argument_error("covariates must be a one-sided formula such as ~ age + sex; it has a ",
                     "left-hand side.")
    }
    if (!is.null(data) && !is.data.frame(data)) {
      argument_error("data must be a data frame; it is ", describe_value(data), ".")
    }
    frame <- tryCatch(stats::model.frame(covariates, data = data, na.action = stats::na.pass),
                      error = function(e) e)
    if (inherits(frame, "error")) {
      argument_error("covariates: the formula could not be evaluated",
                     if (!is.null(data)) " in data", ": ", conditionMessage(frame))
    }
    id <- if (!is.null(data)) check_id_column(data) else NULL
    return(check_design_frame(frame, id$values, N, ids))
  }
  if (!is.null(data)) {
    argument_error("data is used with a covariates formula only; covariates is ",
                   describe_value(covariates), ".")
  }
  if (is.data.frame(covariates)) {
    id <- check_id_column(covariates)
    table <- covariates
    if (!is.null(id)) table <- table[-id$column]
    if (ncol(table) == 0) {
      argument_error("covariates has no column besides its id column.")
    }
    table[] <- lapply(table, function(v) if (is.character(v) || is.logical(v)) factor(v) else v)
    bad <- which(!vapply(table, function(v) is.numeric(v) || is.factor(v), logical(1)))
    if (length(bad)) {
      v <- table[[bad[1]]]
      argument_error("covariates: column '", names(table)[bad[1]], "' is ",
                     if (is.object(v)) paste0("an object of class \"", class(v)[1], "\"")
                     else describe_value(v), "; columns must be numbers, text or factors.")
    }
    rownames(table) <- NULL
    frame <- stats::model.frame(~ ., data = table, na.action = stats::na.pass)
    return(check_design_frame(frame, id$values, N, ids))
  }
  if (is.matrix(covariates) || is.numeric(covariates) && is.null(dim(covariates))) {
    if (!is.matrix(covariates)) covariates <- matrix(covariates, ncol = 1)
    if (!(is.numeric(covariates) || is.logical(covariates) && all(is.na(covariates)))) {
      argument_error("covariates must be a numeric matrix, a data frame or a one-sided ",
                     "formula; it is ", article(typeof(covariates)), " matrix.")
    }
    if (is.null(colnames(covariates))) {
      colnames(covariates) <- paste0("column ", seq_len(ncol(covariates)))
    }
    bad <- which(is.infinite(covariates))
    if (length(bad)) {
      argument_error("covariates must be finite or NA; row ", (bad[1] - 1) %% nrow(covariates) + 1,
                     ", column '", colnames(covariates)[(bad[1] - 1) %/% nrow(covariates) + 1],
                     "' is ", format(covariates[bad[1]]), ".")
    }
    m <- cbind("(Intercept)" = 1, covariates)
    storage.mode(m) <- "double"
    return(check_design_cells(m, is.na(m), NULL, N, ids))
  }
  argument_error("covariates must be a numeric matrix, a data frame or a one-sided formula ",
                 "(with data); it is ", describe_value(covariates), ".")
}

# An id column of a covariate table: one named id or IID (any case).
check_id_column <- function(table) {
  j <- which(tolower(names(table)) %in% c("id", "iid"))
  if (length(j) == 0) return(NULL)
  if (length(j) > 1) {
    argument_error("covariates has more than one id column (",
                   paste0("'", names(table)[j], "'", collapse = ", "), ").")
  }
  list(column = j, values = as.character(table[[j]]), name = names(table)[j])
}

# The design of a model frame (numeric columns and factors), expanded by
# model.matrix with its missing values kept in place.
check_design_frame <- function(frame, id, N, ids) {
  m <- tryCatch(stats::model.matrix(stats::terms(frame), frame), error = function(e) e)
  if (inherits(m, "error")) argument_error("covariates: ", conditionMessage(m))
  cells <- as.matrix(as.data.frame(lapply(frame, function(v) {
    if (is.matrix(v)) rowSums(is.na(v)) > 0 else is.na(v)
  })))
  colnames(cells) <- names(frame)
  m <- m[, , drop = FALSE]
  attr(m, "assign") <- NULL
  attr(m, "contrasts") <- NULL
  m[rowSums(cells) > 0, ] <- NA
  check_design_cells(m, cells, id, N, ids)
}

# The rows of design matrix m put in the order of x's observations, by the
# id column or by position; cells marks the user's missing cells (its
# columns named as the user named them).
check_design_cells <- function(m, cells, id, N, ids) {
  rows <- nrow(m)
  if (!is.null(id)) {
    if (is.null(ids)) {
      argument_error("covariates has an id column, but x has no individual ids to match it ",
                     "with (a matrix needs column names).")
    }
    if (anyNA(id) || anyDuplicated(id)) {
      argument_error("covariates: the id column must name each individual once; ",
                     if (anyNA(id)) "it has a missing id" else
                       paste0("'", id[anyDuplicated(id)], "' appears twice"), ".")
    }
    unknown <- setdiff(id, ids)
    if (length(unknown)) {
      argument_error("covariates: ", length(unknown), " id", if (length(unknown) == 1) "" else "s",
                     " match", if (length(unknown) == 1) "es" else "", " no individual of x: ",
                     few(unknown), ".")
    }
    at <- match(ids, id)
  } else {
    if (rows != N) {
      argument_error("covariates must have one row per observation of x (", N, "), in its ",
                     "order, or an id column; it has ", rows, " rows.")
    }
    at <- seq_len(N)
  }
  row_na <- rowSums(cells) > 0
  missing <- is.na(at) | row_na[at]
  missing[is.na(missing)] <- TRUE
  describe <- function(i) {
    who <- if (!is.null(ids)) paste0("individual ", i, " ('", ids[i], "')") else
      paste0("observation ", i)
    if (is.na(at[i])) return(paste0(who, ", which has no row in covariates"))
    j <- which(cells[at[i], ])[1]
    paste0(who, ": row ", at[i], ", column '", colnames(cells)[j], "'")
  }
  list(matrix = m[at, , drop = FALSE], missing = missing, describe = describe)
}

few <- function(v, n = 3) {
  shown <- paste0("'", utils::head(v, n), "'", collapse = ", ")
  if (length(v) > n) paste0(shown, " (and ", length(v) - n, " more)") else shown
}

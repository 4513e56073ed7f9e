# Association results of a study, as the programs that computed them wrote
# them.
#
# Each program names its columns in its own way, and the meaning of a column
# (which allele a beta belongs to, whether a p is on the log scale) is part
# of the format, not of the header alone. So the formats are a table of
# their own: the header names that identify one and the columns it maps to
# chromosome, position, id, the tested allele, the other allele, a direction
# and the p-value. The first format whose identifying names are all in the
# header is the one, and the reason is kept for the user to read. Columns
# named in the call replace or complete the format's.
#
# p is kept on the log scale from the file's own text: a double holds no p
# below about 1e-308, and genome-wide scans of biobanks report 1e-400 (or a
# LOG10P of 350). The numbers are read by data.table::fread, the p column as
# text; a gzipped file is expanded to a temporary file first, through R's
# own gzfile(), so that fread needs no further package.

#' Read association results from PLINK, REGENIE, SAIGE, BOLT-LMM or a table
#'
#' Reads a table of association results, one row per tested marker, and
#' recognises the program that wrote it by its header:
#'
#' | format | identified by | effect allele `a1` / other `a2` | direction | p |
#' |---|---|---|---|---|
#' | PLINK 2 `--glm` (`.glm.linear`, `.glm.logistic`, `.glm.logistic.hybrid`) | `#CHROM`, `POS`, `ID`, `A1` | `A1` / the other of `REF`, `ALT` (or `OMITTED`) | `T_STAT`, `Z_STAT`, `BETA` or `OR` | `P`, or `LOG10_P`, `NEG_LOG10_P` |
#' | PLINK 1.9 `--linear`, `--logistic` (`.assoc.linear`, `.assoc.logistic`) | `CHR`, `SNP`, `BP`, `A1`, `TEST`, `NMISS` | `A1` / none | `STAT`, `BETA` or `OR` | `P` |
#' | PLINK 1.9 `--assoc` case-control (`.assoc`) | `CHR`, `SNP`, `BP`, `A1`, `F_A`, `F_U`, `A2` | `A1` / `A2` | `OR` | `P` |
#' | PLINK 1.9 `--assoc` quantitative (`.qassoc`) | `CHR`, `SNP`, `BP`, `NMISS`, `BETA`, `R2`, `T` | none | `T` | `P` |
#' | REGENIE step 2 (`.regenie`) | `CHROM`, `GENPOS`, `ID`, `ALLELE0`, `ALLELE1`, `LOG10P` | `ALLELE1` / `ALLELE0` | `BETA` | `LOG10P` (\eqn{-\log_{10} p}{-log10 p}) |
#' | SAIGE step 2 | `CHR`, `POS`, `Allele1`, `Allele2`, `p.value` and `MarkerID` or `SNPID` | `Allele2` / `Allele1` | `Tstat` or `BETA` | `p.value` |
#' | BOLT-LMM | `SNP`, `CHR`, `BP`, `ALLELE1`, `ALLELE0` and `P_BOLT_LMM`, `P_BOLT_LMM_INF` or `P_LINREG` | `ALLELE1` / `ALLELE0` | `BETA` | the first of those three present |
#'
#' Where a file has a `TEST` column (PLINK, REGENIE), only the rows of the
#' additive test (`ADD`) are kept; the rows of covariates and of other
#' genetic models are set aside and counted. A line starting with `##`
#' before the header is skipped.
#'
#' Any other table is read when its columns are named in the call: `id`, or
#' `chromosome` and `position`, and one of `p`, `log10p` (holding
#' \eqn{-\log_{10} p}{-log10 p}), `z`, or `beta` with `se` (then
#' \eqn{z = \beta / se}{z = beta / se}); `a1` and `a2` name the alleles
#' (`a1` the one the direction belongs to). A column named for a recognised
#' format replaces the format's own.
#'
#' p is read from the file's text, so that a p such as `1e-400`, beyond the
#' doubles, keeps its value as `neg_log10_p` (400). `z` is the standard
#' normal quantile of the two-sided p, \eqn{|z| = \Phi^{-1}(1 - p/2)}{|z| =
#' qnorm(1 - p / 2)}, with the sign of the file's direction (a statistic, a
#' beta, or an odds ratio against 1), so that it is oriented to `a1`; `NA`
#' where the file has no direction. A p that is missing (`NA`, `.`, empty,
#' `nan`; PLINK writes these for markers whose test failed) leaves the row
#' in the table with `NA`, untested; such rows and duplicated ids are
#' reported with their line numbers, in the attribute `"recognised"` and
#' when printed. A p outside (0, 1] or a cell that is not a number (p,
#' position, direction) refuses the file, naming its lines. Line numbers
#' count the lines of the file, the header and any `##` lines included,
#' and assume it has no blank lines.
#'
#' @param file Path of the results, plain or gzipped (`.gz`).
#' @param id,chromosome,position,p,log10p,z,beta,se,a1,a2 Names of columns,
#'   for a table of no recognised format or to replace a format's own.
#' @param quiet `FALSE` (the default) prints what was recognised and why, as
#'   a message.
#' @param x,... For `print()`: the result and further arguments to
#'   [print.data.frame()] for its first rows.
#' @param n Rows shown by `print()`.
#' @return A data frame of class `quorvex_assoc`, one row per result kept,
#'   in file order, with columns `chromosome` (text, as the file writes it),
#'   `position`, `id`, `a1`, `a2` (`NA` where the file has none), `z`, `p`
#'   (0 where it is below the smallest double), `neg_log10_p` and `line` (the
#'   line of the file). Its attribute `"recognised"` is a list with `format`
#'   (a key such as `"plink2_glm_linear"`), `label`, `why`, `columns` (the
#'   file's column behind each field), `set_aside` (rows of other tests),
#'   `missing_p` and `duplicated` (line numbers). Failures are errors of
#'   class `quorvex_file_error` or `quorvex_argument_error`.
#' @seealso [critical_value()] with `markers =` for the threshold of the
#'   tested markers, [hits()], [manhattan()], [qq()].
#' @examples
#' path <- tempfile(fileext = ".txt")
#' writeLines(c("SNP CHR BP P", "rs1 1 1000 0.2", "rs2 1 2000 3e-9",
#'              "rs3 2 500 1e-400"), path)
#' assoc <- read_assoc(path, id = "SNP", chromosome = "CHR", position = "BP", p = "P")
#' assoc
#' assoc$neg_log10_p
#' @export
read_assoc <- function(file, id = NULL, chromosome = NULL, position = NULL, p = NULL,
                       log10p = NULL, z = NULL, beta = NULL, se = NULL, a1 = NULL, a2 = NULL,
                       quiet = FALSE) {
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    argument_error("file must be the path of a file of association results, one string; it is ",
                   describe_value(file), ".")
  }
  named <- list(id = id, chromosome = chromosome, position = position, p = p, log10p = log10p,
                z = z, beta = beta, se = se, a1 = a1, a2 = a2)
  for (k in names(named)) {
    v <- named[[k]]
    if (!is.null(v) && !(is.character(v) && length(v) == 1 && !is.na(v) && nzchar(v))) {
      argument_error(k, " must name a column of the file, one string; it is ",
                     describe_value(v), ".")
    }
  }
  named <- Filter(Negate(is.null), named)
  quiet <- check_flag(quiet, "quiet")
  if (!file.exists(file)) file_error(file, "does not exist.")
  if (dir.exists(file)) file_error(file, "is a directory, not a file of association results.")
  if (file.size(file) == 0) file_error(file, "is empty.")

  text_file <- expanded_file(file)
  if (!identical(text_file, file)) on.exit(unlink(text_file), add = TRUE)
  head <- readLines(text_file, n = 200L, warn = FALSE)
  header_line <- which(!startsWith(head, "##") & nzchar(trimws(head)))[1]
  if (is.na(header_line)) file_error(file, "holds no header line.")
  header <- strsplit(trimws(head[header_line]), if (grepl("\t", head[header_line])) "\t" else "[ ]+")[[1]]
  # a quoted header (as write.table() writes one) names the same columns
  header <- gsub('^"(.*)"$', "\\1", trimws(header))

  layout <- recognise_format(header, named, file)
  cols <- layout[["columns"]]
  index <- sort(unique(match(unlist(cols, use.names = FALSE), header)))
  text_cols <- intersect(index, match(unlist(cols[c("p", "log10p", "id", "chromosome", "a1",
                                                     "a2", "ref", "alt", "omitted", "test")]),
                                      header))
  table <- tryCatch(
    data.table::fread(text_file, header = FALSE, skip = header_line, select = index,
                      colClasses = list(character = text_cols), na.strings = NULL, fill = TRUE,
                      showProgress = FALSE, data.table = FALSE, strip.white = TRUE),
    error = function(e) file_error(file, "could not be read as a table: ", conditionMessage(e))
  )
  if (ncol(table) != length(index)) {
    file_error(file, "could not be read as a table of the ", length(header), " columns of its header.")
  }
  names(table) <- header[index]
  lines <- header_line + seq_len(nrow(table))
  assoc_from_table(table, layout, lines, file, quiet)
}

# A gzipped file, by its first two bytes, expanded into a temporary file a
# few megabytes at a time; any other file as it is.
expanded_file <- function(file) {
  magic <- readBin(file, "raw", 2L)
  if (!identical(magic, as.raw(c(0x1f, 0x8b)))) return(file)
  out <- tempfile(fileext = ".txt")
  from <- gzfile(file, "rb")
  on.exit(close(from))
  to <- file(out, "wb")
  on.exit(close(to), add = TRUE)
  repeat {
    b <- readBin(from, "raw", 2^22)
    if (!length(b)) break
    writeBin(b, to)
  }
  out
}

# The formats: identifying header names, then the column behind each field.
# `direction` and `p` list candidates, the first present is taken.
assoc_formats <- list(
  list(key = "plink2_glm", label = "PLINK 2 --glm results",
       needs = c("#CHROM", "POS", "ID", "A1"),
       fields = list(chromosome = "#CHROM", position = "POS", id = "ID", a1 = "A1",
                     ref = "REF", alt = "ALT", omitted = "OMITTED", test = "TEST",
                     direction = c("T_STAT", "Z_STAT", "BETA", "OR"),
                     p = "P", log10p = c("LOG10_P", "NEG_LOG10_P"))),
  list(key = "plink1_glm", label = "PLINK 1.9 --linear/--logistic results",
       needs = c("CHR", "SNP", "BP", "A1", "TEST", "NMISS"),
       fields = list(chromosome = "CHR", position = "BP", id = "SNP", a1 = "A1", a2 = "A2",
                     test = "TEST", direction = c("STAT", "BETA", "OR"), p = "P")),
  list(key = "plink1_assoc", label = "PLINK 1.9 --assoc case-control results (.assoc)",
       needs = c("CHR", "SNP", "BP", "A1", "F_A", "F_U", "A2"),
       fields = list(chromosome = "CHR", position = "BP", id = "SNP", a1 = "A1", a2 = "A2",
                     direction = "OR", p = "P")),
  list(key = "plink1_qassoc", label = "PLINK 1.9 --assoc quantitative results (.qassoc)",
       needs = c("CHR", "SNP", "BP", "NMISS", "BETA", "R2", "T"),
       fields = list(chromosome = "CHR", position = "BP", id = "SNP", direction = c("T", "BETA"),
                     p = "P")),
  list(key = "regenie", label = "REGENIE step 2 results (.regenie)",
       needs = c("CHROM", "GENPOS", "ID", "ALLELE0", "ALLELE1", "LOG10P"),
       fields = list(chromosome = "CHROM", position = "GENPOS", id = "ID", a1 = "ALLELE1",
                     a2 = "ALLELE0", test = "TEST", direction = "BETA", log10p = "LOG10P")),
  list(key = "saige", label = "SAIGE step 2 results",
       needs = c("CHR", "POS", "Allele1", "Allele2", "p.value"),
       fields = list(chromosome = "CHR", position = "POS", id = c("MarkerID", "SNPID"),
                     a1 = "Allele2", a2 = "Allele1", direction = c("Tstat", "BETA"),
                     p = "p.value")),
  list(key = "bolt_lmm", label = "BOLT-LMM results",
       needs = c("SNP", "CHR", "BP", "ALLELE1", "ALLELE0"),
       fields = list(chromosome = "CHR", position = "BP", id = "SNP", a1 = "ALLELE1",
                     a2 = "ALLELE0", direction = "BETA",
                     p = c("P_BOLT_LMM", "P_BOLT_LMM_INF", "P_LINREG")))
)

# The format of a header and the columns of every field; the user's named
# columns replace the format's. Refuses a header it cannot read.
recognise_format <- function(header, named, file) {
  layout <- NULL
  for (f in assoc_formats) {
    if (!all(f$needs %in% header)) next
    fields <- lapply(f$fields, function(cands) {
      hit <- cands[cands %in% header]
      if (length(hit)) hit[1] else NULL
    })
    fields <- Filter(Negate(is.null), fields)
    if (is.null(fields[["p"]]) && is.null(fields[["log10p"]])) next
    layout <- list(key = f$key, label = f$label, columns = fields,
                 why = paste0("its header has ", paste0("'", f$needs, "'", collapse = ", ")))
    break
  }
  absent <- unlist(named)[!unlist(named) %in% header]
  if (length(absent)) {
    file_error(file, "has no column '", absent[1], "' (named by ",
               names(absent)[1], " =); its header is: ", paste(header, collapse = " "), ".")
  }
  if (is.null(layout)) {
    if (!length(named)) {
      file_error(file, "is in no format read_assoc() recognises (PLINK 2 --glm, PLINK 1.9 ",
                 "--assoc/--linear/--logistic, REGENIE, SAIGE, BOLT-LMM); its header is: ",
                 paste(header, collapse = " "), ". Name its columns, as in read_assoc(file, ",
                 "id = \"SNP\", p = \"P\").")
    }
    layout <- list(key = "table", label = "a table with the columns named in the call",
                 columns = list(), why = "the columns were named in the call")
  } else if (length(named)) {
    layout[["why"]] <- paste0(layout[["why"]], "; columns named in the call replace its own")
  }
  cols <- layout[["columns"]]
  # a named statistic replaces whatever statistic the format reads
  if (any(c("p", "log10p", "z", "beta") %in% names(named))) cols[c("p", "log10p")] <- NULL
  if (any(c("z", "beta") %in% names(named))) cols[["direction"]] <- NULL
  if (!is.null(named[["beta"]]) && is.null(named[["se"]]) && is.null(named[["p"]]) && is.null(named[["log10p"]])) {
    argument_error("beta = needs se = (z is beta / se), or a p-value column named by p = or log10p =.")
  }
  if (!is.null(named[["beta"]]) && (!is.null(named[["p"]]) || !is.null(named[["log10p"]]))) {
    cols[["direction"]] <- named[["beta"]]
    named[["beta"]] <- NULL
    named[["se"]] <- NULL
  }
  cols[names(named)] <- named
  if (is.null(cols[["id"]]) && (is.null(cols[["chromosome"]]) || is.null(cols[["position"]]))) {
    argument_error("name the markers' column: id =, or chromosome = with position =.")
  }
  if (is.null(cols[["p"]]) && is.null(cols[["log10p"]]) && is.null(cols[["z"]]) && is.null(cols[["beta"]])) {
    argument_error("name the statistic's column: p =, log10p =, z =, or beta = with se =.")
  }
  layout[["columns"]] <- cols
  layout[c("key", "label")] <- assoc_kind(layout, header)
  layout
}

# The kind of PLINK results by their columns, as the file's extension says:
# list(key, label).
assoc_kind <- function(layout, header) {
  if (layout[["key"]] == "plink2_glm") {
    kind <- if ("FIRTH?" %in% header) "logistic.hybrid" else
      if (any(c("OR", "Z_STAT", "LOG(OR)_SE") %in% header)) "logistic" else "linear"
    return(list(paste0("plink2_glm_", sub(".", "_", kind, fixed = TRUE)),
                paste0("PLINK 2 --glm results (.glm.", kind, ")")))
  }
  if (layout[["key"]] == "plink1_glm") {
    logistic <- "OR" %in% header
    return(list(if (logistic) "plink1_logistic" else "plink1_linear",
                if (logistic) "PLINK 1.9 --logistic results (.assoc.logistic)" else
                  "PLINK 1.9 --linear results (.assoc.linear)"))
  }
  list(layout[["key"]], layout[["label"]])
}

# The columns read as the result: fields parsed, tests other than ADD set
# aside, every cell checked, with lines.
assoc_from_table <- function(table, layout, lines, file, quiet) {
  cols <- layout[["columns"]]
  get <- function(field) if (is.null(cols[[field]])) NULL else table[[cols[[field]]]]
  set_aside <- 0L
  test <- get("test")
  if (!is.null(test)) {
    keep <- test == "ADD"
    set_aside <- sum(!keep)
    if (!any(keep)) {
      file_error(file, "has no rows of the additive test (TEST = ADD) in its column '", cols[["test"]],
                 "'; it holds ", paste(utils::head(unique(test), 5), collapse = ", "), ".")
    }
    table <- table[keep, , drop = FALSE]
    lines <- lines[keep]
  }
  n <- nrow(table)
  if (n == 0) file_error(file, "has a header but no results.")

  # p on the log scale, from whichever column the results carry
  stat <- if (!is.null(cols[["p"]])) {
    parse_log_p(get("p"), "p")
  } else if (!is.null(cols[["log10p"]])) {
    parse_log_p(get("log10p"), "log10p")
  } else if (!is.null(cols[["z"]])) {
    parse_z(get("z"))
  } else {
    beta <- numbers_of(get("beta"), cols[["beta"]], lines, file)
    parse_z(beta / numbers_of(get("se"), cols[["se"]], lines, file))
  }
  stat_col <- unlist(cols[c("p", "log10p", "z", "beta")])[1]
  for (what in c("bad", "outside")) {
    at <- stat[[what]]
    if (length(at)) {
      file_error(file, lines_text(lines[at]), ", column '", stat_col, "' ",
                 if (length(at) == 1) "holds " else "hold ",
                 if (what == "bad") "a value that is not a number" else
                   if (is.null(cols[["p"]])) "a value that gives no p in (0, 1]" else
                     "a p-value outside (0, 1]",
                 " ('", stat$text[at[1]], "').")
    }
  }
  sign <- rep(NA_real_, n)
  if (!is.null(stat$sign)) sign <- stat$sign
  if (!is.null(cols[["direction"]])) {
    d <- numbers_of(get("direction"), cols[["direction"]], lines, file)
    ref <- if (cols[["direction"]] == "OR") 1 else 0
    sign <- ifelse(d > ref, 1, ifelse(d < ref, -1, 0))
  }
  abs_z <- stats::qnorm(stat$log_p - log(2), lower.tail = FALSE, log.p = TRUE)

  position <- get("position")
  if (!is.null(position)) {
    pos <- parse_number(position)
    bad <- which(is.na(pos) | pos != round(pos))
    if (length(bad)) {
      file_error(file, lines_text(lines[bad]), ", column '", cols[["position"]], "' ",
                 if (length(bad) == 1) "holds" else "hold", " a position that is not a whole ",
                 "number ('", position[bad[1]], "').")
    }
    position <- if (all(abs(pos) <= .Machine$integer.max)) as.integer(pos) else pos
  } else {
    position <- rep(NA_integer_, n)
  }
  text_or_na <- function(v) {
    if (is.null(v)) return(rep(NA_character_, n))
    v <- as.character(v)
    v[is_missing_text(v)] <- NA_character_
    v
  }
  a1 <- text_or_na(get("a1"))
  a2 <- if (!is.null(cols[["a2"]])) text_or_na(get("a2")) else
    other_allele(a1, get("ref"), get("alt"), get("omitted"), n)
  out <- data.frame(
    chromosome = text_or_na(get("chromosome")),
    position = position,
    id = text_or_na(get("id")),
    a1 = a1,
    a2 = a2,
    z = sign * abs_z,
    p = exp(stat$log_p),
    neg_log10_p = -stat$log_p / log(10),
    line = as.integer(lines),
    stringsAsFactors = FALSE
  )
  missing_p <- lines[is.na(stat$log_p)]
  ids <- out$id
  dup <- !is.na(ids) & ids != "." & (duplicated(ids) | duplicated(ids, fromLast = TRUE))
  recognised <- list(
    format = layout[["key"]], label = layout[["label"]], why = layout[["why"]],
    columns = unlist(cols[intersect(c("chromosome", "position", "id", "a1", "a2", "ref", "alt",
                                      "test", "direction", "p", "log10p", "z", "beta", "se"),
                                    names(cols))]),
    file = file, set_aside = set_aside, missing_p = missing_p, duplicated = lines[dup]
  )
  attr(out, "recognised") <- recognised
  class(out) <- c("quorvex_assoc", "data.frame")
  if (!quiet) message(paste(recognition_lines(out), collapse = "\n"))
  out
}

# A column of numbers, missing ones NA; a cell that is none refuses the file.
numbers_of <- function(v, col, lines, file) {
  d <- parse_number(v)
  bad <- which(is.na(d) & !is_missing_text(v))
  if (length(bad)) {
    file_error(file, lines_text(lines[bad]), ", column '", col, "' ",
               if (length(bad) == 1) "holds" else "hold", " a value that is not a number ('",
               v[bad[1]], "').")
  }
  d
}

is_missing_text <- function(v) {
  is.na(v) | v %in% c("", "NA", ".", "nan", "NaN", "-nan", "na", "-")
}

parse_number <- function(v) {
  if (is.numeric(v)) return(as.double(v))
  out <- suppressWarnings(as.numeric(v))
  out[is_missing_text(v)] <- NA_real_
  out
}

# log p from text: the doubles where they hold the value to full precision,
# and mantissa and exponent apart below that, where as.numeric() would give
# 0 or a subnormal with few digits. `kind` "log10p" reads -log10 p.
parse_log_p <- function(text, kind) {
  text <- as.character(text)
  missing <- is_missing_text(text)
  v <- suppressWarnings(as.numeric(text))
  bad <- which(!missing & is.na(v))
  log_p <- rep(NA_real_, length(text))
  if (kind == "log10p") {
    log_p <- -v * log(10)
    outside <- which(!missing & !is.na(v) & (v < 0 | is.infinite(v)))
  } else {
    ok <- !is.na(v) & v >= 1e-300
    log_p[ok] <- log(v[ok])
    tiny <- which(!missing & !is.na(v) & v < 1e-300 & v >= 0)
    if (length(tiny)) {
      t <- text[tiny]
      has_e <- grepl("[eE]", t)
      mant <- as.numeric(ifelse(has_e, sub("[eE].*$", "", t), t))
      expo <- ifelse(has_e, suppressWarnings(as.numeric(sub("^[^eE]*[eE]", "", t))), 0)
      log_p[tiny] <- log(mant) + expo * log(10)
    }
    outside <- which(!missing & !is.na(v) & (v > 1 | v < 0 | !is.finite(log_p)))
  }
  log_p[missing | seq_along(text) %in% c(bad, outside)] <- NA_real_
  list(log_p = log_p, bad = bad, outside = outside, text = text)
}

# log p (two-sided) and the sign from z.
parse_z <- function(z) {
  text <- as.character(z)
  v <- parse_number(z)
  missing <- is.na(v) & is_missing_text(text)
  bad <- which(is.na(v) & !missing | is.infinite(v))
  v[bad] <- NA_real_
  log_p <- log(2) + stats::pnorm(-abs(v), log.p = TRUE)
  log_p <- pmin(log_p, 0)
  list(log_p = log_p, bad = bad, outside = integer(0), text = text,
       sign = ifelse(v > 0, 1, ifelse(v < 0, -1, 0)))
}

# PLINK 2 names the tested allele A1 and both REF and ALT: the other allele
# is the one A1 is not (OMITTED where the file has it).
other_allele <- function(a1, ref, alt, omitted, n) {
  if (!is.null(omitted)) return(ifelse(is_missing_text(omitted), NA_character_, omitted))
  if (is.null(ref) || is.null(alt)) return(rep(NA_character_, n))
  ifelse(a1 == alt, ref, ifelse(a1 == ref, alt, NA_character_))
}

lines_text <- function(lines) {
  shown <- utils::head(lines, 5)
  paste0(if (length(lines) == 1) "line " else "lines ", paste(shown, collapse = ", "),
         if (length(lines) > length(shown)) paste0(" (and ", length(lines) - length(shown),
                                                   " more)"))
}

# What was recognised and why, with what was set aside or found missing.
recognition_lines <- function(assoc) {
  r <- attr(assoc, "recognised")
  cols <- r$columns
  n <- nrow(assoc)
  tested <- sum(!is.na(assoc$neg_log10_p))
  out <- c(
    sprintf("read %s: %s, because %s", r$file, r$label, r$why),
    paste0("  columns: ", paste0(names(cols), " = ", cols, collapse = ", ")),
    sprintf("  %s results, %s with a p-value%s", format(n, big.mark = ","),
            format(tested, big.mark = ","),
            if (all(is.na(assoc$z))) "; no direction (z is NA)" else
              sprintf("; z signed by '%s'%s", signed_by(cols),
                      if (!all(is.na(assoc$a1))) " for allele a1" else ""))
  )
  if (r$set_aside > 0) {
    out <- c(out, sprintf("  %s rows of other tests than ADD (covariates, other models) set aside",
                          format(r$set_aside, big.mark = ",")))
  }
  if (length(r$missing_p)) {
    out <- c(out, sprintf("  %d without a p-value (untested): %s", length(r$missing_p),
                          lines_text(r$missing_p)))
  }
  if (length(r$duplicated)) {
    out <- c(out, sprintf("  %d rows share an id with another row: %s", length(r$duplicated),
                          lines_text(r$duplicated)))
  }
  out
}

# The column that gives z its sign, for the printed account.
signed_by <- function(cols) {
  by <- unname(cols[intersect(c("direction", "z"), names(cols))])
  if (length(by)) by[1] else paste(cols[["beta"]], "/", cols[["se"]])
}

check_flag <- function(v, name) {
  if (!is.logical(v) || length(v) != 1 || is.na(v)) {
    argument_error(name, " must be TRUE or FALSE; it is ", describe_value(v), ".")
  }
  v
}

#' @rdname read_assoc
#' @export
print.quorvex_assoc <- function(x, n = 6L, ...) {
  writeLines(recognition_lines(x))
  cat("\n")
  shown <- as.data.frame(utils::head(x, n))
  class(shown) <- "data.frame"
  print(shown, ...)
  if (nrow(x) > n) cat("... ", format(nrow(x) - n, big.mark = ","), " more rows\n", sep = "")
  invisible(x)
}

#' @export
`[.quorvex_assoc` <- function(x, ...) {
  r <- attr(x, "recognised")
  out <- NextMethod()
  if (is.data.frame(out)) attr(out, "recognised") <- r
  out
}

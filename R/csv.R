# Reading a CSV file of variables: rows are variables, columns observations.
#
# A reader that guesses quietly invents or drops variables: a ragged line
# that becomes a row, a header of years that becomes a variable, a column of
# row numbers that becomes an observation. So the file's shape is measured
# first, in one pass over its bytes that knows quoting (the field count and
# the line of every record), and anything that is not a rectangle is refused
# by line. The header and the names column are decided by rules written in
# the help page, each decision comes back with the reason for it, and the
# numbers are then parsed by data.table::fread, which is fast and reads them
# as doubles directly. Cells that are not numbers are reported by line and
# column, from the file's own bytes.

#' Read a CSV file of variables into a numeric matrix
#'
#' Reads a file with **one row per variable and one column per
#' observation**, the layout [critical_value()] and the other functions
#' take, optionally with a header line and a first column of names. Numbers
#' are parsed by [data.table::fread()]. Every line must have the same number
#' of fields; a line that has more or fewer is refused, naming it, and so is
#' every cell that is not a finite number (naming its line and column).
#'
#' @section The header and the names column:
#' With `header = NA`, line 1 is a header when
#' * it has one field fewer than line 2 (the shape R's [utils::write.table()]
#'   gives a table with row names); column 1 is then names; or
#' * one of its fields after the first is text rather than a number; or
#' * its first field is empty while line 2's is not (a header over a names
#'   column, as [utils::write.csv()] writes it); or
#' * its first field is text while line 2's is a number (a label over a
#'   column of numbers, where a data line would hold a name); or
#' * its fields (after the first, when that is not a number) are at least
#'   four consecutive whole numbers (1, 2, 3, 4, ... or years 1990, 1991,
#'   ...): labels of the observations, not a variable.
#'
#' Otherwise line 1 is data. With `names = NA`, column 1 is names when
#' * the header's first field is empty or reads like a label of names (`id`,
#'   `name`, `row.names`, `variable`, `marker`, `snp`, `gene`, `probe`, `x`
#'   and the like, in any case); or
#' * the header's first field is text while the labels over the other
#'   columns are numbers (years) or one stem numbered (`o1`, `o2`, ...), which
#'   the first does not share; or
#' * fewer than half of its cells are numbers; or
#' * it holds exactly 1, 2, ..., p for p >= 3 data lines (the row numbers
#'   that [utils::write.csv()] adds).
#'
#' Otherwise column 1 is data. `TRUE` or `FALSE` decides either question
#' without detection. What was decided, and why, is in the attribute
#' `"layout"` of the result.
#'
#' @section Separators:
#' A file whose lines all hold semicolons or tabs but no field separator
#' `sep` is refused with a message that says what was seen (and whether its
#' numbers use a decimal comma); read such a file with `sep = ";"` and
#' `dec = ","`, or `sep = "\t"`.
#'
#' @param file Path of the file.
#' @param header `TRUE` if line 1 is a header, `FALSE` if it is data, `NA`
#'   (the default) to decide by the rules below.
#' @param names `TRUE` if column 1 holds the variables' names, `FALSE` if it
#'   is data, `NA` (the default) to decide by the rules below.
#' @param sep The field separator, one character.
#' @param dec The decimal mark, `"."` or `","`.
#' @return A double matrix with one row per data line and one column per
#'   observation, with row names from the names column and column names from
#'   the header when there are any. Its attribute `"layout"` is a list with
#'   `header` and `names` (logical) and `why` (a sentence for each).
#'   Failures are errors of class `quorvex_file_error`.
#' @examples
#' path <- tempfile(fileext = ".csv")
#' set.seed(1)
#' x <- matrix(round(rnorm(4 * 6), 3), 4,
#'             dimnames = list(paste0("marker", 1:4), paste0("obs", 1:6)))
#' write.csv(x, path)
#' y <- read_variables_csv(path)
#' all.equal(y, x, check.attributes = FALSE)
#' attr(y, "layout")$why
#' # a header of years is a header only by the rule for consecutive numbers
#' writeLines(c("2001,2002,2003,2004", "1,0,2,1", "2,2,1,0"), path)
#' read_variables_csv(path)
#' @export
read_variables_csv <- function(file, header = NA, names = NA, sep = ",", dec = ".") {
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    argument_error("file must be the path of a CSV file, one string; it is ",
                   describe_value(file), ".")
  }
  header <- check_flag_or_na(header, "header")
  names <- check_flag_or_na(names, "names")
  if (!is.character(sep) || length(sep) != 1 || nchar(sep, "bytes") != 1 ||
      sep %in% c("\"", "\n", "\r", ".")) {
    argument_error("sep must be one character other than a quote, a newline or '.'; it is ",
                   describe_value(sep), ".")
  }
  if (!identical(dec, ".") && !identical(dec, ",") || identical(dec, sep)) {
    argument_error("dec must be \".\" or \",\" and differ from sep; it is ",
                   describe_value(dec), ".")
  }
  if (!file.exists(file)) file_error(file, "does not exist.")
  if (dir.exists(file)) file_error(file, "is a directory, not a CSV file.")
  if (file.access(file, 4) != 0) file_error(file, "cannot be read (permission denied).")
  if (file.size(file) == 0) file_error(file, "is empty.")

  shape <- scan_records(file, sep)
  if (length(shape$line) == 0) file_error(file, "holds no data, only blank lines.")
  if (!is.na(shape$nul_line)) {
    file_error(file, "line ", shape$nul_line, " holds a NUL byte; a text file of numbers has none ",
               "(is it a binary file, or saved as UTF-16?).")
  }
  first <- record_fields(file, shape, 1:min(2L, length(shape$line)), sep)
  check_separator(file, shape, sep, dec)
  layout <- decide_header(first, header, dec)
  check_rectangle(file, shape, layout$header)

  data_records <- if (layout$header) seq_along(shape$line)[-1] else seq_along(shape$line)
  if (length(data_records) == 0) {
    file_error(file, "has a header but no data lines; a threshold needs at least 2 variables, ",
               "one per line (columns are observations).")
  }
  cells <- data.table::fread(
    file, sep = sep, dec = dec, header = FALSE, skip = shape$line[data_records[1]] - 1L,
    nrows = length(data_records), na.strings = c("", "NA"), integer64 = "double",
    logical01 = FALSE, strip.white = TRUE, fill = FALSE, blank.lines.skip = TRUE,
    showProgress = FALSE, data.table = FALSE, check.names = FALSE
  )
  if (nrow(cells) != length(data_records)) {
    file_error(file, "could not be parsed as the rectangle its lines form (",
               length(data_records), " data lines, ", nrow(cells), " read).")
  }
  layout <- decide_names(layout, first, cells[[1]], names, dec)
  if (layout$names && ncol(cells) < 2) {
    file_error(file, "has only one column, which is taken as names; there are no observations.")
  }
  row_names <- if (layout$names) as.character(cells[[1]]) else NULL
  data_cols <- if (layout$names) seq_along(cells)[-1] else seq_along(cells)
  if (layout$names) cells[[1]] <- NULL

  bad <- first_bad_cell(cells, dec)
  if (!is.null(bad)) {
    record <- data_records[bad$row]
    field <- data_cols[bad$col]
    text <- record_fields(file, shape, record, sep)[[1]][field]
    file_error(file, "line ", shape$line[record], ", column ", field,
               column_label(first, layout$header, field), " ", describe_cell(text, dec),
               ". Every cell must be a finite number: rows are variables, columns observations",
               if (field == 1 && !layout$names) " (a first column of names needs names = TRUE)",
               ".")
  }
  if (length(data_records) < 2) {
    file_error(file, "has only 1 data line; a threshold needs at least 2 variables, ",
               "one per line (columns are observations).")
  }
  # a column fread left as text holds only numbers by now; it must not turn
  # every other column into text (and back, at 15 digits) in unlist()
  text_cols <- which(!vapply(cells, is.numeric, logical(1)))
  for (j in text_cols) {
    v <- as.character(cells[[j]])
    cells[[j]] <- as.numeric(if (dec == ",") sub(",", ".", v, fixed = TRUE) else v)
  }
  # columns become one double vector in column order, which is the matrix
  p <- nrow(cells)
  x <- unlist(cells, use.names = FALSE)
  rm(cells)
  if (!is.double(x)) storage.mode(x) <- "double"
  dim(x) <- c(p, length(data_cols))
  dimnames(x) <- list(row_names, if (layout$header) header_labels(first[[1]], data_cols))
  attr(x, "layout") <- layout
  x
}

check_flag_or_na <- function(v, name) {
  if (!is.logical(v) || length(v) != 1) {
    argument_error(name, " must be TRUE, FALSE or NA (detect); it is ", describe_value(v), ".")
  }
  v
}

file_error <- function(path, ...) {
  stop(structure(
    class = c("quorvex_file_error", "error", "condition"),
    list(message = paste0("'", path, "' ", ...), call = NULL)
  ))
}

# One pass over the bytes, a megabyte at a time (so that the comparisons of
# a chunk cost no memory to speak of): for every record that is not blank,
# the line it starts on, its byte range and its number of fields. A separator or newline between quotes belongs to a field; a
# doubled quote inside quotes toggles the parity twice and so changes
# nothing. Blank lines (empty, or a lone carriage return) are no records.
scan_records <- function(path, sep, chunk = 2^20) {
  con <- file(path, "rb")
  on.exit(close(con))
  sep_byte <- charToRaw(sep)
  starts <- ends <- fields <- lines <- list()
  offset <- 0          # bytes before this chunk
  quotes <- 0          # quote bytes before this chunk
  newlines <- 0        # newline bytes before this chunk, quoted ones too
  record_start <- 0    # offset of the current record's first byte
  record_line <- 1     # the line it starts on
  record_seps <- 0     # separators outside quotes seen so far in it
  last_byte <- as.raw(0)
  nul_line <- NA_integer_
  k <- 0L
  repeat {
    b <- readBin(con, "raw", chunk)
    if (length(b) == 0) break
    # grepRaw searches in C without a logical vector per comparison
    nl <- grepRaw("\n", b, fixed = TRUE, all = TRUE)
    if (is.na(nul_line)) {
      nul <- grepRaw(as.raw(0), b, fixed = TRUE)
      if (length(nul)) nul_line <- as.integer(newlines + sum(nl < nul[1]) + 1)
    }
    q <- grepRaw("\"", b, fixed = TRUE, all = TRUE)
    sp <- grepRaw(sep_byte, b, fixed = TRUE, all = TRUE)
    nl_out <- nl
    if (length(q) || quotes %% 2 == 1) {
      outside <- function(pos) (quotes + findInterval(pos - 1, q)) %% 2 == 0
      nl_out <- nl[outside(nl)]
      sp <- sp[outside(sp)]
    }
    if (length(nl_out)) {
      k <- k + 1L
      seps_upto <- findInterval(nl_out, sp)
      seps_in <- diff(c(0, seps_upto))
      seps_in[1] <- seps_in[1] + record_seps
      end <- offset + nl_out - 1                 # offset of each record's newline
      start <- c(record_start, end[-length(end)] + 1)
      line_end <- newlines + findInterval(nl_out, nl)
      line <- c(record_line, line_end[-length(line_end)] + 1)
      before <- b[pmax(nl_out - 1, 1)]
      before[nl_out == 1] <- last_byte
      len <- end - start
      keep <- !(len == 0 | (len == 1 & before == as.raw(13)))
      starts[[k]] <- start[keep]
      ends[[k]] <- end[keep]
      fields[[k]] <- seps_in[keep] + 1
      lines[[k]] <- line[keep]
      record_start <- end[length(end)] + 1
      record_line <- line_end[length(line_end)] + 1
      record_seps <- length(sp) - seps_upto[length(seps_upto)]
    } else {
      record_seps <- record_seps + length(sp)
    }
    quotes <- quotes + length(q)
    newlines <- newlines + length(nl)
    offset <- offset + length(b)
    last_byte <- b[length(b)]
  }
  start <- unlist(starts)
  end <- unlist(ends)
  line <- unlist(lines)
  nfield <- unlist(fields)
  len <- offset - record_start
  if (len > 0 && !(len == 1 && last_byte == as.raw(13))) {
    # a last line without a newline
    start <- c(start, record_start)
    end <- c(end, offset)
    nfield <- c(nfield, record_seps + 1)
    line <- c(line, record_line)
  }
  shape <- list(start = start, end = end, fields = as.integer(nfield), line = as.integer(line),
                nul_line = nul_line)
  # a line of spaces is blank too; it has no separator, and is short
  maybe <- which(shape$fields == 1L & shape$end - shape$start <= 256)
  if (length(maybe)) {
    blank <- maybe[trim_bytes(record_text(path, shape, maybe)) == ""]
    if (length(blank)) shape[1:4] <- lapply(shape[1:4], function(v) v[-blank])
  }
  shape
}

# The text of the given records, from their bytes (a byte-order mark and a
# carriage return left out).
record_text <- function(path, shape, records) {
  con <- file(path, "rb")
  on.exit(close(con))
  vapply(records, function(r) {
    seek(con, shape$start[r])
    b <- readBin(con, "raw", shape$end[r] - shape$start[r])
    if (shape$start[r] == 0 && length(b) >= 3 && identical(b[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) {
      b <- b[-(1:3)]
    }
    if (length(b) && b[length(b)] == as.raw(13)) b <- b[-length(b)]
    text <- rawToChar(b)
    # bytes that are not text in this locale still have to split and show
    if (!validEnc(text)) Encoding(text) <- "bytes"
    text
  }, "")
}

record_fields <- function(path, shape, records, sep) {
  lapply(record_text(path, shape, records), split_fields, sep = sep)
}

# Splits one record at separators outside quotes and removes the quoting,
# as fread reads fields: surrounding white space dropped, "" inside quotes
# one quote.
split_fields <- function(text, sep) {
  if (!grepl("\"", text, fixed = TRUE, useBytes = TRUE)) {
    out <- strsplit(text, sep, fixed = TRUE, useBytes = TRUE)[[1]]
    if (!length(out) || endsWith(text, sep)) out <- c(out, "")
    return(trim_bytes(out))
  }
  chars <- strsplit(text, "", fixed = TRUE, useBytes = TRUE)[[1]]
  quoted <- cumsum(chars == "\"") %% 2 == 1
  cut <- which(chars == sep & !quoted)
  from <- c(1, cut + 1)
  to <- c(cut - 1, length(chars))
  out <- trim_bytes(vapply(seq_along(from), function(i) {
    paste(chars[seq_len(max(0, to[i] - from[i] + 1)) + from[i] - 1], collapse = "")
  }, ""))
  unquote <- grepl('^".*"$', out)
  inner <- substr(out[unquote], 2, nchar(out[unquote], "bytes") - 1)
  out[unquote] <- gsub('""', '"', inner, fixed = TRUE, useBytes = TRUE)
  out
}

trim_bytes <- function(v) gsub("^[ \t\r\n]+|[ \t\r\n]+$", "", v, useBytes = TRUE)

number_pattern <- function(dec) {
  d <- if (dec == ",") "," else "[.]"
  paste0("^[+-]?([0-9]+", d, "?[0-9]*|", d, "[0-9]+)([eE][+-]?[0-9]+)?$")
}

# Number-like for the layout rules: anything that starts as a number does
# (so that a malformed number such as 0x1A or 1,5 is reported as a bad cell
# rather than taken for a label), and so does a missing or infinite value.
looks_numeric <- function(v, dec) {
  grepl(if (dec == ",") "^[+-]?[0-9,]" else "^[+-]?[0-9.]", v, useBytes = TRUE) |
    v %in% c("", "NA", "NaN", "Inf", "-Inf", "+Inf")
}

# A file whose first lines do not split evenly at sep, but do at another
# separator, was written with that one: say what was seen rather than read
# one column of text or a ragged table.
check_separator <- function(file, shape, sep, dec) {
  sample <- seq_len(min(5L, length(shape$line)))
  widths <- shape$fields[sample]
  if (all(widths > 1) && length(unique(widths)) == 1) return(invisible())
  text <- record_text(file, shape, sample)
  others <- c(semicolon = ";", tab = "\t", comma = ",")
  others <- others[others != sep]
  for (what in names(others)) {
    mark <- others[[what]]
    counts <- lengths(regmatches(text, gregexpr(mark, text, fixed = TRUE)))
    if (!(all(counts > 0) && length(unique(counts)) == 1)) next
    shown <- paste0(what, if (counts[1] > 1) "s" else "")
    instead <- if (all(widths == 1)) {
      paste0("no '", sep, "'")
    } else {
      paste0("a varying number of '", sep, "'")
    }
    comma_number <- regmatches(text, regexpr("[0-9]+,[0-9]+", text))
    dec_comma <- mark != "," && length(comma_number) > 0
    file_error(file, "looks ", what, "-separated: each of its first lines has ", counts[1], " ",
               shown, " and ", instead,
               if (dec_comma) paste0(", and numbers such as '", comma_number[1],
                                     "' have a decimal comma"),
               ". Save it with '", sep, "' between fields and '", dec, "' as the decimal ",
               "mark, or read it with read_variables_csv(file, sep = \"",
               if (what == "tab") "\\t" else mark, "\"",
               if (dec_comma) ", dec = \",\"", ").")
  }
}

decide_header <- function(first, header, dec) {
  f1 <- first[[1]]
  f2 <- if (length(first) > 1) first[[2]] else NULL
  # the header of a table written with row names by write.table(): labels,
  # one fewer than the fields of a data line
  write_table <- !is.null(f2) && length(f1) == length(f2) - 1L && any(!looks_numeric(f1, dec))
  if (!is.na(header)) {
    return(list(header = header, names = NA, write_table = header && write_table,
                why = c(header = paste0("line 1 is ", if (header) "a header" else "data",
                                        ", as asked"))))
  }
  rest <- f1[-1]
  counted <- if (length(f1) && looks_numeric(f1[1], dec) && f1[1] != "") f1 else rest
  numbers <- suppressWarnings(as.numeric(counted))
  why <- if (write_table) {
    "line 1 is a header: it has one field fewer than line 2, as a header over row names does"
  } else if (length(rest) && any(!looks_numeric(rest, dec))) {
    paste0("line 1 is a header: it holds text ('", rest[!looks_numeric(rest, dec)][1], "')")
  } else if (length(f1) > 1 && f1[1] == "" && !is.null(f2) && f2[1] != "") {
    "line 1 is a header: its first field is empty, as a header over a names column is"
  } else if (length(f1) > 1 && !looks_numeric(f1[1], dec) && !is.null(f2) &&
             looks_numeric(f2[1], dec) && f2[1] != "") {
    paste0("line 1 is a header: its first field '", f1[1], "' is text over a column of numbers")
  } else if (length(counted) >= 4 && !anyNA(numbers) && all(numbers == round(numbers)) &&
             all(diff(numbers) == 1)) {
    paste0("line 1 is a header: its fields ", counted[1], " to ", counted[length(counted)],
           " count up by one, labels of the observations rather than a variable")
  } else {
    NA_character_
  }
  list(header = !is.na(why), names = NA, write_table = write_table,
       why = c(header = if (is.na(why)) "line 1 is data: it holds only numbers" else why))
}

check_rectangle <- function(file, shape, header) {
  n <- shape$fields
  data <- if (header) seq_along(n)[-1] else seq_along(n)
  if (!length(data)) return()
  width <- n[data[1]]
  odd <- data[n[data] != width]
  if (length(odd)) {
    r <- odd[1]
    file_error(file, "line ", shape$line[r], " has ", n[r], " fields where line ",
               shape$line[data[1]], " has ", width,
               if (length(odd) > 1) paste0(" (", length(odd) - 1, " more lines differ)"),
               ". Every line must hold one value per observation.")
  }
  if (header && !(n[1] == width || n[1] == width - 1)) {
    file_error(file, "line 1, the header, has ", n[1], " fields where the data lines have ",
               width, ".")
  }
}

names_header_pattern <- paste0(
  "^(|id|ids|name|names|row|rows|rowid|row[._ ]?names?|rownames?|variables?|var|vars|",
  "markers?|snps?|rsid|genes?|probes?|features?|labels?|x|v1|[.][.][.]1)$"
)

decide_names <- function(layout, first, column1, names, dec) {
  p <- length(column1)
  why <- if (!is.na(names)) {
    paste0("column 1 is ", if (names) "names" else "data", ", as asked")
  } else if (layout$write_table) {
    "column 1 is names: the header has no field over it"
  } else if (layout$header && grepl(names_header_pattern, first[[1]][1], ignore.case = TRUE)) {
    if (first[[1]][1] == "") "column 1 is names: its header is empty"
    else paste0("column 1 is names: its header is '", first[[1]][1], "'")
  } else if (layout$header && odd_first_label(first[[1]], dec)) {
    paste0("column 1 is names: its header '", first[[1]][1],
           "' is unlike the labels of the observations ('", first[[1]][2], "', ...)")
  } else if (is.character(column1) || is.logical(column1)) {
    text <- as.character(column1)
    if (mean(looks_numeric(text, dec)) < 0.5) {
      paste0("column 1 is names: it holds text ('", text[!looks_numeric(text, dec)][1], "')")
    } else {
      NA_character_
    }
  } else if (p >= 3 && !anyNA(column1) && isTRUE(all(column1 == seq_len(p)))) {
    paste0("column 1 is names: it holds the row numbers 1 to ", p)
  } else {
    NA_character_
  }
  layout$names <- if (!is.na(names)) names else layout$write_table || !is.na(why)
  if (is.na(why)) why <- "column 1 is data: it holds numbers under no names header"
  layout$why <- c(layout$why, names = why)
  layout$write_table <- NULL
  layout
}

# A header whose labels over the observations are numbers (years) or one
# stem numbered (o1, o2, ...; obs001, obs002, ...), over a first column whose
# label is text of another form: that column is not an observation.
odd_first_label <- function(labels, dec) {
  rest <- labels[-1]
  if (length(rest) < 2 || looks_numeric(labels[1], dec)) return(FALSE)
  if (all(looks_numeric(rest, dec) & rest != "")) return(TRUE)
  stem <- sub("[0-9]+$", "", rest)
  numbered <- grepl("[0-9]$", rest) & stem != ""
  all(numbered) && length(unique(stem)) == 1 && !startsWith(labels[1], stem[1])
}

# The first cell, in reading order, that is not a finite number: row and
# column among the data cells. fread leaves a column of text (or of TRUE and
# FALSE) for anything it cannot read as a number, so only those columns and
# the missing or infinite values of the others need a look.
first_bad_cell <- function(cells, dec) {
  best <- NULL
  pattern <- number_pattern(dec)
  for (j in seq_along(cells)) {
    v <- cells[[j]]
    bad <- if (is.numeric(v)) {
      which(!is.finite(v))
    } else {
      text <- as.character(v)
      value <- suppressWarnings(as.numeric(if (dec == ",") sub(",", ".", text, fixed = TRUE) else text))
      which(!(grepl(pattern, text) & is.finite(value)))
    }
    if (length(bad) && (is.null(best) || bad[1] < best$row)) best <- list(row = bad[1], col = j)
  }
  best
}

column_label <- function(first, header, field) {
  if (!header) return("")
  label <- first[[1]][field]
  if (is.na(label) || label == "") "" else paste0(" ('", label, "')")
}

header_labels <- function(f1, data_cols) {
  labels <- if (length(f1) < max(data_cols)) c("", f1) else f1
  labels[data_cols]
}

describe_cell <- function(text, dec) {
  if (is.na(text) || text == "") return("is empty")
  if (text == "NA") return("is NA, a missing value")
  shown <- iconv(text, if (Encoding(text) == "bytes") "latin1" else "", "ASCII", sub = "byte")
  if (is.na(shown)) shown <- text
  shown <- encodeString(shown)
  if (nchar(shown) > 40) shown <- paste0(substr(shown, 1, 37), "...")
  hint <- if (grepl("^[+-]?0[xX][0-9a-fA-F]+$", text)) {
    " (hexadecimal is not read as a number)"
  } else if (dec == "." && grepl("^[+-]?[0-9]+,[0-9]+$", text)) {
    " (a decimal comma? read the file with dec = \",\" and another sep)"
  } else if (grepl(number_pattern(dec), text)) {
    " (beyond the range of doubles)"
  } else {
    ""
  }
  paste0("holds '", shown, "', which is not a finite number", hint)
}

# read_variables_csv(): a file is read as the rectangle of numbers it holds,
# or refused with the line and column of what is wrong; the header and the
# names column follow the documented rules.

csv_file <- function(lines, ext = ".csv") {
  path <- tempfile(fileext = ext)
  con <- file(path, "wb")
  writeBin(charToRaw(paste0(paste(lines, collapse = "\n"), "\n")), con)
  close(con)
  path
}

read_error <- function(path, ...) {
  err <- tryCatch({
    read_variables_csv(path, ...)
    NULL
  }, error = function(e) e)
  expect_s3_class(err, "quorvex_file_error")
  if (is.null(err)) "" else conditionMessage(err)
}

test_that("header and names follow the rules, each with its reason", {
  cases <- list(
    # lines, arguments, values, row names, column names, words of the reasons
    list(c("1990,1991,1992,1993", "1,2,0,1", "2,1,1,0"), list(),
         rbind(c(1, 2, 0, 1), c(2, 1, 1, 0)), NULL, c("1990", "1991", "1992", "1993"),
         "count up by one"),
    list(c("1990,1991,1992,1993", "1,2,0,1", "2,1,1,0"), list(header = FALSE),
         rbind(1990:1993, c(1, 2, 0, 1), c(2, 1, 1, 0)), NULL, NULL, "as asked"),
    list(c("id,o1,o2", "101,1,2", "102,3,4"), list(),
         rbind(c(1, 2), c(3, 4)), c("101", "102"), c("o1", "o2"), "its header is 'id'"),
    list(c("SNP,o1,o2", "7,1,2", "9,3,4"), list(), rbind(c(1, 2), c(3, 4)), c("7", "9"),
         c("o1", "o2"), "its header is 'SNP'"),
    list(c("sample,obs1,obs2", "101,1,2", "102,3,4"), list(), rbind(c(1, 2), c(3, 4)),
         c("101", "102"), c("obs1", "obs2"), "unlike the labels of the observations"),
    list(c("trait,1990,1991", "5,1,2", "7,3,4"), list(), rbind(c(1, 2), c(3, 4)),
         c("5", "7"), c("1990", "1991"), "unlike the labels of the observations"),
    list(c("a,b,c", "5,1,2", "7,3,4"), list(), rbind(c(5, 1, 2), c(7, 3, 4)),
         NULL, c("a", "b", "c"), "column 1 is data"),
    list(c("\"\",\"V1\",\"V2\"", "\"1\",2,3", "\"2\",5,6", "\"3\",1,1"), list(),
         rbind(c(2, 3), c(5, 6), c(1, 1)), c("1", "2", "3"), c("V1", "V2"), "header is empty"),
    list(c("1,0.5,2", "2,1,1", "3,2,0"), list(),
         rbind(c(0.5, 2), c(1, 1), c(2, 0)), c("1", "2", "3"), NULL, "row numbers 1 to 3"),
    list(c("1,0.5,2", "2,1,1", "3,2,0"), list(names = FALSE),
         rbind(c(1, 0.5, 2), c(2, 1, 1), c(3, 2, 0)), NULL, NULL, "as asked"),
    list(c("V1,V2", "a,1,2", "b,3,4"), list(),
         rbind(c(1, 2), c(3, 4)), c("a", "b"), c("V1", "V2"), "one field fewer"),
    list(c(",2001,2002", "g1,1,2", "g2,3,4"), list(),
         rbind(c(1, 2), c(3, 4)), c("g1", "g2"), c("2001", "2002"), "first field is empty"),
    list(c("m1,0,1,2", "m2,1,1,0"), list(),
         rbind(c(0, 1, 2), c(1, 1, 0)), c("m1", "m2"), NULL, "holds text ('m1')"),
    list(c("0,1,2", "", "2,2,1", "1,0,0"), list(),
         rbind(c(0, 1, 2), c(2, 2, 1), c(1, 0, 0)), NULL, NULL, "only numbers"),
    list(c("\xef\xbb\xbfid,a", "g1,1e-3", "g2,-2.5E2"), list(),
         rbind(1e-3, -250), c("g1", "g2"), "a", "header is 'id'"),
    list(c("a;b", "x;1,5;2", "y;3;4,25"), list(sep = ";", dec = ","),
         rbind(c(1.5, 2), c(3, 4.25)), c("x", "y"), c("a", "b"), "one field fewer")
  )
  for (case in cases) {
    got <- do.call(read_variables_csv, c(list(csv_file(case[[1]])), case[[2]]))
    info <- paste(case[[1]], collapse = " | ")
    expect_identical(unname(got[, , drop = FALSE]) + 0, unname(case[[3]]) + 0, info = info)
    expect_identical(rownames(got), case[[4]], info = info)
    expect_identical(colnames(got), case[[5]], info = info)
    expect_true(any(grepl(case[[6]], attr(got, "layout")$why, fixed = TRUE)), info = info)
  }
})

test_that("a file from write.csv reads back as its matrix, not with an extra observation", {
  set.seed(5)
  x <- matrix(rbinom(300 * 40, 2, 0.3), 300)
  path <- tempfile(fileext = ".csv")
  utils::write.csv(x, path)
  got <- read_variables_csv(path)
  expect_identical(dim(got), dim(x))
  expect_identical(unname(got[, ]), unname(x) + 0)
  expect_identical(rownames(got), as.character(1:300))
  # and so the threshold is that of the 300 markers
  expect_identical(critical_value(got)$crit, critical_value(x)$crit)
})

test_that("what cannot be read is named by its line and column", {
  cases <- list(
    list(c("1,2,3", "4,5,6,7", "8,9,10"), "line 2 has 4 fields where line 1 has 3."),
    list(c("1,2,3", "4,5", "8,9,10", "1,1"), "line 2 has 2 fields where line 1 has 3 (1 more lines differ)."),
    list(c("1,2,3", "", "", "4,5,6,"), "line 4 has 4 fields where line 1 has 3."),
    list(c("a,b,c", "1,2,x", "3,4,5"), "line 2, column 3 ('c') holds 'x', which is not a finite number."),
    list(c("1,0x1A,3", "4,5,6"), "line 1, column 2 holds '0x1A', which is not a finite number (hexadecimal"),
    list(c("1,\"1,5\",3", "4,5,6"), "holds '1,5', which is not a finite number (a decimal comma?"),
    list(c("id,o1,o2,o3", "g1,1,2,3", "g2,1,,3"), "line 3, column 3 ('o2') is empty."),
    list(c("id,o1,o2", "g1,1,NA", "g2,1,2"), "line 2, column 3 ('o2') is NA, a missing value."),
    list(c("1,2,3", "4,1e999,6"), "line 2, column 2 holds '1e999', which is not a finite number (beyond"),
    list(c("1,2,3", "4,Inf,6"), "line 2, column 2 holds 'Inf'"),
    # a quoted name that wraps onto the next line: lines are the file's own
    list(c("\"gene\none\",1,2", "g2,3,4", "", "g3,5,x"), "line 5, column 3 holds 'x'"),
    list(c("id,a,b", "g1,1,caf\xe9", "g2,1,2"), "holds 'caf<e9>'"),
    list(c("1,2", "3,\x01,4"), "line 2 has 3 fields"),
    list(c("1,2,3", "x,5,6", "7,8,9", "1,1,1"),
         "line 2, column 1 holds 'x', which is not a finite number. Every cell must be a finite number: rows are variables, columns observations (a first column of names needs names = TRUE)."),
    list(c("a;b;c", "1,5;2,5;3,5", "1,1;2,2;3,3"),
         "looks semicolon-separated: each of its first lines has 2 semicolons and a varying number of ',', and numbers such as '1,5' have a decimal comma."),
    list(c("1\t2\t3", "4\t5\t6"), "looks tab-separated: each of its first lines has 2 tabs and no ','."),
    list(c("1,2,3"), "has only 1 data line"),
    list(c("o1,o2,o3"), "has a header but no data lines"),
    list(c("", " "), "holds no data"),
    list(c("id", "a", "b"), "has only one column, which is taken as names")
  )
  for (case in cases) {
    msg <- read_error(csv_file(case[[1]]))
    expect_true(grepl(case[[2]], msg, fixed = TRUE), info = paste(msg, "\nwanted:", case[[2]]))
  }
  nul <- tempfile()
  writeBin(c(charToRaw("1,2\n3,"), as.raw(0), charToRaw(",4\n")), nul)
  expect_match(read_error(nul), "line 2 holds a NUL byte", fixed = TRUE)
  expect_match(read_error(tempfile()), "does not exist.", fixed = TRUE)
  expect_match(read_error(tempdir()), "is a directory", fixed = TRUE)
  expect_match(read_error(csv_file(character(0))), "holds no data", fixed = TRUE)
})

test_that("the arguments are checked", {
  path <- csv_file(c("1,2", "3,4"))
  cases <- list(
    list(list(file = 1), "file must be the path of a CSV file"),
    list(list(path, header = "yes"), "header must be TRUE, FALSE or NA"),
    list(list(path, names = c(TRUE, FALSE)), "names must be TRUE, FALSE or NA"),
    list(list(path, sep = ",,"), "sep must be one character"),
    list(list(path, dec = ";"), "dec must be \".\" or \",\""),
    list(list(path, dec = ","), "dec must be \".\" or \",\" and differ from sep")
  )
  for (case in cases) {
    err <- tryCatch(do.call(read_variables_csv, case[[1]]), error = function(e) e)
    expect_s3_class(err, "quorvex_argument_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
  }
})

test_that("the shape of a file does not depend on where its chunks are cut", {
  lines <- c("\"id\",\"a\",\"b\"", "\"g,1\",1,2\r", "", "\"g\n2\",3,\"4\"\r", "g3,5,6")
  path <- csv_file(lines)
  whole <- quorvex:::scan_records(path, ",")
  expect_identical(whole$line, c(1L, 2L, 4L, 6L))
  expect_identical(whole$fields, rep(3L, 4))
  for (chunk in c(1, 2, 3, 5, 8, 13)) {
    expect_identical(quorvex:::scan_records(path, ",", chunk = chunk), whole,
                     info = paste("chunk", chunk))
  }
  got <- read_variables_csv(path)
  expect_identical(rownames(got), c("g,1", "g\n2", "g3"))
  expect_identical(unname(got[, ]), rbind(c(1, 2), c(3, 4), c(5, 6)))
})

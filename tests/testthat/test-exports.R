# What the shared library shows to other native code: the fixed names and the
# init routine. The test and benchmark hooks are reached through the
# registration table only, so hiding them must not lose them.

test_that("the library exports the fixed names and no hooks", {
  skip_on_os(c("windows", "mac"))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  so <- getLoadedDLLs()[["quorvex"]][["path"]]
  lines <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(lines), " +")
  type <- vapply(fields, function(f) f[length(f) - 1L], "")
  name <- vapply(fields, function(f) f[length(f)], "")
  fixed <- c("R_init_quorvex", "bvndfun", "file5d5320db", "file640c223a", "pnorm5", "probfun")
  expect_setequal(name[type == "T"], fixed)
  # neither a hook nor a C++ function of the package, whatever its type
  expect_identical(setdiff(grep("quorvex", name, value = TRUE), "R_init_quorvex"),
                   character())
})

test_that("every hook is still registered and callable by name", {
  routines <- getDLLRegisteredRoutines("quorvex")$.Call
  hooks <- grep("^quorvex_", names(routines), value = TRUE)
  expect_true(length(hooks) > 0)
  for (hook in hooks) expect_true(is.loaded(hook, PACKAGE = "quorvex"), info = hook)
  expect_equal(.Call("quorvex_pnorm5", 0, PACKAGE = "quorvex"), 0.5, tolerance = 1e-8)
})

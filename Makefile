# Everything a new user needs: `make demo` runs the main job, `make test` runs
# the tests. Both install missing dependencies and install the package into
# the project-local library .lib/ first, and only when a source changed.
#
#   make test                  fast tier (well under a minute)
#   make test-heavy            both tiers: gctorture, stress, scripts, genome
#   make document              man/ and NAMESPACE from the roxygen comments
#   make demo ARGS="..."       the command-line script
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
BUILD := $(CURDIR)/.build
export R_LIBS := $(LIB)
# R's own make compiles the objects on several cores unless make was given -j.
JOBS ?= 8
RMAKEFLAGS := $(if $(findstring j,$(MAKEFLAGS)),$(MAKEFLAGS),-j$(JOBS))

SOURCES := DESCRIPTION NAMESPACE configure $(wildcard R/*.R) $(wildcard src/*.cpp) \
  $(wildcard src/*.h) src/Makevars.in src/exports.map $(shell find inst man vignettes -type f -not -path 'inst/doc/*' 2>/dev/null)
STAMP := $(LIB)/quorvex/.installed
# R CMD INSTALL of a source tree indexes only vignettes already built into
# inst/doc (as R CMD build leaves them), so the vignette is built there once
# per change of its source and the package reinstalled to index it.
VIGNETTE := inst/doc/quorvex.html

.PHONY: deps install test test-heavy demo bench check document document-check format clean

deps:
	@sh tools/deps.sh

# R CMD INSTALL recompiles an object only when its .cpp is newer, never when
# a header it includes changed. tools/depend.sh lists each object's headers
# (the compiler's own dependency scan) and deletes the objects older than one
# of them, and those compiled by another build (other flags), before R's
# make runs. The + hands make's job slots to R's own make.
install: $(STAMP) $(VIGNETTE)

$(STAMP): $(SOURCES) tools/depend.sh
	@sh tools/deps.sh
	@mkdir -p $(LIB) $(BUILD)
	@sh tools/depend.sh
	+@MAKEFLAGS="$(RMAKEFLAGS)" $(R) CMD INSTALL --no-multiarch --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 \
	  || { cat $(LIB)/install.log; exit 1; }
	@sh tools/depend.sh record
	@touch $@

$(VIGNETTE): vignettes/quorvex.Rmd | $(STAMP)
	@mkdir -p inst/doc
	@cp vignettes/quorvex.Rmd inst/doc/quorvex.Rmd
	@cd inst/doc && $(RSCRIPT) -e 'tools::buildVignette("quorvex.Rmd", tangle = TRUE)' \
	  >$(LIB)/vignette.log 2>&1 || { cat $(LIB)/vignette.log; exit 1; }
	+@MAKEFLAGS="$(RMAKEFLAGS)" $(R) CMD INSTALL --no-multiarch --no-test-load --library=$(LIB) . \
	  >$(LIB)/install.log 2>&1 || { cat $(LIB)/install.log; exit 1; }
	@sh tools/depend.sh record
	@touch $(STAMP)

test: install
	@$(RSCRIPT) tools/run-tests.R

test-heavy: install
	@QUORVEX_TEST_HEAVY=true $(RSCRIPT) tools/run-tests.R

demo: install
	@$(RSCRIPT) inst/scripts/threshold.R $(ARGS)

bench: install
	@for f in bench/*.R; do echo "== $$f"; $(RSCRIPT) $$f || exit 1; done

check:
	@bash tools/check.sh

# roxygen reads the installed package (no compile in src/ at other flags).
document: install
	@$(RSCRIPT) tools/document.R
	@$(MAKE) --no-print-directory install

# Fails when man/ or NAMESPACE differ from what the comments give.
document-check: install
	@$(RSCRIPT) tools/document.R --check

format:
	@clang-format -i src/*.cpp src/*.h

clean:
	@rm -rf $(LIB) $(BUILD) src/*.o src/*.so quorvex_*.tar.gz quorvex.Rcheck

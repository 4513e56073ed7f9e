# Everything a new user needs: `make demo` runs the main job, `make test` runs
# the tests. Both install missing dependencies and install the package into
# the project-local library .lib/ first.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
export R_LIBS := $(LIB)

.PHONY: deps install test demo bench check format clean

deps:
	@sh tools/deps.sh

# --preclean: objects left in src/ by another build (roxygen's load_all
# compiles at -O0, the sanitizer build with other flags) are never reused.
# The + hands make's job slots to R's own make.
install: deps
	@mkdir -p $(LIB)
	+@$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) . >$(LIB)/install.log 2>&1 \
	  || { cat $(LIB)/install.log; exit 1; }

test: install
	@$(RSCRIPT) tools/run-tests.R

demo: install
	@$(RSCRIPT) inst/scripts/threshold.R $(ARGS)

bench: install
	@for f in bench/*.R; do echo "== $$f"; $(RSCRIPT) $$f || exit 1; done

check:
	@bash tools/check.sh

format:
	@clang-format -i src/*.cpp src/*.h

clean:
	@rm -rf $(LIB) src/*.o src/*.so quorvex_*.tar.gz quorvex.Rcheck

#!/bin/sh
# Installs what the package, its tests and its vignette need: R packages from
# Debian's packages when run as root on Debian, otherwise it says what to run.
# BEDMatrix (a suggestion, for its memory-mapped genotypes) is not packaged by
# Debian; it is built from CRAN into the project library when missing, and
# its tests are skipped if that is not possible; so is pgenlibr (the PLINK 2
# reader). The genotype formats need zlib, libzstd and htslib headers and
# pkg-config to find them, and their real-client tests run Debian's plink2, as
# the association results' tests run plink2 and plink1.9: all installed from
# Debian's packages when missing. `sh tools/deps.sh check`
# also installs what a complete R CMD check --as-cran runs: qpdf and
# checkbashisms (from devscripts).
pkgs="testthat mvtnorm data.table future future.apply progressr knitr rmarkdown $QUORVEX_EXTRA_DEPS"
need=""
for pkg in $pkgs; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1 \
    || need="$need $pkg"
done
debs=""
cran=""
for pkg in $need; do
  debs="$debs r-cran-$(echo "$pkg" | tr 'A-Z' 'a-z')"
  cran="$cran${cran:+, }\"$pkg\""
done
command -v pandoc >/dev/null 2>&1 || debs="$debs pandoc"
command -v pkg-config >/dev/null 2>&1 || debs="$debs pkg-config"
command -v plink2 >/dev/null 2>&1 || debs="$debs plink2"
command -v plink1.9 >/dev/null 2>&1 || debs="$debs plink1.9"
for lib in zlib:zlib1g-dev libzstd:libzstd-dev htslib:libhts-dev libdeflate:libdeflate-dev; do
  pkg-config --exists "${lib%%:*}" 2>/dev/null || debs="$debs ${lib#*:}"
done
if [ "${1:-}" = check ]; then
  command -v qpdf >/dev/null 2>&1 || debs="$debs qpdf"
  command -v checkbashisms >/dev/null 2>&1 || debs="$debs devscripts"
fi
Rscript -e "quit(status = !requireNamespace('Rcpp', quietly = TRUE))" >/dev/null 2>&1 \
  || debs="$debs r-cran-rcpp"
if [ -n "$debs" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing$debs"
    apt-get update -qq >/dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $debs >/dev/null ||
      { echo "apt-get could not install$debs"; exit 1; }
  elif [ -n "$need" ]; then
    echo "quorvex needs these R packages:$need"
    echo "  on Debian or Ubuntu:  sudo apt-get install$debs"
    echo "  anywhere, in R:       install.packages(c($cran))"
    exit 1
  fi
fi
lib=${R_LIBS:-}
for pkg in BEDMatrix pgenlibr; do
  if [ -n "$lib" ] && ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    mkdir -p "$lib"
    log="$lib/$(echo "$pkg" | tr 'A-Z' 'a-z')-install.log"
    echo "building $pkg from CRAN into $lib (its tests are skipped if this fails)"
    Rscript -e "install.packages('$pkg', lib = '$lib', quiet = TRUE)" >"$log" 2>&1 \
      || echo "$pkg could not be built; see $log"
  fi
done
exit 0

#!/bin/sh
# Installs the R packages the tests need: from Debian's packages when run as
# root on Debian, otherwise it says what to run.
pkgs="testthat mvtnorm $QUORVEX_EXTRA_DEPS"
need=""
for pkg in $pkgs; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1 \
    || need="$need $pkg"
done
[ -z "$need" ] && exit 0
debs=""
cran=""
for pkg in $need; do
  debs="$debs r-cran-$(echo "$pkg" | tr 'A-Z' 'a-z')"
  cran="$cran${cran:+, }\"$pkg\""
done
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing$debs"
  apt-get update -qq >/dev/null &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $debs >/dev/null ||
    { echo "apt-get could not install$debs"; exit 1; }
else
  echo "quorvex needs these R packages:$need"
  echo "  on Debian or Ubuntu:  sudo apt-get install$debs"
  echo "  anywhere, in R:       install.packages(c($cran))"
  exit 1
fi

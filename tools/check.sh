#!/usr/bin/env bash
# R CMD build and R CMD check --no-manual in a scratch folder; fails on any
# ERROR or WARNING (a NOTE, such as the one about native routine
# registration, is fine).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build --no-build-vignettes "$src" >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls quorvex_*.tar.gz)
status=0
R CMD check --no-manual "$tarball" >check.log 2>&1 || status=$?
grep -E '^\* checking|^Status|NOTE|WARNING|ERROR' check.log | grep -vE '\.\.\. OK$' || true
if [ $status -ne 0 ] || grep -qE '^\* .*(WARNING|ERROR)$|^Status: .*(WARNING|ERROR)' check.log; then
  cat check.log
  for f in quorvex.Rcheck/00install.out quorvex.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$f" ] && tail -40 "$f"
  done
  echo "R CMD check found an ERROR or a WARNING"
  exit 1
fi
echo "R CMD check: no ERROR, no WARNING"

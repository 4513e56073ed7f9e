#!/usr/bin/env bash
# Runs the tests that call the .Call entries under valgrind's memcheck, and a
# shorter hostile-argument run in the same process (a child R process would
# run without valgrind). Fails on any memcheck error: an invalid read or
# write, a use of freed memory, a branch on memory never written. Reports
# that belong to R itself are suppressed by tools/valgrind-r.supp. The
# package is built with -g -O1 into a library of its own, so that reports
# name source lines. Slow (a few minutes); not part of every CI run.
#
# Usage: bash tools/valgrind.sh [test filter]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
filter=${1:-'frame|standardize|chain-bound|entry-normal|band_sums|cormat'}
work=$(mktemp -d)
# A child process a test started (a future worker, say) may still be
# exiting into the scratch folder when the run ends: the clean-up waits a
# moment and tries again, and never turns a finished run into a failure.
trap 'rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; } || true' EXIT
mkdir -p "$work/pkg" "$work/lib"
tar -C "$src" --exclude=./.git --exclude=./.lib --exclude=./.build --exclude='*.o' \
  --exclude='*.so' --exclude=./quorvex.Rcheck --exclude='./quorvex_*.tar.gz' -cf - . |
  tar -C "$work/pkg" -xf -
printf 'CXX17FLAGS = -g -O1\n' >"$work/Makevars"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --library="$work/lib" \
  "$work/pkg" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

cat >"$work/run.R" <<RUN
suppressPackageStartupMessages(library(testthat))
suppressPackageStartupMessages(library(quorvex, lib.loc = "$work/lib"))
setwd("$work/pkg")
res <- as.data.frame(test_dir("tests/testthat", package = "quorvex", load_package = "installed",
                              filter = "$filter", reporter = "summary",
                              stop_on_failure = FALSE))
failed <- sum(res\$failed) + sum(res\$error)
cat(sprintf("%d passed, %d failed\n", sum(res\$passed), failed))
source("tests/testthat/helper-entries.R")
source("tests/testthat/helper-reliability.R")
hostile <- hostile_run(100L)
cat(sprintf("hostile calls: %d, rule broken: %d\n", hostile\$calls, length(hostile\$problems)))
writeLines(head(hostile\$problems, 20))
quit(status = if (failed > 0 || length(hostile\$problems) > 0) 1 else 0)
RUN

status=0
R_LIBS="$work/lib" R --vanilla -d "valgrind --tool=memcheck --error-exitcode=99 \
  --suppressions=$src/tools/valgrind-r.supp --leak-check=no --track-origins=yes \
  --num-callers=30 --log-file=$work/memcheck.%p.log" -f "$work/run.R" \
  >"$work/run.log" 2>&1 || status=$?
grep -E 'passed, [0-9]+ failed|hostile calls' "$work/run.log" || true
summaries=$(cat "$work"/memcheck.*.log | grep -E 'ERROR SUMMARY: [0-9]+' || true)
errors=$(echo "$summaries" | sed -nE 's/.*ERROR SUMMARY: ([0-9]+).*/\1/p' | awk '{s += $1} END {print s + 0}')
# no summary at all would mean that memcheck never ran
if [ "$status" -ne 0 ] || [ "$errors" -ne 0 ] || [ -z "$summaries" ]; then
  tail -n 40 "$work/run.log"
  cat "$work"/memcheck.*.log | grep -vE '^==[0-9]+== *$' | head -n 120
  echo "valgrind run failed (exit status $status, $errors memcheck errors)"
  exit 1
fi
echo "valgrind: no memcheck error"

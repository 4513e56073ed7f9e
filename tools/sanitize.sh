#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a library of its own and runs the whole test suite against it, with the
# sanitizer runtimes preloaded into R (R itself is not instrumented, so the
# runtimes must be in the process before R's own malloc calls). Fails on a
# failing test and on any sanitizer report, including one from a child R
# process that a test starts: every report is also written to a log file,
# and any such file fails the run.
#
# The package's own Makevars stay as they are; the flags come in through a
# private R_MAKEVARS_USER file. Usage: bash tools/sanitize.sh [package source]
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
work=$(mktemp -d)
# A child process a test started (a future worker, say) may still be
# exiting into the scratch folder when the run ends: the clean-up waits a
# moment and tries again, and never turns a finished run into a failure.
trap 'rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; } || true' EXIT
cxx=$(R CMD config CXX17 | awk '{print $1}')
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

cat >"$work/Makevars" <<EOF
CXX17 = $cxx $san
CXX17FLAGS = -g -O1
SHLIB_CXX17LD = $cxx $san -std=gnu++17
EOF

# A clean copy, so that objects of an ordinary build in src/ are not reused.
mkdir -p "$work/pkg" "$work/lib" "$work/logs"
tar -C "$src" --exclude=./.git --exclude=./.lib --exclude=./.build --exclude='*.o' \
  --exclude='*.so' --exclude=./quorvex.Rcheck --exclude='./quorvex_*.tar.gz' -cf - . |
  tar -C "$work/pkg" -xf -

if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --no-test-load --library="$work/lib" \
  "$work/pkg" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "sanitizer build failed"
  exit 1
fi
grep -q -- '-fsanitize=address' "$work/install.log" ||
  { cat "$work/install.log"; echo "the sanitizer flags did not reach the compiler"; exit 1; }

libasan=$($cxx -print-file-name=libasan.so)
libubsan=$($cxx -print-file-name=libubsan.so)
# R's own allocations come before the library is loaded and are freed by
# R's exit without care for leaks; those are not this package's to report.
export LD_PRELOAD="$(readlink -f "$libasan") $(readlink -f "$libubsan")"
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:abort_on_error=1:log_path=$work/logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/logs/ubsan"
export R_LIBS="$work/lib"

status=0
(cd "$work/pkg" && Rscript tools/run-tests.R) >"$work/tests.log" 2>&1 || status=$?
unset LD_PRELOAD
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$work/tests.log" | tail -n 1 || true)
reports=$(ls "$work/logs" 2>/dev/null | wc -l)
if [ "$status" -ne 0 ] || [ -z "$summary" ] || [ "$reports" -ne 0 ]; then
  tail -n 60 "$work/tests.log"
  for f in "$work"/logs/*; do
    [ -f "$f" ] && { echo "== $f"; head -n 80 "$f"; }
  done
  echo "sanitizer run failed (exit status $status, $reports sanitizer reports)"
  exit 1
fi
echo "sanitizer run: $summary, no sanitizer report"

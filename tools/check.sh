#!/usr/bin/env bash
# R CMD build and R CMD check --as-cran in a scratch folder. Fails on any
# ERROR or WARNING and on any NOTE except those this kind of machine causes
# by itself, listed in `allowed` below with the text R prints for them: no
# way to verify the clock (no network time), and no LaTeX (then the manual is
# left out with --no-manual, and nothing else is excused for it). The CRAN
# incoming checks ask the network about the package name and are left out.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# Suggested packages that deps.sh had to build (BEDMatrix) live in .lib/.
[ -d "$src/.lib" ] && export R_LIBS="${R_LIBS:-$src/.lib}"
sh "$src/tools/deps.sh" check
work=$(mktemp -d)
# A child process a test started (a future worker, say) may still be
# exiting into the scratch folder when the run ends: the clean-up waits a
# moment and tries again, and never turns a finished run into a failure.
trap 'rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; } || true' EXIT
cd "$work"
R CMD build "$src" >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls quorvex_*.tar.gz)
opts=(--as-cran)
command -v pdflatex >/dev/null 2>&1 || opts+=(--no-manual)
status=0
# R compiles with -g, and the library's debug information is most of its
# installed size (8.0 MB with it, 0.6 MB without, at this writing). CRAN's
# binary builds strip it; so does this check's install, keeping the symbol
# table that the compiled-code check reads (--strip-unneeded, R's default,
# would remove that too and leave nm with "no symbols").
_R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
  _R_CHECK_CRAN_INCOMING_=false R CMD check "${opts[@]}" "$tarball" >check.log 2>&1 || status=$?

allowed=(
  "checking for future file timestamps ... NOTE|unable to verify current time"
)
# Each NOTE, WARNING or ERROR as one line: its "checking" line, a bar, and
# the first line of what R says about it. R puts the verdict at the end of
# the "checking" line or, after a long check, alone on a line of its own.
findings=$(awk '
  function flush() { if (head != "" && verdict != "") print head " ... " verdict "|" first
                     head = ""; verdict = ""; first = "" }
  /^\* / { flush(); head = substr($0, 3); sub(/ \.\.\..*$/, "", head)
           if (match($0, / (NOTE|WARNING|ERROR)$/)) verdict = substr($0, RSTART + 1)
           next }
  /^ *(NOTE|WARNING|ERROR)$/ { verdict = $1; next }
  verdict != "" && first == "" && NF { first = $0; sub(/^ +/, "", first) }
  END { flush() }' quorvex.Rcheck/00check.log 2>/dev/null || true)
unexpected=""
while IFS= read -r line; do
  [ -n "$line" ] || continue
  ok=no
  for a in "${allowed[@]}"; do [ "$line" = "$a" ] && ok=yes; done
  if [ $ok = yes ]; then echo "allowed on this machine: $line"; else unexpected="$unexpected$line"$'\n'; fi
done <<<"$findings"
grep -E '^Status' check.log || true
# The status line counts as well, in case R words a finding in a way the
# scan above misses.
notes=$(grep -E '^Status' check.log | grep -oE '[0-9]+ NOTE' | grep -oE '^[0-9]+' || true)
seen_notes=$(printf '%s\n' "$findings" | grep -c ' \.\.\. NOTE|' || true)
if grep -qE '^Status: .*(WARNING|ERROR)' check.log || [ "${notes:-0}" -ne "$seen_notes" ]; then
  unexpected="$unexpected(the status line: $(grep -E '^Status' check.log))"$'\n'
fi
if [ $status -ne 0 ] || [ -n "$unexpected" ]; then
  cat check.log
  for f in quorvex.Rcheck/00install.out quorvex.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$f" ] && tail -40 "$f"
  done
  printf 'R CMD check found:\n%s' "${unexpected:-a failure (exit status $status)}"
  echo
  exit 1
fi
echo "R CMD check --as-cran ${opts[*]:1}: no ERROR, no WARNING, no NOTE but the allowed ones"

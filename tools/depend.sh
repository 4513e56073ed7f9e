#!/bin/sh
# Before an incremental R CMD INSTALL (see the Makefile): R's make rebuilds an
# object only when its .cpp is newer, so this deletes every object that is
# older than a header it includes (from the compiler's own scan, -MM), and
# every object that another build wrote (one whose checksum differs from the
# one recorded after our last build, e.g. pkgbuild's -O0 objects), so that
# R's make rebuilds exactly those. `sh tools/depend.sh record` records the
# checksums after a build.
set -eu
cd "$(dirname "$0")/.."
build=.build
mkdir -p "$build"
sums="$build/objects.md5"
if [ "${1:-}" = record ]; then
  ls src/*.o >/dev/null 2>&1 && md5sum src/*.o >"$sums" || : >"$sums"
  exit 0
fi
deps="$build/depend.mk"
stale=no
[ -f "$deps" ] || stale=yes
if [ $stale = no ]; then
  for f in src/*.cpp src/*.h; do
    [ "$f" -nt "$deps" ] && { stale=yes; break; }
  done
fi
if [ $stale = yes ]; then
  cxx=$(R CMD config CXX17)
  rinc=$(R RHOME)/include
  # one line per object: "src/x.o: src/x.cpp src/a.h ..."
  $cxx -MM -isystem "$rinc" -Isrc src/*.cpp 2>/dev/null |
    sed -e ':a' -e '/\\$/N; s/\\\n//; ta' -e 's/^\([^:]*\.o\):/src\/\1:/' >"$deps.tmp"
  mv "$deps.tmp" "$deps"
fi
removed=0
while IFS= read -r line; do
  obj=${line%%:*}
  [ -f "$obj" ] || continue
  for dep in ${line#*:}; do
    if [ "$dep" -nt "$obj" ]; then rm -f "$obj"; removed=$((removed + 1)); break; fi
  done
done <"$deps"
if [ -f "$sums" ]; then
  for obj in src/*.o; do
    [ -f "$obj" ] || continue
    grep -qx "$(md5sum "$obj")" "$sums" || { rm -f "$obj"; removed=$((removed + 1)); }
  done
else
  # no record of our own build: nothing in src/ can be trusted
  rm -f src/*.o src/*.so
fi
[ $removed -eq 0 ] || rm -f src/*.so
exit 0

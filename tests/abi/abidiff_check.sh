#!/bin/sh
# abidiff_check.sh: holds libzemdb.so.1 to its ABI baseline.
#
#   abidiff_check.sh BASELINE LIBRARY HEADER MAP RELEASED
#   abidiff_check.sh --write BASELINE LIBRARY HEADER
#
# The baseline is abidw's view of the library as its public header declares
# it: the header is put in an include directory of its own, as an
# installation does, and only its types count; locations are left out and
# each source file is named without its directory, so the file is the same
# whoever makes it where.
#
# The check fails when abidiff finds any difference between the baseline
# and the library: a symbol removed or added, a parameter's or a return
# type changed, a structure changed, the SONAME or a symbol's version
# changed.  It also fails when a symbol sits in a version node that a
# release has fixed (RELEASED lists "NODE SYMBOL" for every symbol of every
# released node) without being one of its symbols, or in a node that MAP
# does not define: a symbol added after a release goes in a new node.
# --write makes the baseline instead.  The library needs debug information.
set -eu
write=0
if [ "${1:-}" = --write ]; then
  write=1
  shift
fi
[ "$#" -ge 3 ] || { echo "usage: abidiff_check.sh [--write] BASELINE LIBRARY HEADER [MAP RELEASED]" >&2; exit 2; }
baseline=$1 library=$2 header=$3
fail() { echo "abidiff_check: $*" >&2; exit 1; }
for tool in abidw abidiff; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: install abigail-tools (make check does)"
done
[ -f "$library" ] || fail "no library $library"

work=$(mktemp -d "${TMPDIR:-/tmp}/zemdb-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
mkdir "$work/include"
cp "$header" "$work/include/zemdb.h"

# The library's ABI as the baseline records it.
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
  --headers-dir "$work/include" --drop-private-types --drop-undefined-syms \
  "$library" >"$work/raw.abi" 2>"$work/abidw.err" ||
  { cat "$work/abidw.err" >&2; fail "abidw could not read $library"; }
grep -q '<abi-instr ' "$work/raw.abi" ||
  fail "$library has no debug information for abidw to read"
# Each translation unit by its file's name alone.
sed "s| path='[^']*/\([^/']*\)'| path='\1'|" "$work/raw.abi" >"$work/library.abi"

if [ "$write" = 1 ]; then
  cp "$work/library.abi" "$baseline"
  echo "abidiff_check: wrote $baseline from $library"
  exit 0
fi
[ "$#" -eq 5 ] || { echo "usage: abidiff_check.sh BASELINE LIBRARY HEADER MAP RELEASED" >&2; exit 2; }
map=$4 released=$5
[ -f "$baseline" ] || fail "no baseline $baseline"

status=0
abidiff --no-show-locs --headers-dir2 "$work/include" --drop-private-types \
  "$baseline" "$library" >"$work/report" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/report" >&2
  if [ $((status & 3)) -ne 0 ]; then
    fail "abidiff could not compare $baseline and $library (status $status)"
  fi
  if [ $((status & 8)) -ne 0 ]; then
    fail "$library breaks the ABI of $baseline (status $status): an incompatible change needs a new SONAME"
  fi
  fail "$library differs from $baseline (status $status): a changed type or symbol breaks the ABI (a new SONAME), an added symbol goes in a new version node of the map with the baseline remade (make abi-baseline)"
fi

# Every symbol's version node: defined by the map, and if a release fixed
# it, one of the symbols it was released with.
problems=0
sed -n "s/.*<elf-symbol name='\([^']*\)'.* version='\([^']*\)'.*/\1 \2/p" \
  "$work/library.abi" >"$work/symbols"
grep -c . "$work/symbols" >/dev/null || fail "$library exports no versioned symbol"
sed -n "s/.*<elf-symbol name='\([^']*\)'.*/\1/p" "$work/library.abi" |
  while read -r name; do
    grep -q "^$name " "$work/symbols" ||
      echo "abidiff_check: $name has no version node" >&2
  done >"$work/unversioned" 2>&1
if [ -s "$work/unversioned" ]; then cat "$work/unversioned" >&2; problems=1; fi
while read -r name node; do
  grep -Eq "^[[:space:]]*$node[[:space:]]*\{" "$map" || {
    echo "abidiff_check: $name is in version node $node, which $map does not define" >&2
    problems=1
  }
  if grep -q "^$node " "$released" && ! grep -qx "$node $name" "$released"; then
    echo "abidiff_check: $name is in version node $node, which a release fixed: put it in a new node" >&2
    problems=1
  fi
done <"$work/symbols"
[ "$problems" = 0 ] || fail "$library: symbols outside their version nodes"
echo "abidiff_check: $library matches $baseline; every symbol in its version node"

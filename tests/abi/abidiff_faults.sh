#!/bin/sh
# abidiff_faults.sh: runs abidiff_check.sh on stub libraries and checks that
# it passes or fails as each case says.
# Usage: abidiff_faults.sh CHECK BASELINE HEADER MAP RELEASED
#          [LIBRARY EXPECT BASELINE_MODE]...
# EXPECT is "pass" or an extended regular expression the failure's output
# must match; BASELINE_MODE is "keep" (the baseline as it stands) or
# "remake" (the baseline made from LIBRARY and its map first).  The stubs'
# maps are found beside them (stub_in_*.map) by abidiff_check.sh's MAP
# argument: a stub named *added_1_0* uses stub_in_1_0.map, *added_1_1*
# stub_in_1_1.map, any other MAP.
set -eu
check=$1 baseline=$2 header=$3 map=$4 released=$5
shift 5
work=$(mktemp -d "${TMPDIR:-/tmp}/zemdb-abifaults.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
failures=0
while [ "$#" -ge 3 ]; do
  library=$1 expect=$2 mode=$3
  shift 3
  case $library in
    *added_1_0*) stub_map="$(dirname "$library")/stub_in_1_0.map" ;;
    *added_1_1*) stub_map="$(dirname "$library")/stub_in_1_1.map" ;;
    *) stub_map=$map ;;
  esac
  use=$baseline
  if [ "$mode" = remake ]; then
    use="$work/remade.abi"
    sh "$check" --write "$use" "$library" "$header" >/dev/null
  fi
  status=0
  sh "$check" "$use" "$library" "$header" "$stub_map" "$released" \
    >"$work/out" 2>&1 || status=$?
  what="$(basename "$library") ($mode baseline)"
  if [ "$expect" = pass ]; then
    if [ "$status" -ne 0 ]; then
      cat "$work/out" >&2
      echo "abidiff_faults: $what: failed, but should pass" >&2
      failures=$((failures + 1))
    fi
  elif [ "$status" -eq 0 ]; then
    echo "abidiff_faults: $what: passed, but should fail with '$expect'" >&2
    failures=$((failures + 1))
  elif ! tr '\n' ' ' <"$work/out" | grep -Eq "$expect"; then
    cat "$work/out" >&2
    echo "abidiff_faults: $what: failed without '$expect'" >&2
    failures=$((failures + 1))
  else
    echo "abidiff_faults: $what: failed as it should: $(grep -E "$expect|^abidiff_check" "$work/out" | head -2 | tr '\n' ' ')"
  fi
done
[ "$#" -eq 0 ] || { echo "abidiff_faults: odd arguments left: $*" >&2; exit 2; }
[ "$failures" -eq 0 ] || exit 1
echo "abidiff_faults: every case as expected"

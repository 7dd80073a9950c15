#!/bin/sh
# on_ramfs.sh: runs the tests of a GoogleTest program with every test root on
# a ramfs, a file system without extended attributes, in a private mount
# namespace.  Each test runs in a process of its own, as under CTest (the
# library fixes a process's system root at its first call).
#
# Usage: on_ramfs.sh PROGRAM [--gtest_filter=PATTERN]
#        on_ramfs.sh --whole PROGRAM [ARG...]   (one run of any program)
# Exit status: 0 when every test passed, 1 when one failed (with --whole, the
# program's); 77 (skipped)
# when not root, or without unshare(1) or ramfs, with the reason on stdout.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "on_ramfs: skipped: mounting a ramfs needs root"
  exit 77
fi
if ! command -v unshare >/dev/null 2>&1; then
  echo "on_ramfs: skipped: no unshare(1)"
  exit 77
fi
base=$(mktemp -d)
trap 'rmdir "$base" 2>/dev/null || true' EXIT INT TERM
# The mount lives and dies with the namespace; the test roots go under it
# through TMPDIR, where the test support makes them.
status=0
unshare -m --propagation private sh -c '
  base=$1; prog=$2; shift 2
  if ! mount -t ramfs none "$base" 2>/dev/null; then
    echo "on_ramfs: skipped: cannot mount a ramfs here"
    exit 77
  fi
  chmod 755 "$base"
  echo "on_ramfs: test roots under $base ($(stat -f -c %T "$base"))"
  # Tests that know the variable check their roots are where it says.
  export ZEMDB_TEST_FS=ramfs
  if [ "$prog" = --whole ]; then
    TMPDIR=$base "$@"
    exit $?
  fi
  tests=$("$prog" --gtest_list_tests "$@" | awk "
    /^[^ ]/ { suite = \$1; next }
    /^  / { print suite \$1 }")
  [ -n "$tests" ] || { echo "on_ramfs: no tests listed"; exit 1; }
  failed=""
  n=0
  for t in $tests; do
    n=$((n + 1))
    if TMPDIR=$base "$prog" --gtest_filter="$t" >"$base/.log" 2>&1; then
      :
    else
      cat "$base/.log"
      failed="$failed $t"
    fi
  done
  rm -f "$base/.log"
  if [ -n "$failed" ]; then
    echo "on_ramfs: failed on ramfs:$failed"
    exit 1
  fi
  echo "on_ramfs: $n tests passed on ramfs"
' on_ramfs "$base" "$@" || status=$?
exit $status

#!/bin/sh
# on_ramfs.sh: runs a test program with every test root on a ramfs, a file
# system without extended attributes, in a private mount namespace.
#
# Usage: on_ramfs.sh PROGRAM [ARG...]
# Exit status: the program's; 77 (skipped) when not root or without
# unshare(1) or ramfs, with the reason on stdout.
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
  base=$1; shift
  if ! mount -t ramfs none "$base" 2>/dev/null; then
    echo "on_ramfs: skipped: cannot mount a ramfs here"
    exit 77
  fi
  chmod 755 "$base"
  fs=$(stat -f -c %T "$base")
  echo "on_ramfs: test roots under $base ($fs)"
  TMPDIR=$base exec "$@"
' on_ramfs "$base" "$@" || status=$?
exit $status

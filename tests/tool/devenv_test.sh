#!/bin/sh
# devenv_test.sh: tools/devenv runs a command with the build tree's tool,
# zemdb-run, daemon, library and Python module, whatever the caller's
# environment names.
# Usage: devenv_test.sh SOURCE_DIR BUILD_DIR PYTHON
set -u
source=$1 build=$2 python=$3
fail() { echo "devenv_test: $*" >&2; exit 1; }
out=$(env ZEMDB_RUN_DAEMON=/nonexistent ZEMDB_LIBRARY=/nonexistent PYTHONPATH= \
  "$source/tools/devenv" -B "$build" sh -c \
  'command -v zemdb; command -v zemdb-run; command -v zemdbd
   "$0" -c "import zemdb; print(zemdb.__file__)"
   zemdb-run -- sh -c "zemdb add a.b v && zemdb get a.b"' "$python" 2>&1) ||
  fail "the command failed: $out"
expected="$build/bin/zemdb/zemdb
$build/bin/zemdb-run/zemdb-run
$build/sbin/zemdbd/zemdbd
$build/python/zemdb/__init__.py
v"
[ "$out" = "$expected" ] || fail "got:
$out
expected:
$expected"
"$source/tools/devenv" -B "$build/none" true 2>/dev/null && fail "a missing build tree was accepted"
echo "devenv_test: passed"

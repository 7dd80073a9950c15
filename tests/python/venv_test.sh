#!/bin/sh
# venv_test.sh: the module as a Python user installs it: `pip install
# ./python`, offline, into a fresh virtual environment whose prefix also
# holds the library, the daemon and the tool (cmake --install); then pytest
# there finds the plugin by its entry point (no -p, no conftest.py), and the
# module its library, daemon and tool, with nothing set.
# Usage: venv_test.sh BUILD_DIR SOURCE_DIR PYTHON VERSION
set -eu
build=$1 source=$2 python=$3 version=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/zemdb-venv.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "venv_test: $*" >&2; exit 1; }

if ! "$python" -c 'import venv, ensurepip' 2>/dev/null; then
  echo "SKIP: $python has no venv and ensurepip (python3-venv)"
  exit 0
fi
# Debian's pytest, seen from the environment; everything of ours is in it.
"$python" -m venv --system-site-packages "$work/venv" || fail "python3 -m venv failed"
venv=$work/venv
cmake --install "$build" --prefix "$venv" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install into the environment failed"; }
# Only the library, the daemon and the tool of that install: the module is
# pip's to install.
rm -rf "$venv"/lib/python3/dist-packages/zemdb "$venv"/lib/python3/dist-packages/zemdb-*.dist-info
# A copy of python/ of its own, so that nothing is written to the checkout.
cp -R "$source/python" "$work/src"
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/pip" install "$work/src" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "pip install ./python failed offline"; }

mkdir "$work/tests"
cat >"$work/tests/test_uses_fixture.py" <<'PY'
import os
import zemdb

def test_a_private_database(zemdb_database):
    zemdb.add_attribute("venv.check", "yes")
    assert zemdb.get_value("venv.check").rstrip(b"\0") == b"yes"
    assert zemdb.library_path().startswith(os.environ["VENV"] + "/lib/")

def test_the_installed_version():
    assert zemdb.__version__ == os.environ["VERSION"]
PY
(cd "$work/tests" &&
  env -u ZEMDB_LIBRARY -u ZEMDB_RUN_DAEMON -u ZEMDB_TOOL -u ZEMDB_ROOT -u PYTHONPATH \
    VENV="$venv" VERSION="$version" PATH="$venv/bin:/usr/bin:/bin" \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider) >"$work/pytest.log" 2>&1 ||
  { cat "$work/pytest.log" >&2; fail "pytest in the environment failed"; }
grep -q "2 passed" "$work/pytest.log" || { cat "$work/pytest.log" >&2; fail "not both tests passed"; }
echo "venv_test: passed"

#!/bin/sh
# install_test.sh: installs the build into a fresh prefix, builds the C
# example with pkg-config and with find_package(zemdb), runs both on zemdbd.
# Usage: install_test.sh BUILD_DIR EXAMPLE.c VERSION LIBDIR INCLUDEDIR BINDIR
#        SBINDIR MANDIR DOCDIR UNITDIR FULL_SBINDIR CC [CFLAG...]
# UNITDIR is where the systemd unit goes, under the prefix or absolute;
# FULL_SBINDIR is the daemon's directory under the configured prefix, which
# the unit names.  The install goes under a DESTDIR of its own, so that an
# absolute UNITDIR stays inside it too.
set -eu
build=$1 example=$2 version=$3 libdir=$4 includedir=$5 bindir=$6 sbindir=$7
mandir=$8 docdir=$9
shift 9
unitdir=$1 full_sbindir=$2 cc=$3
shift 3
cflags="$*"

work=$(mktemp -d "${TMPDIR:-/tmp}/zemdb-install.XXXXXX")
root="$work/root"
daemon_pid=
# Waits until the daemon told to stop has ended: until then it still renames
# its tree to tree.stopped and removes its sockets, under a removal of the
# root.  The lock it holds for its life is free once it is gone.
await_daemon_end() {
  flock -w 60 "$root/var/run/zemdbd.lock" true
}
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || :
    await_daemon_end || :
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
fail() { echo "install_test: $*" >&2; exit 1; }

dest="$work/dest"
prefix="$work/prefix"
DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
# Only under DESTDIR; the prefix is where the files now live.
mv "$dest/$prefix" "$prefix"
case $unitdir in
  /*) unit="$dest$unitdir/zemdbd.service" ;;
  *) unit="$prefix/$unitdir/zemdbd.service" ;;
esac
[ -f "$unit" ] || fail "not installed: $unitdir/zemdbd.service"

# What the install must put where.
for f in "$libdir/libzemdb.so.1.0.0" "$includedir/zemdb.h" "$bindir/zemdb" \
         "$bindir/zemdb-run" "$mandir/man1/zemdb-run.1" \
         "$sbindir/zemdbd" "$mandir/man1/zemdb.1" "$mandir/man3/zemdb.3" \
         "$mandir/man8/zemdbd.8" "$libdir/pkgconfig/libzemdb.pc" \
         "$libdir/cmake/zemdb/zemdbConfig.cmake" \
         "$libdir/cmake/zemdb/zemdbConfigVersion.cmake" \
         "$libdir/cmake/zemdb/zemdbTargets.cmake" \
         "$docdir/examples/zemdb_example.c"; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ "$(readlink "$prefix/$libdir/libzemdb.so.1")" = libzemdb.so.1.0.0 ] ||
  fail "libzemdb.so.1 is not a link to libzemdb.so.1.0.0"
[ "$(readlink "$prefix/$libdir/libzemdb.so")" = libzemdb.so.1 ] ||
  fail "libzemdb.so is not a link to libzemdb.so.1"
# The sysctl front: a link to the tool in a directory of zemdb's own.
[ "$(readlink "$prefix/lib/zemdb/sysctl/sysctl")" = ../../../bin/zemdb ] ||
  fail "lib/zemdb/sysctl/sysctl is not a link to bin/zemdb"
"$prefix/lib/zemdb/sysctl/sysctl" -V | grep -q '^sysctl from zemdb ' ||
  fail "the sysctl link does not run the tool as sysctl"
readelf -d "$prefix/$libdir/libzemdb.so.1.0.0" |
  grep -q 'Library soname: \[libzemdb.so.1\]' || fail "SONAME is not libzemdb.so.1"
for x in "$bindir/zemdb" "$bindir/zemdb-run" "$sbindir/zemdbd"; do
  [ -x "$prefix/$x" ] || fail "not executable: $x"
done
# The unit starts the daemon where the configured prefix puts it.
grep -qx "ExecStart=$full_sbindir/zemdbd --foreground" "$unit" ||
  fail "zemdbd.service does not start $full_sbindir/zemdbd"

# With pkg-config, as a Makefile would.  The file names the configured
# prefix; installed elsewhere, the prefix is given to pkg-config.  pkgconf
# prints a space at the end.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pc() { pkg-config "$@" libzemdb | sed 's/ *$//'; }
pc_cflags=$(pc --define-variable=prefix="$prefix" --cflags)
pc_libs=$(pc --define-variable=prefix="$prefix" --libs)
[ "$pc_cflags" = "-I$prefix/$includedir" ] ||
  fail "pkg-config --define-variable=prefix=... --cflags gives '$pc_cflags'"
[ "$pc_libs" = "-L$prefix/$libdir -lzemdb" ] ||
  fail "pkg-config --define-variable=prefix=... --libs gives '$pc_libs'"
# --define-prefix takes the prefix from where the file lies, which works
# for a library directory one level below the prefix (lib, lib64).
case $libdir in
  */*) ;;
  *)
    [ "$(pc --define-prefix --cflags)" = "$pc_cflags" ] ||
      fail "pkg-config --define-prefix --cflags gives '$(pc --define-prefix --cflags)'"
    [ "$(pc --define-prefix --libs)" = "$pc_libs" ] ||
      fail "pkg-config --define-prefix --libs gives '$(pc --define-prefix --libs)'"
    ;;
esac
[ "$(pkg-config --modversion libzemdb)" = "$version" ] ||
  fail "pkg-config reports version $(pkg-config --modversion libzemdb)"
# shellcheck disable=SC2086
"$cc" $cflags -Wall -Wextra -Werror $pc_cflags "$example" $pc_libs \
  -o "$work/example-pkgconfig" || fail "the example does not build with pkg-config"

# With find_package, as a CMake project would.
mkdir "$work/consumer"
cp "$example" "$work/consumer/example.c"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(zemdb_consumer C)
find_package(zemdb 1 REQUIRED)
add_executable(example example.c)
target_link_libraries(example PRIVATE zemdb::zemdb)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$cflags -Wall -Wextra -Werror" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer/build" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "the example does not build with find_package"; }
# The launcher library, as a user's C++ test links it.
mkdir "$work/tester"
cat >"$work/tester/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(zemdb_tester CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(zemdb 1 REQUIRED)
add_executable(tester tester.cc)
target_link_libraries(tester PRIVATE zemdb::testing)
CMAKE
cat >"$work/tester/tester.cc" <<'CXX'
#include <stdio.h>
#include <zemdb.h>
#include <zemdb_testing.h>
int main() {
  zemdb_testing::Daemon db;
  if (!db.start() || !db.load("a.b = 1\n")) {
    fprintf(stderr, "%s\n", db.last_error().c_str());
    return 1;
  }
  int got = db.run([] {
    char v[8] = {0};
    return zemdb_get_value("a.b", v, sizeof(v)) == ZEMDB_OK && v[0] == '1' ? 0 : 1;
  });
  std::string text;
  if (got != 0 || !db.dump(&text)) return 1;
  fputs(text.c_str(), stdout);
  return 0;
}
CXX
cmake -S "$work/tester" -B "$work/tester/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="${ZEMDB_TEST_CXX:-c++}" -DCMAKE_CXX_FLAGS="$cflags" \
  >"$work/tester.log" 2>&1 && cmake --build "$work/tester/build" >>"$work/tester.log" 2>&1 ||
  { cat "$work/tester.log" >&2; fail "a test does not build with zemdb::testing"; }
[ -f "$prefix/$includedir/zemdb_testing.h" ] || fail "not installed: zemdb_testing.h"

# Another major version is another interface: find_package must refuse it.
sed 's/find_package(zemdb 1 REQUIRED)/find_package(zemdb 2 REQUIRED)/' \
  "$work/consumer/CMakeLists.txt" >"$work/consumer/CMakeLists.txt.2"
mv "$work/consumer/CMakeLists.txt.2" "$work/consumer/CMakeLists.txt"
if cmake -S "$work/consumer" -B "$work/consumer/build2" -DCMAKE_C_COMPILER="$cc" \
     -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package(zemdb 2) accepted version $version"
fi

# Both against the installed daemon, in a fresh system root.
mkdir -m 0755 "$root"
"$prefix/$sbindir/zemdbd" --root "$root" || fail "the installed zemdbd did not start"
daemon_pid=$(cat "$root/var/run/zemdbd.pid")
export ZEMDB_ROOT="$root"
export LD_LIBRARY_PATH="$prefix/$libdir"
expected="example.net.eth0.mtu = 1500
example.net.eth0.mtu = 9000
example.net.eth0.mtu removed; FRU kinds: ulk, ovn"
for ex in "$work/example-pkgconfig" "$work/consumer/build/example"; do
  "$ex" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; fail "$ex failed"; }
  [ "$(cat "$work/out")" = "$expected" ] ||
    { cat "$work/out" >&2; fail "$ex printed something else"; }
  # The example leaves its nodes behind; remove them for the next run.
  for key in example.net.eth0 example.net example; do
    "$prefix/$bindir/zemdb" rm "$key" || fail "the installed zemdb cannot remove $key"
  done
done
# The installed tool finds the installed library by itself, unless the
# build leaves the RUNPATH out (ZEMDB_TEST_NO_RPATH=1: a package build, whose
# library is in the system's directories).
[ "${ZEMDB_TEST_NO_RPATH:-0}" = 1 ] ||
env -u LD_LIBRARY_PATH "$prefix/$bindir/zemdb" info | grep -q '^FRU kind names: ulk ovn$' ||
  fail "the installed zemdb does not run without LD_LIBRARY_PATH"

# The user's test starts its own daemon, the one installed beside the
# library it runs with, found by itself.
env -u ZEMDB_RUN_DAEMON "$work/tester/build/tester" >"$work/tester.out" 2>&1 ||
  { cat "$work/tester.out" >&2; fail "the zemdb::testing test failed"; }
[ "$(cat "$work/tester.out")" = 'node a
attr a.b 0 1 "1"' ] ||
  { cat "$work/tester.out" >&2; fail "the zemdb::testing test printed something else"; }
# With no daemon anywhere it looks, it names every place it looked.
mv "$prefix/$sbindir/zemdbd" "$work/zemdbd.aside"
env -u ZEMDB_RUN_DAEMON "$work/tester/build/tester" >"$work/tester.out" 2>&1 &&
  fail "the zemdb::testing test ran without a daemon"
for tried in "$prefix/$sbindir/zemdbd" "$full_sbindir/zemdbd"; do
  grep -qF "$tried" "$work/tester.out" ||
    { cat "$work/tester.out" >&2; fail "without a daemon, zemdb::testing does not name $tried"; }
done
grep -q "/zemdbd" "$work/tester.out" && grep -q "ZEMDB_RUN_DAEMON" "$work/tester.out" ||
  { cat "$work/tester.out" >&2; fail "without a daemon, zemdb::testing does not say what to set"; }
mv "$work/zemdbd.aside" "$prefix/$sbindir/zemdbd"

# The Python module, installed where Debian's python3 looks, loads the
# installed library.
pydir="$prefix/lib/python3/dist-packages"
[ -f "$pydir/zemdb/__init__.py" ] && [ -f "$pydir/zemdb/pytest_plugin.py" ] ||
  fail "not installed: the zemdb Python module"
# (Not a sanitized library: an interpreter cannot load it without the
# sanitizers' runtime.)
case "$cflags" in *-fsanitize*) sanitized=1 ;; *) sanitized=0 ;; esac
if [ -x /usr/bin/python3 ] && [ "$sanitized" = 0 ]; then
  PYTHONPATH="$pydir" ZEMDB_LIBRARY="$prefix/$libdir/libzemdb.so.1" /usr/bin/python3 -c \
    'import zemdb; assert zemdb.fru_names() == ("ulk", "ovn"); print(zemdb.build_stamp().name)' \
    >"$work/python.out" 2>&1 && [ "$(cat "$work/python.out")" = LIBZEMDB ] ||
    { cat "$work/python.out" >&2; fail "the installed Python module does not load the library"; }
  # By itself, the one installed with it (a package build records none:
  # its library is in the system's directories, ZEMDB_TEST_PYTHON_PATHS=0);
  # and pytest finds its plugin by the entry point installed beside it.
  if [ "${ZEMDB_TEST_PYTHON_PATHS:-1}" = 1 ]; then keep_path="-u LD_LIBRARY_PATH"; else keep_path=; fi
  # shellcheck disable=SC2086
  PYTHONPATH="$pydir" env -u ZEMDB_LIBRARY -u ZEMDB_RUN_DAEMON $keep_path /usr/bin/python3 -c '
import importlib.metadata, os, sys, zemdb
from zemdb import pytest_plugin
print(os.path.realpath(zemdb.library_path()))
print(pytest_plugin.find_daemon())
print(sorted(e.name for e in importlib.metadata.entry_points(group="pytest11")
             if e.value == "zemdb.pytest_plugin"))' >"$work/python.out" 2>&1 &&
    [ "$(cat "$work/python.out")" = "$(realpath "$prefix/$libdir/libzemdb.so.1")
$prefix/$sbindir/zemdbd
['zemdb.pytest_plugin']" ] ||
    { cat "$work/python.out" >&2; fail "the installed Python module does not find what was installed with it"; }
fi

# The installed zemdb-run finds the zemdbd installed beside it, and the
# library, by itself (the library with LD_LIBRARY_PATH's help where the
# build sets no RUNPATH).
if [ "${ZEMDB_TEST_NO_RPATH:-0}" = 1 ]; then no_path=; else no_path="-u LD_LIBRARY_PATH"; fi
# shellcheck disable=SC2086
env $no_path -u ZEMDB_RUN_DAEMON -u ZEMDB_ROOT "$prefix/$bindir/zemdb-run" \
  "$prefix/$bindir/zemdb" add run.check v >"$work/run.out" 2>&1 ||
  { cat "$work/run.out" >&2; fail "the installed zemdb-run does not run"; }

kill "$daemon_pid"
await_daemon_end || fail "the installed zemdbd did not stop"
daemon_pid=
echo "install_test: passed"

#!/bin/sh
# configured_prefix_test.sh: configures the tree for /usr and for /opt/zemdb
# (no build) and checks the pkg-config file and the systemd unit written.
# Usage: configured_prefix_test.sh CMAKE SOURCE_DIR GENERATOR CC CXX
set -eu
cmake=$1 source=$2 generator=$3 cc=$4 cxx=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/zemdb-prefix.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
fail() { echo "configured_prefix_test: $*" >&2; exit 1; }

# check PREFIX CFLAGS LIBS: configures for PREFIX, compares what
# pkg-config prints and what the unit starts.
check() {
  dir="$work/$(echo "$1" | tr / _)"
  "$cmake" -S "$source" -B "$dir" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX="$1" \
    -DZEMDB_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configuring for $1 failed"; }
  # pkgconf ends its output with a space.
  got_cflags=$(PKG_CONFIG_PATH="$dir/contrib" pkg-config --cflags libzemdb | sed 's/ *$//')
  got_libs=$(PKG_CONFIG_PATH="$dir/contrib" pkg-config --libs libzemdb | sed 's/ *$//')
  # The library directory GNUInstallDirs chose for this prefix.
  libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$dir/contrib/libzemdb.pc")
  [ -n "$libdir" ] || fail "prefix $1: libzemdb.pc has no libdir under \${prefix}"
  want_libs=$(echo "$3" | sed "s|@LIBDIR@|$libdir|")
  [ "$got_cflags" = "$2" ] || fail "prefix $1: --cflags gives '$got_cflags', not '$2'"
  [ "$got_libs" = "$want_libs" ] || fail "prefix $1: --libs gives '$got_libs', not '$want_libs'"
  grep -qx "ExecStart=$1/sbin/zemdbd --foreground" "$dir/contrib/zemdbd.service" ||
    fail "prefix $1: the unit does not start $1/sbin/zemdbd"
  if grep -n '\.\.' "$dir/contrib/libzemdb.pc"; then
    fail "prefix $1: libzemdb.pc has a relative path"
  fi
}

# For /usr the directories are the system's own: no flags but the library.
check /usr "" "-lzemdb"
check /opt/zemdb "-I/opt/zemdb/include" "-L/opt/zemdb/@LIBDIR@ -lzemdb"
echo "configured_prefix_test: passed"

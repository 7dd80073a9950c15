#!/bin/sh
# target_layout_test.sh: configures the tree for FreeBSD (no build: the
# host's compilers stand in for the cross compiler, and no GoogleTest or
# JSON parser is found, as on a fresh target) and checks what the
# configuration compiles, installs and tests.
# Usage: target_layout_test.sh CMAKE SOURCE_DIR CC CXX
set -eu
cmake=$1 source=$2 cc=$3 cxx=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/zemdb-target.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
fail() { echo "target_layout_test: $*" >&2; exit 1; }

# toolchain FILE PACKAGES: packages ONLY (none but the empty root's) or
# BOTH (the host's too, in its multiarch directories, to configure the
# tests).
arch=$("$cc" -print-multiarch 2>/dev/null || true)
toolchain() {
  cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME FreeBSD)
set(CMAKE_SYSTEM_VERSION 14.0)
set(CMAKE_SYSTEM_PROCESSOR amd64)
set(CMAKE_C_COMPILER "$cc")
set(CMAKE_CXX_COMPILER "$cxx")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH "$work/empty-root")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY $2)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE $2)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE $2)
EOF
  [ "$2" = ONLY ] || echo "set(CMAKE_LIBRARY_ARCHITECTURE \"$arch\")" >>"$1"
}
mkdir "$work/empty-root"
toolchain "$work/bare.cmake" ONLY
toolchain "$work/host-packages.cmake" BOTH

# 1. The default configuration, as a user of the target runs it.
build=$work/default
"$cmake" -S "$source" -B "$build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$work/bare.cmake" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr/local >"$work/configure.log" 2>&1 ||
  { tail -30 "$work/configure.log" >&2; fail "the default configuration for FreeBSD fails"; }

# What it compiles: the library with its target host and the tool with its
# sysctl walker; nothing of the stand-in's, nothing Linux-only.
sources=$(sed -n 's|^ *"file": "\(.*\)",*$|\1|p' "$build/compile_commands.json" |
          sed "s|^$source/||" | sort -u)
for want in lib/libzemdb/host_bsd.cc lib/libzemdb/zemdb.cc bin/zemdb/main.cc \
            bin/zemdb/published_tree_bsd.cc bin/zemdb/sysctl_walk.cc; do
  echo "$sources" | grep -qx "$want" || fail "not compiled for FreeBSD: $want"
done
for got in $sources; do
  case $got in
    *linux* | sbin/* | lib/standin/* | bin/zemdb-run/* | tests/* | \
    bin/zemdb/published_tree.cc | \
    bin/zemdb/watch.cc | bin/zemdb/fault.cc)
      fail "compiled for FreeBSD, but Linux-only: $got" ;;
  esac
done

# What it installs (the install scripts, as configured).
rules=$(cat $(find "$build" -name cmake_install.cmake))
for want in 'lib/libzemdb.so' 'include" TYPE FILE FILES "[^"]*/zemdb.h' \
            'bin" TYPE EXECUTABLE FILES "[^"]*/zemdb"' 'man1" TYPE FILE FILES "[^"]*/zemdb.1"' \
            'man3" TYPE FILE FILES "[^"]*/zemdb.3"' \
            'libdata/pkgconfig" TYPE FILE FILES "[^"]*/libzemdb.pc"' \
            'zemdbConfig.cmake' 'zemdbConfigVersion.cmake' 'zemdbTargets.cmake' \
            'examples" TYPE FILE FILES "[^"]*/zemdb_example.c"'; do
  echo "$rules" | grep -q "$want" || fail "not installed on FreeBSD: $want"
done
for unwanted in zemdbd zemdb-run zemdb_testing dist-packages; do
  if echo "$rules" | grep -q "$unwanted"; then
    fail "installed on FreeBSD, but Linux-only: $unwanted"
  fi
done

# No tests by default: they need GoogleTest, which a fresh target lacks.
(cd "$build" && ctest -N) >"$work/tests.txt" 2>&1 || true
grep -q '^Total Tests: 0$' "$work/tests.txt" ||
  { cat "$work/tests.txt" >&2; fail "the default configuration for FreeBSD has tests"; }

# 2. With the tests asked for (and GoogleTest found): those that need no
# stand-in, and none of those that do.
build=$work/tests
"$cmake" -S "$source" -B "$build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$work/host-packages.cmake" -DZEMDB_BUILD_TESTS=ON \
  >"$work/configure-tests.log" 2>&1 ||
  { tail -30 "$work/configure-tests.log" >&2; fail "configuring the tests for FreeBSD fails"; }
targets=$("$cmake" --build "$build" --target help 2>&1 | sed -n 's/^\.\.\. //p')
for want in zemdb zemdb_tool zemdb_unit_tests zemdb_c_api_test zemdb_sysctl_walk_test; do
  echo "$targets" | grep -qx "$want" || fail "no target $want on FreeBSD"
done
for unwanted in zemdbd zemdbd_core zemdb_run zemdb_testing zemdb_standin \
                zemdb_system_tests zemdb_access_tests zemdb_testing_test \
                zemdb_tool_test zemdb_dump_test zemdb_soak; do
  if echo "$targets" | grep -qx "$unwanted"; then
    fail "a target that needs the stand-in is configured on FreeBSD: $unwanted"
  fi
done
(cd "$build" && ctest -N) >"$work/tests.txt" 2>&1 ||
  { cat "$work/tests.txt" >&2; fail "ctest -N fails"; }
grep -q 'Test *#[0-9]*: unit.c_api.public_header_as_c$' "$work/tests.txt" ||
  { cat "$work/tests.txt" >&2; fail "no C header test on FreeBSD"; }
if grep -E 'Test *#[0-9]*: (install_|python|soak|zemdb_run|demo)' "$work/tests.txt"; then
  fail "tests that need the stand-in are configured on FreeBSD"
fi
echo "target_layout_test: passed"

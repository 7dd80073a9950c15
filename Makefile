# The two commands of the README, and the other entry points.  Everything
# builds with CMake; this file only names the steps.
JOBS   ?= $(shell nproc)
BUILD  ?= build/release
SANBLD ?= build/sanitize

# What each step needs installed (tools/deps/*.txt): every list but those of
# the ABI test and of packaging for the build, the demo and the rest; the
# ABI test's too for make check; the packaging's too for make deb.
ABI_DEPS   = tools/deps/abi.txt
PKG_DEPS   = tools/deps/package.txt
DEPS       = $(filter-out $(ABI_DEPS) $(PKG_DEPS),$(sort $(wildcard tools/deps/*.txt)))
CHECK_DEPS = $(DEPS) $(ABI_DEPS)
DEB_DEPS   = $(DEPS) $(ABI_DEPS) $(PKG_DEPS)

.PHONY: all deps check-deps deb-deps build check check-release check-sanitize \
        demo bench bench-scale fuzz soak install clean deb repro abi-baseline shell

all: build

deps:
	tools/install-deps $(DEPS)

check-deps:
	tools/install-deps $(CHECK_DEPS)

deb-deps:
	tools/install-deps $(DEB_DEPS)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMDB_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# All tests: the gcc build, then the clang build under ASan and UBSan, then
# a short run of every fuzz target.
check: check-deps
	tools/check

check-release: check-deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

check-sanitize: check-deps
	CC=clang CXX=clang++ cmake -S . -B $(SANBLD) -DCMAKE_BUILD_TYPE=Debug \
	  -DZEMDB_SANITIZE=ON -DZEMDB_WERROR=ON
	cmake --build $(SANBLD) -j $(JOBS)
	ctest --test-dir $(SANBLD) --output-on-failure -j $(JOBS)

demo: build
	tools/demo $(BUILD)

# A shell with the build tree's tool, daemon, library and Python module
# (tools/devenv CMD runs one command so).
shell: build
	tools/devenv -B $(BUILD)

bench: deps
	bench/run

# Bulk work from 1,000 to 100,000 attributes (ZEMDB_BENCH_ATTRIBUTES=1000000:
# and 1,000,000), beside LMDB; the README's scale table.
bench-scale: deps
	bench/scale

fuzz: deps
	fuzz/run

soak: build
	tests/soak/run $(BUILD)

install: build
	cmake --install $(BUILD)

# The Debian packages, in build/deb, checked by lintian.
deb: deb-deps
	JOBS=$(JOBS) tools/build-deb build/deb

# Two package builds as different users, on different host names, in
# different directories, compared byte for byte.
repro: deb-deps
	JOBS=$(JOBS) tools/repro build/repro

# Remakes the ABI baseline from the built library (after a compatible
# addition in a new version node; README, "ABI").
abi-baseline: build
	tools/install-deps $(ABI_DEPS)
	sh tests/abi/abidiff_check.sh --write tests/abi/libzemdb.abi \
	  $(BUILD)/lib/libzemdb/libzemdb.so.1 lib/libzemdb/zemdb.h

clean:
	rm -rf build

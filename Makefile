# The two commands of the README, and the other entry points.  Everything
# builds with CMake; this file only names the steps.
JOBS   ?= $(shell nproc)
BUILD  ?= build/release
SANBLD ?= build/sanitize

.PHONY: all deps build check check-release check-sanitize demo bench fuzz soak install clean

all: build

deps:
	tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMDB_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# All tests: the gcc build, then the clang build under ASan and UBSan, then
# a short run of every fuzz target.
check:
	tools/check

check-release: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

check-sanitize: deps
	CC=clang CXX=clang++ cmake -S . -B $(SANBLD) -DCMAKE_BUILD_TYPE=Debug \
	  -DZEMDB_SANITIZE=ON -DZEMDB_WERROR=ON
	cmake --build $(SANBLD) -j $(JOBS)
	ctest --test-dir $(SANBLD) --output-on-failure -j $(JOBS)

demo: build
	tools/demo $(BUILD)

bench: deps
	bench/run

fuzz: deps
	fuzz/run

soak: build
	tests/soak/run $(BUILD)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf build

# The two commands of the README: `make demo` and `make test`.
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAKREC_WERROR=ON

.PHONY: all deps deps-build deps-bench build build-asan test test-unit test-asan demo clean

all: build

# What each command needs: the demo the Debian packages of the build, the
# tests those and node, npm and the node packages as well.
deps:
	@scripts/install-deps.sh test

deps-build:
	@scripts/install-deps.sh build

deps-bench:
	@scripts/install-deps.sh bench

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DQUAKREC_TESTS=ON -DQUAKREC_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) -DQUAKREC_SANITIZE=ON >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# Every test, in the normal build and under the sanitizers, then every fuzz
# target for a short bounded time.
test: test-unit test-asan fuzz-smoke

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# The demo builds only what it runs: the program, the station-file builder and
# the event-file reader.
demo: deps-build
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DQUAKREC_TESTS=OFF -DQUAKREC_BENCH=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target quakrec quakrec-stations quakrec-read
	@scripts/run-demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(FUZZ_BUILD)

# libFuzzer targets of every input QUAKREC and its tools are handed (tests/fuzz),
# built with clang under AddressSanitizer and UndefinedBehaviorSanitizer.
# fuzz-smoke runs each briefly from its corpus (for the tests), fuzz-long for
# FUZZ_SECONDS each; FUZZ_JOBS of them at a time.
FUZZ_BUILD         ?= build-fuzz
FUZZ_SECONDS       ?= 600
FUZZ_SMOKE_SECONDS ?= 15
FUZZ_JOBS          ?= 2
FUZZ_SANITIZE       = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

.PHONY: fuzz fuzz-smoke fuzz-long

fuzz: deps
	@command -v clang++ >/dev/null || { echo "fuzz: clang++ is needed (clang and libclang-rt-dev)" >&2; exit 1; }
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAKREC_WERROR=ON \
	  -DQUAKREC_TESTS=OFF -DQUAKREC_FUZZ=ON -DCMAKE_C_FLAGS="$(FUZZ_SANITIZE)" -DCMAKE_CXX_FLAGS="$(FUZZ_SANITIZE)" >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz-smoke: fuzz
	tests/fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS) $(FUZZ_JOBS)

fuzz-long: fuzz
	tests/fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) keep

# Benchmarks of the hot paths and whole runs of quakrec, in an optimised build
# of their own; bench-run writes the table to bench/results/latest.{txt,json}.
BENCH_BUILD ?= build-bench

.PHONY: bench bench-run

bench: deps-bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUAKREC_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quakrec-bench

bench-run: bench
	$(BENCH_BUILD)/bench/quakrec-bench --results=bench/results \
	  --label="$$(git describe --always --dirty 2>/dev/null || echo unknown)"

# The week-long soak of the whole program: seven days of synthetic data at 128
# channels, read back and checked file by file, day by day, with the process's
# resources watched throughout (a quarter of an hour or so, 2 GB of scratch
# space under TMPDIR). Its one-day form runs in `make test`.
.PHONY: soak

soak: build
	$(BUILD)/tests/e2e_tests --gtest_also_run_disabled_tests --gtest_filter='Soak.DISABLED_Week*'

# The programs, their manual pages, the examples and the service unit under
# PREFIX (DESTDIR=DIR puts them into a staging root).
PREFIX ?= /usr/local

.PHONY: install

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package quakrec_VERSION_ARCH.deb, in $(BUILD), signed by its
# maintainer, MAINTAINER="Name <address>" (the build keeps it once given).
.PHONY: package

package: CMAKE_FLAGS += $(if $(MAINTAINER),-DQUAKREC_PACKAGE_MAINTAINER='$(MAINTAINER)')
package: build
	cmake --build $(BUILD) --target package

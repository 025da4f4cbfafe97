# The README's commands. Each one does its own setup on a fresh machine.
#   make run    build and start the desk
#   make test   build and run every test (native, page, end-to-end)
#   make bench  build a release and print the benchmark figures
#               (RUNS=3: three whole runs, then the table of their medians)
#   make dev    start the desk on the page's development server (port 1420)
#   make package  build the Debian package build-package/torvin-desk_<version>_<arch>.deb
#                 (BUNDLED_CLI=torvin@x.y.z: with that CLI from npm's registry inside)
#   make faults the long fault series: hundreds of kills during saves
#   make tsan   the native tests with threads under ThreadSanitizer
#   make fuzz   each fuzz target for a minute (FUZZ_SECONDS=n for longer)

PRESET ?= debug
BUILD_DIR := build
PAGE_DIR := apps/desktop/page
NPROC := $(shell nproc 2>/dev/null || echo 2)
# The CLI the package carries, as npm names it (torvin@x.y.z); empty: none.
BUNDLED_CLI ?=

.PHONY: all deps configure build run test test-native test-page bench dev package faults tsan fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake --preset $(PRESET)

build: configure
	@cmake --build --preset $(PRESET) -j $(NPROC)

run: build
	@bash scripts/run-desk.sh $(BUILD_DIR)/bin/torvin-desk

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR)

bench: deps
	@if [ -n "$(RUNS)" ]; then bash bench/runs.sh $(RUNS); else bash scripts/run-bench.sh; fi

dev: deps
	@bash scripts/run-dev.sh

package: deps
	@cmake --preset package -DTORVIN_DESK_BUNDLED_CLI="$(BUNDLED_CLI)" >/dev/null
	@cmake --build --preset package -j $(NPROC)
	@cd build-package && cpack -G DEB

faults: build
	@TORVIN_DESK_FAULT_ROUNDS=$${TORVIN_DESK_FAULT_ROUNDS:-300} $(BUILD_DIR)/bin/foundation_tests \
	  --gtest_filter='Faults.*:JsonDocument.ConcurrentWritersNeverMix'

tsan: deps
	@test -f build-tsan/build.ninja || cmake --preset tsan
	@cmake --build --preset tsan -j $(NPROC)
	@ctest --preset tsan

fuzz: deps
	@bash scripts/run-fuzz.sh $${FUZZ_SECONDS:-60}

clean:
	rm -rf build build-release build-package build-sanitize build-tsan build-fuzz apps/desktop/dist

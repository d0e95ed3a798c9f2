# Entry points for people: `make run` runs a speed test against a local server,
# `make test` runs the whole test suite. Both install what they need first.
BUILD ?= build
SANITIZE ?=
WERROR ?= OFF
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test run bench bench-quick clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DTARVIK_SANITIZE=$(SANITIZE) -DTARVIK_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Builds the command and the server (not the tests), then runs a full test against a
# server started on loopback.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarvik-cli tarvik-server
	$(BUILD)/cli/tarvik --local

# Benchmarks: a Release build of their own in build-bench/, a table, JSON and
# docs/benchmarks.md. The quick mode only checks that they run.
bench:
	bash bench/run.sh

bench-quick:
	bash bench/run.sh --quick

clean:
	rm -rf $(BUILD)

# The two entry points are `make run` and `make test`; both install what is
# missing first. `make fuzz` builds the fuzz targets with clang and runs each
# for FUZZ_SECONDS (scripts/fuzz tells the rest).
SHELL := /bin/bash
NPROC := $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros
# Clones in other folders share cache entries (debug info keeps relative paths).
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 10G

TEST_BUILD := build/test
RUN_BUILD := build/release
CONFIG ?= examples/orvak.json

.PHONY: deps test run build-test build-release fuzz clean

deps:
	@scripts/install-deps

build-test: deps
	@[ -f $(TEST_BUILD)/build.ninja ] || cmake -S . -B $(TEST_BUILD) -G Ninja \
		-DCMAKE_BUILD_TYPE=Debug -DORVAK_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(NPROC)

# The slowest tests are printed after every run, so that their times can be
# watched; the exit status stays ctest's.
test: build-test
	cd $(TEST_BUILD) && { ctest --output-on-failure -j $(NPROC) | tee ctest-output.log; \
		status=$${PIPESTATUS[0]}; $(CURDIR)/scripts/slowest-tests ctest-output.log 15; exit $$status; }

build-release: deps
	@[ -f $(RUN_BUILD)/build.ninja ] || cmake -S . -B $(RUN_BUILD) -G Ninja \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAK_TESTS=OFF
	cmake --build $(RUN_BUILD) -j $(NPROC) --target orvak

run: build-release
	$(RUN_BUILD)/cmd/orvak/orvak run --config $(CONFIG)

FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

clean:
	rm -rf build

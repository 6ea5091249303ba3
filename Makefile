# The two entry points are `make run` and `make test`; both install what is
# missing first.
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

.PHONY: deps test run build-test build-release clean

deps:
	@scripts/install-deps

build-test: deps
	@[ -f $(TEST_BUILD)/build.ninja ] || cmake -S . -B $(TEST_BUILD) -G Ninja \
		-DCMAKE_BUILD_TYPE=Debug -DORVAK_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(NPROC)

test: build-test
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(NPROC)

build-release: deps
	@[ -f $(RUN_BUILD)/build.ninja ] || cmake -S . -B $(RUN_BUILD) -G Ninja \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAK_TESTS=OFF
	cmake --build $(RUN_BUILD) -j $(NPROC) --target orvak

run: build-release
	$(RUN_BUILD)/cmd/orvak/orvak run --config $(CONFIG)

clean:
	rm -rf build

# The README's two commands: `make test` and `make demo`. Each sets up what it needs.
SHELL := /bin/bash
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# Let ccache share objects between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all setup configure build test demo bench clean

all: build

setup:
	@PYTHON=$(PYTHON) scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_FLAGS) >$(BUILD).configure.log 2>&1 \
	  || { cat $(BUILD).configure.log; exit 1; }; \
	fi

build: configure
	@set -o pipefail; cmake --build $(BUILD) -j $(JOBS) | { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }

test: build
	@rc=0; \
	set -o pipefail; \
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300 \
	  | { grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' || true; } || rc=1; \
	KIVO_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q tests/python || rc=1; \
	exit $$rc

# The local service runs while the demo does: it stops when its stdin (the coprocess pipe) closes.
demo: build
	@coproc SERVER { exec $(BUILD)/devserver/kivo-devserver --fixture examples/fixture.json; }; \
	read -r addresses <&$${SERVER[0]} || { echo "kivo-devserver did not start"; exit 1; }; \
	KIVO_BUILD_DIR=$(abspath $(BUILD)) KIVO_DEVSERVER="$$addresses" $(PYTHON) examples/demo.py; rc=$$?; \
	eval "exec $${SERVER[1]}>&-"; wait $$SERVER_PID; exit $$rc

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; \
	for b in bench/*.py; do echo "== $$b" && KIVO_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) "$$b"; done

clean:
	rm -rf $(BUILD) $(BUILD).configure.log

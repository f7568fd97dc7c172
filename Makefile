# The README's two commands: `make test` and `make demo`. Each sets up what it needs.
SHELL := /bin/bash
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
# Python test processes side by side (pytest-xdist): the tests spend most of their time waiting for
# the local service and for the programs they start, so four share even two cores.
PYTEST_JOBS ?= 4
CMAKE_FLAGS ?=

# Let ccache share objects between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

, := ,
space := $(subst ,, )

.PHONY: all setup setup-build configure build test demo demo-build devserver bench clean sanitize sanitize-python sanitize-thread soak

all: build

# What building needs (Debian packages), and what the tests need besides (Python packages, installed
# for $(PYTHON): inside a virtual environment, into it). Only the targets that run pytest take the second.
setup-build:
	@PYTHON=$(PYTHON) scripts/setup.sh build

setup:
	@PYTHON=$(PYTHON) scripts/setup.sh test

configure: setup-build
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_FLAGS) >$(BUILD).configure.log 2>&1 \
	  || { cat $(BUILD).configure.log; exit 1; }; \
	fi

# Quiet: only warnings and errors (`make demo` and `make devserver` show each step instead).
QUIET_BUILD = { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }

build: configure
	@set -o pipefail; cmake --build $(BUILD) -j $(JOBS) | $(QUIET_BUILD)

test: setup build
	@rc=0; \
	set -o pipefail; \
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300 \
	  | { grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' || true; } || rc=1; \
	KIVO_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -n $(PYTEST_JOBS) --dist worksteal tests/python || rc=1; \
	exit $$rc

# What the demo and the local service need, and no test: each compiled file is shown as it goes
# ("[12/130] Building CXX object ..."); the first build takes minutes.
DEMO_TARGETS = _native kivo-devserver
demo-build: configure
	@echo "building $(DEMO_TARGETS) in $(BUILD) ($(JOBS) jobs)"
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

# The local service runs while the demo does: it stops when its stdin (the coprocess pipe) closes.
demo: demo-build
	@coproc SERVER { exec $(BUILD)/devserver/kivo-devserver --fixture examples/fixture.json; }; \
	read -r addresses <&$${SERVER[0]} || { echo "kivo-devserver did not start"; exit 1; }; \
	KIVO_BUILD_DIR=$(abspath $(BUILD)) KIVO_DEVSERVER="$$addresses" $(PYTHON) examples/demo.py; rc=$$?; \
	eval "exec $${SERVER[1]}>&-"; wait $$SERVER_PID; exit $$rc

# The local service alone, in the foreground until Ctrl-C, serving examples/fixture.json on the
# ports the README's first program uses. Builds only the service, so it also serves from a build
# configured without tests (CMAKE_FLAGS=-DKIVO_BUILD_TESTS=OFF).
DEVSERVER_ARGS ?= --fixture examples/fixture.json --grpc-port 50051 --http-port 8080
devserver: configure
	@echo "building kivo-devserver in $(BUILD) ($(JOBS) jobs)"
	@cmake --build $(BUILD) -j $(JOBS) --target kivo-devserver
	@echo "kivo-devserver: starting (Ctrl-C stops it)"
	@exec $(BUILD)/devserver/kivo-devserver $(DEVSERVER_ARGS) --no-stdin

bench: setup build
	@for b in $(BUILD)/bench/*; do [ -f "$$b" ] && [ -x "$$b" ] && echo "== $$b" && "$$b"; done; \
	for b in bench/*.py; do echo "== $$b" && KIVO_BUILD_DIR=$(abspath $(BUILD)) $(PYTHON) "$$b"; done

# Sanitizer runs (slow: not part of .ci/run). Each has a build dir of its own; see docs/runtime.md.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The suites ThreadSanitizer runs: the runtime, the cache, the data layer, the engine and the
# path filesystem.
TSAN_SUITES ?= platform cache data heap wal ll llread llwrite llns llchanges fs
# The suites AddressSanitizer runs: every one unless named (e.g. ASAN_SUITES="ll llns fs").
ASAN_SUITES ?=
SANITIZE_CONFIGURE = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DKIVO_SANITIZE=$(2) $(CMAKE_FLAGS) >$(1).configure.log 2>&1 \
	  || { cat $(1).configure.log; exit 1; }

sanitize: setup-build
	@$(call SANITIZE_CONFIGURE,$(ASAN_BUILD),address$(,)undefined)
	@set -o pipefail; cmake --build $(ASAN_BUILD) -j $(JOBS) \
	  $(if $(strip $(ASAN_SUITES)),--target kivo-devserver $(addprefix test_,$(ASAN_SUITES))) \
	  | $(QUIET_BUILD)
	@set -o pipefail; ASAN_OPTIONS=alloc_dealloc_mismatch=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 900 \
	    $(if $(strip $(ASAN_SUITES)),-L '^($(subst $(space),|,$(strip $(ASAN_SUITES))))$$') \
	  | { grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' || true; }

# The Python suites against the module and the local service built with AddressSanitizer (only those
# two targets of build-asan). Python itself is not instrumented, so the runtimes are preloaded, ASan's
# ahead of libstdc++ (else it cannot find the real __cxa_throw); Python allocates with malloc so that
# ASan sees its objects too; leak checking is off (CPython keeps much until exit) and the fault
# signals stay with the process (the crash handler and faulthandler, as without ASan).
# PY_TESTS narrows the run; STRESS_ROUNDS=N then runs the two-writer exit scenario N times.
PY_TESTS ?= tests/python
STRESS_ROUNDS ?= 0
STRESS_PARALLEL ?= 4
ASAN_PYTHON_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:alloc_dealloc_mismatch=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc KIVO_BUILD_DIR=$(abspath $(ASAN_BUILD))

sanitize-python: setup
	@[ -f $(ASAN_BUILD)/build.ninja ] || { $(call SANITIZE_CONFIGURE,$(ASAN_BUILD),address$(,)undefined); }
	@set -o pipefail; nice -n 5 cmake --build $(ASAN_BUILD) -j $(JOBS) --target _native kivo-devserver \
	  | $(QUIET_BUILD)
	@rc=0; \
	$(ASAN_PYTHON_ENV) $(PYTHON) -m pytest -q $(PY_TESTS) || rc=1; \
	if [ $(STRESS_ROUNDS) -gt 0 ]; then \
	  $(ASAN_PYTHON_ENV) $(PYTHON) tests/sanitizers/exit_stress.py --build $(ASAN_BUILD) \
	    --rounds $(STRESS_ROUNDS) --parallel $(STRESS_PARALLEL) --keep $(ASAN_BUILD)/exit-stress || rc=1; \
	fi; \
	exit $$rc

sanitize-thread: setup-build
	@$(call SANITIZE_CONFIGURE,$(TSAN_BUILD),thread)
	@set -o pipefail; cmake --build $(TSAN_BUILD) -j $(JOBS) --target kivo-devserver $(addprefix test_,$(TSAN_SUITES)) \
	  | $(QUIET_BUILD)
	@set -o pipefail; TSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/tsan.supp \
	  ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure --timeout 900 \
	    -L '^($(subst $(space),|,$(strip $(TSAN_SUITES))))$$' \
	  | { grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' || true; }

# The long soak test, then the interleaving model with fresh seeds for SOAK_MODEL_MINUTES (make test runs
# the short soak and the model's fixed seeds). Each prints what it tried.
SOAK_MODEL_MINUTES ?= 30
soak: setup build
	@rc=0; \
	KIVO_BUILD_DIR=$(abspath $(BUILD)) KIVO_SOAK=long $(PYTHON) -m pytest -q -s -m soak tests/python/test_soak.py || rc=1; \
	KIVO_BUILD_DIR=$(abspath $(BUILD)) KIVO_MODEL=long KIVO_MODEL_MINUTES=$(SOAK_MODEL_MINUTES) \
	  $(PYTHON) -m pytest -q -s -m soak tests/python/test_interleavings.py || rc=1; \
	exit $$rc

clean:
	rm -rf $(BUILD) $(BUILD).configure.log

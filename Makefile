# Set-up, build, demo and tests. Every target installs what it is missing.
#   make demo   build the module and run the end-to-end example
#   make test   the test suite on every supported CPython this machine has:
#               plain, leak-hunting, sanitizers (and the debug interpreter)
#   make bench  speed and memory against plain Python
# PYTHON=3.12 (or python3.12, or a path) picks one interpreter for any target.

# The CPython versions the module supports.
VERSIONS := 3.11 3.12 3.13

# The interpreter for demo, build, bench and a one-version test run: the one
# asked for, else the first supported version found.
# `make test` runs every version found (each path ends in pythonX.Y) and
# names the ones missing.
ifeq ($(origin PYTHON),undefined)
FOUND_PYTHONS := $(shell tools/find-python $(VERSIONS))
PYTHON := $(firstword $(FOUND_PYTHONS))
TEST_PYTHONS := $(FOUND_PYTHONS)
MISSING_VERSIONS := $(filter-out $(patsubst python%,%,$(notdir $(FOUND_PYTHONS))),$(VERSIONS))
else
override PYTHON := $(shell tools/find-python $(PYTHON))
TEST_PYTHONS := $(PYTHON)
endif
PYVER := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)

VENV   := .venv-$(PYVER)
PY     := $(VENV)/bin/python
CXX    ?= g++
PYTEST_ARGS := -q -p no:cacheprovider

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer is
# installed into its own folder and put first on the path of the test run.
ASAN_SITE := build/asan-site-$(PYVER)
ASAN_RUNTIMES = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)
ASAN_ENV = PYTHONPATH=$(CURDIR)/$(ASAN_SITE) MODEL_PATTERN_EXPECT_BUILD=$(ASAN_SITE) PYTHONMALLOC=malloc LD_PRELOAD="$(ASAN_RUNTIMES)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A debug interpreter (sys.gettotalrefcount) for the leak hunt, where one can
# be had: Debian's python3.11-dbg, for 3.11 only.
DEBUG_PYTHON ?= python3.11-dbg
DEBUG_VENV   := .venv-dbg

SOURCES := $(wildcard src/model_pattern/*) CMakeLists.txt pyproject.toml

.PHONY: all demo test test-version test-plain test-leaks test-sanitizers test-debug build bench clean check-python

all: build

check-python:
	@test -n "$(PYVER)" || { echo "no supported CPython found ($(VERSIONS)); set PYTHON="; exit 1; }
	@case " $(VERSIONS) " in *" $(PYVER) "*) ;; *) echo "model_pattern supports CPython $(VERSIONS), not $(PYVER)"; exit 1;; esac

$(VENV)/.ready: requirements-dev.txt requirements-test.txt | check-python
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

$(VENV)/.built: $(VENV)/.ready $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps -C build-dir=build/release-$(PYVER) .
	touch $@

build: $(VENV)/.built

demo: build
	$(PY) examples/demo.py

# Every pass of every version runs even when one fails; the run ends with one
# line per pass and the total, and fails if any pass did. A supported version
# this machine lacks is named in the summary.

test:
	@rm -f build/test-summary.txt; mkdir -p build
	@status=0; \
	for python in $(TEST_PYTHONS); do \
		$(MAKE) --no-print-directory test-version PYTHON=$$python || status=1; \
	done; \
	for version in $(MISSING_VERSIONS); do \
		echo "CPython $$version: not run (no interpreter for it on this machine)" >> build/test-summary.txt; \
	done; \
	echo; echo "=== summary ==="; cat build/test-summary.txt; \
	$(PYTHON) tools/total-line.py build/test-summary.txt; \
	exit $$status

PASSES := test-plain test-leaks test-sanitizers $(if $(filter 3.11,$(PYVER)),test-debug)

test-version: check-python
	@status=0; \
	for pass in $(PASSES); do \
		$(MAKE) --no-print-directory $$pass PYTHON=$(PYTHON) || status=1; \
	done; \
	exit $$status

TEST_PASS := tools/test-pass

test-plain: build
	$(TEST_PASS) plain $(PY) -- $(PYTEST_ARGS)

test-leaks: build
	$(TEST_PASS) "leak hunt" $(PY) -- $(PYTEST_ARGS) --leaks

$(ASAN_SITE)/.built: $(VENV)/.ready $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(ASAN_SITE) \
		-C build-dir=build/asan-$(PYVER) -C cmake.define.MODEL_PATTERN_SANITIZE=ON -C cmake.build-type=Debug .
	touch $@

test-sanitizers: $(ASAN_SITE)/.built
	$(TEST_PASS) "AddressSanitizer and UndefinedBehaviorSanitizer" $(PY) $(ASAN_ENV) -- $(PYTEST_ARGS)

# Runs the leak hunt under a debug interpreter when one is installed or can
# be installed (Debian's python3.11-dbg); says so and skips otherwise.
test-debug: $(VENV)/.ready
	@command -v $(DEBUG_PYTHON) >/dev/null 2>&1 || ./tools/install-debug-python || true
	@if command -v $(DEBUG_PYTHON) >/dev/null 2>&1; then \
		$(MAKE) --no-print-directory debug-leaks PYTHON=$(PYTHON); \
	else \
		echo "note: no $(DEBUG_PYTHON) on this machine; total refcount not checked"; \
		mkdir -p build; echo "debug interpreter, leak hunt: not run (no $(DEBUG_PYTHON) here)" >> build/test-summary.txt; \
	fi

.PHONY: debug-leaks
debug-leaks:
	test -x $(DEBUG_VENV)/bin/python || $(DEBUG_PYTHON) -m venv $(DEBUG_VENV)
	PYTHONWARNINGS=ignore $(DEBUG_VENV)/bin/python -m pip install -q --upgrade pip
	PYTHONWARNINGS=ignore $(DEBUG_VENV)/bin/python -m pip install -q -r requirements-test.txt
	PYTHONWARNINGS=ignore $(DEBUG_VENV)/bin/python -m pip install -q --no-build-isolation --no-deps \
		-C build-dir=build/debug .
	$(TEST_PASS) "leak hunt with total refcount" $(DEBUG_VENV)/bin/python -- $(PYTEST_ARGS) --leaks

# Speed and memory against plain Python, and the checkpoint's cost per loop
# entry against a build that leaves it out, on the chosen interpreter.
NOCHECK_SITE := build/nocheck-site-$(PYVER)
$(NOCHECK_SITE)/.built: $(VENV)/.ready $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(NOCHECK_SITE) \
		-C build-dir=build/nocheck-$(PYVER) -C cmake.define.MODEL_PATTERN_NO_CHECKPOINT=ON .
	touch $@

bench: build $(NOCHECK_SITE)/.built
	$(PY) benchmarks/bench.py --without-checkpoint $(NOCHECK_SITE)

clean:
	rm -rf build .venv-3.* $(DEBUG_VENV)

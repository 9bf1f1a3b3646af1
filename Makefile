# Set-up, build, demo and tests. Every target installs what it is missing.
#   make demo   build the module and run the end-to-end example
#   make test   the test suite: plain, leak-hunting, sanitizers (and debug interpreter)

# python3 when it is 3.11, else python3.11.
PYTHON ?= $(shell python3 -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null && echo python3 || echo python3.11)
VENV   := .venv
PY     := $(VENV)/bin/python
CXX    ?= g++
PYTEST_ARGS := -q -p no:cacheprovider

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer is
# installed into its own folder and put first on the path of the test run.
ASAN_SITE := build/asan-site
ASAN_RUNTIMES = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)
ASAN_ENV = PYTHONPATH=$(CURDIR)/$(ASAN_SITE) MODEL_PATTERN_EXPECT_BUILD=$(ASAN_SITE) PYTHONMALLOC=malloc LD_PRELOAD="$(ASAN_RUNTIMES)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A debug interpreter (sys.gettotalrefcount) for the leak hunt, where one can be had.
DEBUG_PYTHON ?= python3.11-dbg
DEBUG_VENV   := .venv-dbg

SOURCES := $(wildcard src/model_pattern/*) CMakeLists.txt pyproject.toml

.PHONY: all demo test test-plain test-leaks test-sanitizers test-debug build bench clean

all: build

$(VENV)/.ready: requirements-dev.txt requirements-test.txt
	@$(PYTHON) -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 11) else "model_pattern needs CPython 3.11; set PYTHON=")'
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

$(VENV)/.built: $(VENV)/.ready $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps -C build-dir=build/release .
	touch $@

build: $(VENV)/.built

demo: build
	$(PY) examples/demo.py

# Every pass runs even when one fails; the run ends with one line per pass
# and the total, and fails if any pass did.
test:
	@rm -f build/test-summary.txt
	@status=0; \
	for pass in test-plain test-leaks test-sanitizers test-debug; do \
		$(MAKE) --no-print-directory $$pass || status=1; \
	done; \
	echo; echo "=== summary ==="; cat build/test-summary.txt; \
	$(PY) tools/total-line.py build/test-summary.txt; \
	exit $$status

TEST_PASS := tools/test-pass

test-plain: build
	$(TEST_PASS) plain $(PY) -- $(PYTEST_ARGS)

test-leaks: build
	$(TEST_PASS) "leak hunt" $(PY) -- $(PYTEST_ARGS) --leaks

$(ASAN_SITE)/.built: $(VENV)/.ready $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(ASAN_SITE) \
		-C build-dir=build/asan -C cmake.define.MODEL_PATTERN_SANITIZE=ON -C cmake.build-type=Debug .
	touch $@

test-sanitizers: $(ASAN_SITE)/.built
	$(TEST_PASS) "AddressSanitizer and UndefinedBehaviorSanitizer" $(PY) $(ASAN_ENV) -- $(PYTEST_ARGS)

# Runs the leak hunt under a debug interpreter when one is installed or can
# be installed (Debian's python3.11-dbg); says so and skips otherwise.
test-debug: $(VENV)/.ready
	@command -v $(DEBUG_PYTHON) >/dev/null 2>&1 || ./tools/install-debug-python || true
	@if command -v $(DEBUG_PYTHON) >/dev/null 2>&1; then \
		$(MAKE) --no-print-directory debug-leaks; \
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
# entry against a build that leaves it out.
NOCHECK_SITE := build/nocheck-site
$(NOCHECK_SITE)/.built: $(VENV)/.ready $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(NOCHECK_SITE) \
		-C build-dir=build/nocheck -C cmake.define.MODEL_PATTERN_NO_CHECKPOINT=ON .
	touch $@

bench: build $(NOCHECK_SITE)/.built
	$(PY) benchmarks/bench.py --without-checkpoint $(NOCHECK_SITE)

clean:
	rm -rf build $(VENV) $(DEBUG_VENV)

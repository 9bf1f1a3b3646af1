# Set-up, build, demo and tests. Every target installs what it is missing.
#   make demo   build the module and run the end-to-end example
#   make test   the test suite on every supported CPython, passes side by
#               side: plain (on its wheel, installed into a new environment),
#               leak-hunting and sanitizers on each version,
#               the leak hunt under each debug interpreter; the stable-ABI
#               (abi3) wheel installed in a new environment of each of
#               3.12-3.15 (the whole suite on 3.13, the behaviour tests on
#               the others); on the free-threaded 3.13t plain, leak-hunting
#               and under ThreadSanitizer; a build check of 3.14t and 3.15t;
#               each aarch64 wheel installed in a new venv of its arm64
#               interpreter, its behaviour tests under emulation, and the
#               aarch64 abi3 wheel's in a new venv of the arm64 3.15
#   make test-aarch64  the whole suite on each aarch64 wheel, under emulation
#   make test-abi3  the whole suite on the abi3 wheel, installed under each
#               of 3.12-3.15
#   make bench  speed and memory against plain Python (ONLY=throughput,...
#               for some rows alone)
#   make mutants plant faults in the sources one at a time, build each into
#               the module and run the suite on it; lists the faults no test
#               stopped (DRAW=, RANDOM_STATE=, HYPOTHESIS_STATE=, JOBS=; for reading, not a
#               gate: tools/mutants --help)
#   make wheels the sdist and, from it, a wheel for each supported CPython
#               (3.13t too) on x86-64, and for each but 3.12 on aarch64
#               (cross-compiled), and the stable-ABI (cp312-abi3) wheel for
#               both, built by 3.12, for 3.12 and every later version;
#               each repaired by auditwheel to the oldest manylinux tag it
#               allows (manylinux_2_28 or older), the abi3 ones checked by
#               abi3audit, into dist/; the same commit gives the same bytes
#   make wheel-abi3  the two stable-ABI wheels alone
# PYTHON=3.14 (or python3.14, 3.14d for the debug build, 3.13t for the
# free-threaded one, a command or a path) picks one interpreter for any
# target; `make test` then runs that version's passes. What this machine
# lacks (here 3.14, 3.15, the debug builds of 3.13-3.15 and 3.13t) runs in
# a Debian root made once in a cache folder outside the clone
# (tools/debian-root, tools/free-threaded-python).

# The CPython versions the module supports. The last is the newest whose
# internals the code knows; a newer one builds the portable profile by
# itself, and is accepted too.
VERSIONS := 3.11 3.12 3.13 3.14 3.15
# The versions with a debug build (sys.gettotalrefcount) for the leak hunt:
# Debian's python3.X-dbg, 3.11's from this machine's Debian 12, the others
# from Debian's development suite in the Debian root. No suite has 3.12's.
DEBUG_VERSIONS := 3.11 3.13 3.14 3.15
# The version whose stable-ABI pass in `make test` runs the whole suite
# (the others run the behaviour tests): the portable profile's pass, now
# that the stable-ABI build is the portable profile built against the
# stable ABI. (`PYTHON=3.13 make test-portable` still tests the portable
# profile built for one version, as a CPython newer than the code knows
# builds it from the sdist.)
PORTABLE_VERSION := 3.13
# The free-threaded builds (no GIL, ABI flag t): 3.13t made from Debian's
# source package in the Debian root (tools/free-threaded-python), with a
# twin built with ThreadSanitizer (3.13t-tsan). The newer versions have no
# free-threaded interpreter there, only their headers: every source is
# compiled against them in the free-threaded configuration, not run
# (tools/build-check).
FREE_THREADED_VERSIONS := 3.13
BUILD_CHECK_VERSIONS := 3.14 3.15
# How many passes and builds `make test` runs at once.
JOBS ?= $(shell nproc)

# --- the interpreter ----------------------------------------------------------

# The one asked for, else the first supported version found: where it runs
# ("REQUEST here|root PATH", or "REQUEST none REASON"; tools/where-python).
# One that only the Debian root has runs there: every command that uses it
# goes through $(IN_PLACE). (`make test` hands its passes PYTHON_WHERE, found
# once.)
ifndef PYTHON_WHERE
ifeq ($(origin PYTHON),undefined)
PYTHON_WHERE := $(shell tools/where-python --first $(VERSIONS))
else
PYTHON_WHERE := $(shell tools/where-python $(PYTHON))
endif
endif
PLACE       := $(word 2,$(PYTHON_WHERE))
PYTHON_PATH := $(if $(filter here root,$(PLACE)),$(word 3,$(PYTHON_WHERE)))
IN_PLACE    := $(if $(filter root,$(PLACE)),tools/debian-root run)

# "3.14 3.14d 14 3.14.10 /usr/bin/python3.14d debian-root": the version, the
# build (with its ABI flags: d for a debug build, t for a free-threaded one;
# -tsan when the interpreter is built with ThreadSanitizer), the minor
# version, then what the interpreter is (a venv made for another one is made
# anew).
PYINFO := $(if $(PYTHON_PATH),$(shell $(IN_PLACE) $(PYTHON_PATH) -c 'import os, sys, sysconfig; \
	v = "%d.%d" % sys.version_info[:2]; \
	tsan = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or ""); \
	print(v, v + sys.abiflags + ("-tsan" if tsan else ""), sys.version_info[1], sys.version.split()[0], \
	      os.path.realpath(sys.executable), "debian-root" if os.environ.get("MODEL_PATTERN_IN_DEBIAN_ROOT") else "host")' 2>/dev/null))
PYVER     := $(word 1,$(PYINFO))
PYTAG     := $(word 2,$(PYINFO))
PYMINOR   := $(word 3,$(PYINFO))
PYTHON_ID := $(wordlist 4,6,$(PYINFO))
DEBUG_INTERPRETER := $(filter %d,$(PYTAG))
FREE_THREADED     := $(filter %t %t-tsan,$(PYTAG))
TSAN_INTERPRETER  := $(filter %-tsan,$(PYTAG))
NEWEST_MINOR := $(lastword $(subst ., ,$(lastword $(VERSIONS))))
NEWER_THAN_KNOWN := $(if $(PYMINOR),$(shell test $(PYMINOR) -gt $(NEWEST_MINOR) && echo yes))

VENV   := .venv-$(PYTAG)
# The interpreters with a wheel: every supported version's default build and
# the free-threaded ones. This one's is built in build/wheel-<interpreter>,
# whose file wheel-name names it (in dist/).
WHEEL_IDS := $(VERSIONS) $(addsuffix t,$(FREE_THREADED_VERSIONS))
WHEEL_INTERPRETER := $(filter $(WHEEL_IDS),$(PYTAG))
WHEEL_BUILD := build/wheel-$(PYTAG)
WHEEL_NAME  := $(WHEEL_BUILD)/wheel-name
PY     := $(VENV)/bin/python
CXX    ?= g++
PYTEST_ARGS := -q -p no:cacheprovider
# A debug or free-threaded interpreter gets the test tools alone: the
# checkers' compiled wheels are made for the default release builds. A debug
# one warns about things pip leaves open. A free-threaded one takes the
# newest release that has a wheel for it: the stable-ABI (abi3) wheels of a
# newer one do not fit it, and its sources may need a toolchain (Rust) that
# is not here. (Ninja would try make's
# jobserver, whose descriptors make keeps from it.)
REQUIREMENTS := $(if $(DEBUG_INTERPRETER)$(FREE_THREADED),requirements-test.txt,requirements-dev.txt)
# Under the ThreadSanitizer interpreter the set-up (venv, pip) runs with
# TSan's reports off: they are the interpreter's and pip's, not the module's,
# and would fail the commands (tools/tsan-pass judges the test pass's).
# pip leaves the bytecode to the imports there (it would compile every file
# of every package under ThreadSanitizer).
TSAN_QUIET := $(if $(TSAN_INTERPRETER),TSAN_OPTIONS=report_bugs=0:exitcode=0)
# Its venv's pip and test tools are put in by the pip of its twin without
# ThreadSanitizer (the same version and ABI): pip's own installation by
# ensurepip, and its resolving and unpacking of the tools, take minutes
# under ThreadSanitizer. The venv's pip then builds the module there.
TSAN_TWIN := $(if $(TSAN_INTERPRETER),$(PYTHON_PATH:-tsan=))
# A venv's site-packages folder, for pips that install into it from outside.
SITE_OF = $(1)/lib/python$(PYVER)$(if $(FREE_THREADED),t)/site-packages
PIP := $(IN_PLACE) env -u MAKEFLAGS $(if $(DEBUG_INTERPRETER),PYTHONWARNINGS=ignore) $(TSAN_QUIET) $(PY) -m pip
PIP_INSTALL := $(PIP) install -q $(if $(TSAN_INTERPRETER),--no-compile)

SOURCES := $(wildcard src/model_pattern/* src/model_pattern-stubs/*) CMakeLists.txt pyproject.toml

comma := ,

.PHONY: all demo mutants wheels wheel wheel-aarch64 wheel-abi3 abi3-wheels abi3-venv abi3-builder abi3-step abi3-aarch64-step abi3-venv-step check-stable aarch64-setup aarch64-stable-setup test-emulated test-aarch64 \
	test-abi3 test-stable test-stable-emulated build-stable sdist sdist-step wheels-of-plan tools-venv tools-repair build-plain test test-plain test-leaks test-sanitizers test-portable test-debug test-tsan test-check \
	test-passes test-summary build build-sanitizers build-portable bench clean check-python FORCE

all: build

check-python:
	@test -n "$(PYVER)" || { echo "$(if $(PYTHON_WHERE),PYTHON=$(firstword $(PYTHON_WHERE)): $(if $(PYTHON_PATH),$(PYTHON_PATH) does not run,$(wordlist 3,99,$(PYTHON_WHERE))),no supported CPython ($(VERSIONS)) found here or in the Debian root; set PYTHON=)"; exit 1; }
	@test $(PYMINOR) -ge 11 || { echo "model_pattern supports CPython 3.11 and newer, not $(PYVER)"; exit 1; }

# A venv made for another interpreter (another patch release, or this
# machine's rather than the Debian root's) is made anew.
ifneq ($(PYTHON_ID),$(strip $(file < $(VENV)/.ready)))
$(VENV)/.ready: FORCE
endif
$(VENV)/.ready: $(REQUIREMENTS) requirements-test.txt | check-python
	@test "$$(cat $@ 2>/dev/null)" = "$(PYTHON_ID)" || rm -rf $(VENV)
ifeq ($(TSAN_INTERPRETER),)
	$(IN_PLACE) $(PYTHON_PATH) -m venv $(VENV)
	$(PIP_INSTALL) --upgrade pip
	$(PIP_INSTALL) $(if $(FREE_THREADED),--prefer-binary) -r $(REQUIREMENTS)
else
	$(IN_PLACE) env $(TSAN_QUIET) $(PYTHON_PATH) -m venv --without-pip $(VENV)
	$(if $(MODEL_PATTERN_IN_DEBIAN_ROOT),,tools/free-threaded-python ensure $(notdir $(TSAN_TWIN)))
	$(IN_PLACE) env -u MAKEFLAGS $(TSAN_TWIN) -m pip install -q --root-user-action ignore --no-compile --prefer-binary \
		--target $(call SITE_OF,$(VENV)) --upgrade pip -r $(REQUIREMENTS)
	rm -rf $(call SITE_OF,$(VENV))/bin
endif
	echo "$(PYTHON_ID)" > $@

# The release build: for an interpreter with a wheel (WHEEL_IDS), that
# wheel (`make wheel`, below), installed into the venv; for another one (a
# debug build, the ThreadSanitizer one, a version newer than the code
# knows), the sources built into it. Under the ThreadSanitizer interpreter
# the module is built with ThreadSanitizer too (a build without it would
# hide the module's races).
RELEASE_OPTIONS := $(if $(TSAN_INTERPRETER),-C cmake.define.MODEL_PATTERN_SANITIZE_THREAD=ON -C cmake.build-type=RelWithDebInfo)

ifneq ($(WHEEL_INTERPRETER),)
$(VENV)/.built: $(WHEEL_NAME)
	$(PIP_INSTALL) --no-deps --force-reinstall dist/$$(cat $(WHEEL_NAME))
	touch $@
else
$(VENV)/.built: $(VENV)/.ready $(SOURCES)
	$(PIP_INSTALL) --no-build-isolation --no-deps -C build-dir=build/release-$(PYTAG) $(RELEASE_OPTIONS) .
	touch $@
endif

build: $(VENV)/.built

demo: build
	$(IN_PLACE) $(PY) examples/demo.py

# --- the sdist and the wheels ----------------------------------------------------
# One sdist (`python -m build --sdist`), and from it one wheel per supported
# interpreter, each built by that interpreter (in the Debian root for those
# it holds) from the sdist unpacked in a folder of its own
# (build/wheel-<interpreter>), then repaired by auditwheel
# (tools/repair-wheel) to the oldest manylinux tag its symbols allow, which
# must be manylinux_2_$(NEWEST_MANYLINUX) or older. Both go to dist/, and pass
# `twine check --strict`. The sdist, the repair and twine are the tools'
# venv's: the first supported version found (TOOLS_WHERE). A wheel holds the
# module, its stubs and the licence: a Release build, without debug
# information, stripped, so no path of this machine is in it.
# Reproducible: SOURCE_DATE_EPOCH (the last commit's time; worked out here,
# outside the Debian root, which does not see the clone's git folder) dates
# every member of the sdist and the wheels, and each wheel is built in the
# same folder every time.
PROJECT_VERSION := $(shell sed -n -E 's/^version = "([^"]+)"$$/\1/p' pyproject.toml)
SDIST := dist/model_pattern-$(PROJECT_VERSION).tar.gz
NEWEST_MANYLINUX := 28
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
EPOCH_ENV := $(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH))
# Changes when that date does (a new commit): the sdist, and so every wheel,
# are made anew.
EPOCH_STAMP := build/source-date-epoch
$(EPOCH_STAMP): FORCE
	@mkdir -p build; test "$$(cat $@ 2>/dev/null)" = "$(SOURCE_DATE_EPOCH)" || echo "$(SOURCE_DATE_EPOCH)" > $@
# (Worked out once, when first needed.)
TOOLS_WHERE = $(eval TOOLS_WHERE := $(shell tools/where-python --first $(VERSIONS)))$(TOOLS_WHERE)
TOOLS = $(MAKE) --no-print-directory PYTHON_WHERE="$(TOOLS_WHERE)" TOOLS_MAKE=1

# `make sdist`: the tools' venv, then the sdist (made anew when a file it
# holds changed).
sdist:
	@+$(TOOLS) tools-venv $(SDIST)

ifdef TOOLS_MAKE
tools-venv: $(VENV)/.ready

$(SDIST): $(SOURCES) README.md LICENSE $(EPOCH_STAMP) $(VENV)/.ready
	rm -f dist/model_pattern-*.tar.gz
	$(IN_PLACE) env -u MAKEFLAGS $(EPOCH_ENV) $(PY) -m build --sdist --no-isolation --outdir dist .
	$(IN_PLACE) $(PY) -m twine check --strict $@

# Repairs BUILT_WHEEL into dist/; its name goes to NAME_FILE (once the
# repair and the checks have passed).
tools-repair: $(VENV)/.ready
	$(IN_PLACE) env PATH=$(CURDIR)/$(VENV)/bin:/usr/bin:/bin $(EPOCH_ENV) \
		tools/repair-wheel $(BUILT_WHEEL) dist $(NEWEST_MANYLINUX) > $(NAME_FILE).new
	mv $(NAME_FILE).new $(NAME_FILE)
else
$(SDIST): $(SOURCES) README.md LICENSE $(EPOCH_STAMP)
	@+$(TOOLS) $(SDIST)
endif

# $(call BUILD_WHEEL,FOLDER,OPTIONS): the recipe of a wheel built by this
# interpreter from the sdist unpacked in FOLDER (emptied first), with
# scikit-build-core's OPTIONS, then repaired into dist/; the target, a file,
# gets the wheel's name.
define BUILD_WHEEL
rm -rf $(1)
mkdir -p $(1)
tar -xzf $(SDIST) -C $(1)
$(IN_PLACE) env -u MAKEFLAGS $(EPOCH_ENV) $(PY) -m pip wheel --no-index --no-build-isolation --no-deps \
	--wheel-dir $(1)/built -C build-dir=$(CURDIR)/$(1)/cmake $(2) $(1)/model_pattern-$(PROJECT_VERSION)
@+$(TOOLS) tools-repair BUILT_WHEEL=$$(ls $(1)/built/*.whl) NAME_FILE=$(CURDIR)/$@
endef

# This interpreter's wheel (made anew when dist/ lost it).
ifeq ($(wildcard dist/$(strip $(file < $(WHEEL_NAME)))),)
$(WHEEL_NAME): FORCE
endif
$(WHEEL_NAME): $(SDIST) $(VENV)/.ready
	$(call BUILD_WHEEL,$(WHEEL_BUILD))

ifneq ($(WHEEL_INTERPRETER),)
wheel: $(WHEEL_NAME)
else
wheel: check-python
	@echo "no wheel is made for $(PYTAG) (the wheels: $(WHEEL_IDS))"; exit 1
endif

# The plain pass's environment: a new venv, into which pip installs this
# interpreter's wheel from dist/ as a user would (binaries only: no build
# can run). The suite and its tools come from the repository and its venv
# (a .pth file puts the venv's packages after the new venv's own).
INSTALLED_ENV  := build/installed-$(PYTAG)
INSTALLED_SITE := $(call SITE_OF,$(INSTALLED_ENV))
$(INSTALLED_ENV)/.ready: $(VENV)/.built
	rm -rf $(INSTALLED_ENV)
	$(IN_PLACE) $(PYTHON_PATH) -m venv $(INSTALLED_ENV)
	$(IN_PLACE) env -u MAKEFLAGS $(INSTALLED_ENV)/bin/python -m pip install --no-index --find-links dist \
		--only-binary :all: model_pattern==$(PROJECT_VERSION)
	$(IN_PLACE) $(PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))' > $(INSTALLED_SITE)/model_pattern_test_tools.pth
	touch $@

# --- aarch64 -------------------------------------------------------------------
# The wheel for 64-bit ARM Linux of this interpreter's version (none for
# 3.12: no arm64 interpreter to test it on), cross-compiled from the same
# sdist by this interpreter's venv, with Debian's aarch64-linux-gnu compiler
# and the arm64 interpreter's headers (tools/aarch64-wheel), repaired and
# checked as the x86-64 one is, into dist/. An interpreter that runs on the
# build machine knows only its own platform: the extension suffix and the
# wheel's tags are given.
AARCH64_VERSIONS := 3.11 3.13 3.13t 3.14 3.15
AARCH64_BUILD := build/wheel-aarch64-$(PYTAG)
AARCH64_NAME  := $(AARCH64_BUILD)/wheel-name
AARCH64_SOABI := cpython-$(subst .,,$(PYTAG))-aarch64-linux-gnu
ifeq ($(wildcard dist/$(strip $(file < $(AARCH64_NAME)))),)
$(AARCH64_NAME): FORCE
endif
# $(call CROSS_WHEEL,FOLDER,HEADERS,SOABI,OPTIONS): the recipe of an aarch64
# wheel cross-compiled in FOLDER; HEADERS is what tools/aarch64-wheel is
# asked for the arm64 headers and the wheel's interpreter tags, SOABI the
# extension suffix's middle part (the module is model_pattern.SOABI.so).
define CROSS_WHEEL
rm -rf $(1)
mkdir -p $(1)
tools/aarch64-wheel $(2) $(1)/headers > $(1)/headers.txt
$(IN_PLACE) tools/aarch64-wheel compiler
tar -xzf $(SDIST) -C $(1)
$(IN_PLACE) env -u MAKEFLAGS $(EPOCH_ENV) CMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/aarch64-linux-gnu.cmake \
	$(PY) -m pip wheel --no-index --no-build-isolation --no-deps \
	--wheel-dir $(1)/built -C build-dir=$(CURDIR)/$(1)/cmake \
	-C "cmake.define.MODEL_PATTERN_PYTHON_INCLUDE_DIRS=$(CURDIR)/$$(cut -d' ' -f1 $(1)/headers.txt);$(CURDIR)/$(1)/headers" \
	-C cmake.define.MODEL_PATTERN_SOABI=$(3) $(4) \
	-C wheel.tags=$$(cut -d' ' -f2 $(1)/headers.txt)-linux_aarch64 \
	$(1)/model_pattern-$(PROJECT_VERSION)
@+$(TOOLS) tools-repair BUILT_WHEEL=$$(ls $(1)/built/*.whl) NAME_FILE=$(CURDIR)/$@
endef

$(AARCH64_NAME): $(SDIST) $(VENV)/.ready
	$(call CROSS_WHEEL,$(AARCH64_BUILD),headers $(PYTAG),$(AARCH64_SOABI))

ifneq ($(filter $(AARCH64_VERSIONS),$(PYTAG)),)
wheel-aarch64: $(AARCH64_NAME)
else
wheel-aarch64: check-python
	@echo "no aarch64 wheel is made for $(PYTAG) (the aarch64 wheels: $(AARCH64_VERSIONS))"; exit 1
endif

# The aarch64 wheel tested as a user installs it: a new venv of its arm64
# interpreter in its arm64 root (tools/arm64-root), into which pip installs
# it from dist/ (binaries only: no build can run there), and the test tools
# from arm64 wheels fetched here (nothing is fetched under emulation). The
# tests run under emulation (qemu-user), some 15 to 70
# times slower than natively: AARCH64_TESTS says which (pytest's
# arguments). `make test` runs the behaviour tests (every result, error and
# call order compared with the reference) and, on 3.13t, the threaded ones,
# with a fifth of the examples of the property tests (the full count runs on
# x86-64); `make test-aarch64` runs the whole suite, in full.
AARCH64_SUITE = $(shell tools/arm64-root suite $(PYTAG))
AARCH64_ENV   := build/aarch64/venv-$(PYTAG)
AARCH64_TOOLS := build/aarch64/test-tools-$(PYTAG)
AARCH64_ABI   := cp$(subst .,,$(PYTAG))
AARCH64_BEHAVIOUR := -m "not large" tests/test_module_init.py tests/test_pattern_class.py \
	tests/test_function_object.py tests/test_schema.py tests/test_regularize.py tests/test_render.py tests/test_fast_copy.py
AARCH64_THREADS := tests/test_threads.py
AARCH64_TESTS ?= $(AARCH64_BEHAVIOUR) $(if $(FREE_THREADED),$(AARCH64_THREADS))
KIND_emulated = $(if $(filter tests,$(AARCH64_TESTS)),whole suite,behaviour tests$(if $(FREE_THREADED), and threads)) \
	on aarch64 under emulation (installed wheel)
# pip and the test tools are put in by this machine's pip (for the arm64
# interpreter: --platform and the rest): under emulation, pip's own
# installation (ensurepip byte-compiles its thousand files) would take
# minutes. The venv's pip then installs the module as a user's would.
AARCH64_SITE := $(call SITE_OF,$(AARCH64_ENV))
AARCH64_TARGET := --only-binary :all: --implementation cp --python-version $(PYVER) $(addprefix --abi ,$(AARCH64_ABI) abi3 none) \
	$(addprefix --platform ,manylinux_2_17_aarch64 manylinux2014_aarch64 linux_aarch64 any)
$(AARCH64_ENV)/.ready: $(AARCH64_NAME) requirements-emulated.txt
	rm -rf $(AARCH64_ENV) $(AARCH64_TOOLS)
	$(IN_PLACE) env -u MAKEFLAGS $(PY) -m pip download -q -d $(AARCH64_TOOLS) $(AARCH64_TARGET) pip -r requirements-emulated.txt
	tools/arm64-root run $(AARCH64_SUITE) python$(PYTAG) -m venv --without-pip $(AARCH64_ENV)
	$(IN_PLACE) env -u MAKEFLAGS $(PY) -m pip install -q --no-index --no-compile --find-links $(AARCH64_TOOLS) \
		--target $(AARCH64_SITE) $(AARCH64_TARGET) pip -r requirements-emulated.txt
	rm -rf $(AARCH64_SITE)/bin
	tools/arm64-root run $(AARCH64_SUITE) $(AARCH64_ENV)/bin/python -m pip install -q --no-index --find-links dist \
		--only-binary :all: model_pattern==$(PROJECT_VERSION)
	touch $@

test-emulated: $(call MADE,$(AARCH64_ENV)/.ready)
	$(Q)tools/arm64-root run $(AARCH64_SUITE) tools/test-pass $(if $(SIDE_BY_SIDE),--side-by-side) $(PYTAG)-aarch64-emulated \
		"$(KIND_emulated)" $(AARCH64_ENV)/bin/python MODEL_PATTERN_EXPECT_BUILD=$(AARCH64_ENV) \
		$(if $(filter tests,$(AARCH64_TESTS)),,MODEL_PATTERN_EXAMPLES_SCALE=0.2) -- $(PYTEST_ARGS) $(AARCH64_TESTS)
aarch64-setup: $(AARCH64_ENV)/.ready

# --- the stable ABI (abi3) -----------------------------------------------------
# One more wheel for each machine: the portable profile built against the
# stable ABI of ABI3_VERSION (CMakeLists.txt's MODEL_PATTERN_LIMITED_API),
# tagged cp312-abi3: one module, model_pattern.abi3.so, for that version and
# every later one. pip takes it where no wheel of the version's own fits (a
# CPython newer than the code knows; 3.12 on aarch64), and ranks a
# version's own wheel above it everywhere else. A free-threaded build has no
# stable ABI, and takes none. Both are made by ABI3_VERSION's interpreter
# from the same sdist: the x86-64 one as a version's own wheel is, with
# wheel.py-api naming the stable ABI; the aarch64 one cross-compiled as the
# other aarch64 wheels are, against the headers of the oldest arm64 CPython
# here that is ABI3_VERSION or newer (tools/aarch64-wheel stable-headers:
# 3.13's, as no arm64 3.12 is to be had), its extension suffix abi3.
# tools/repair-wheel has abi3audit check both. A make of another
# interpreter that needs them has ABI3_VERSION's make them (ABI3_BUILDER).
ABI3_VERSION := 3.12
ABI3_MINOR   := $(lastword $(subst ., ,$(ABI3_VERSION)))
ABI3_OPTIONS := -C wheel.py-api=cp$(subst .,,$(ABI3_VERSION)) -C cmake.define.MODEL_PATTERN_LIMITED_API=ON
# The versions whose passes install it (`make test-abi3`).
ABI3_VERSIONS := $(filter-out 3.11,$(VERSIONS))
# The arm64 interpreter into whose new venv its aarch64 wheel goes, for the
# pass under emulation: the newest, the furthest from the headers it was
# built with.
ABI3_EMULATED_VERSION := 3.15
ABI3_BUILD         := build/wheel-abi3
ABI3_NAME          := $(ABI3_BUILD)/wheel-name
ABI3_AARCH64_BUILD := build/wheel-aarch64-abi3
ABI3_AARCH64_NAME  := $(ABI3_AARCH64_BUILD)/wheel-name
# (Worked out once, when first needed.)
ABI3_WHERE = $(eval ABI3_WHERE := $(shell tools/where-python $(ABI3_VERSION)))$(ABI3_WHERE)
ABI3_BUILDER = $(MAKE) --no-print-directory PYTHON_WHERE="$(ABI3_WHERE)" ABI3_MAKE=1

# Each made anew when dist/ lost it.
ifeq ($(wildcard dist/$(strip $(file < $(ABI3_NAME)))),)
$(ABI3_NAME): FORCE
endif
ifeq ($(wildcard dist/$(strip $(file < $(ABI3_AARCH64_NAME)))),)
$(ABI3_AARCH64_NAME): FORCE
endif
ifdef ABI3_MAKE
abi3-builder: check-python
	@test "$(PYTAG)" = "$(ABI3_VERSION)" || { echo "the stable-ABI wheels are made by CPython $(ABI3_VERSION), not $(PYTAG)"; exit 1; }
$(ABI3_NAME): $(SDIST) $(VENV)/.ready | abi3-builder
	$(call BUILD_WHEEL,$(ABI3_BUILD),$(ABI3_OPTIONS))
$(ABI3_AARCH64_NAME): $(SDIST) $(VENV)/.ready | abi3-builder
	$(call CROSS_WHEEL,$(ABI3_AARCH64_BUILD),stable-headers $(ABI3_VERSION),abi3,-C cmake.define.MODEL_PATTERN_LIMITED_API=ON)
abi3-wheels: $(ABI3_NAME) $(ABI3_AARCH64_NAME)
abi3-venv: $(VENV)/.ready | abi3-builder
else
$(ABI3_NAME) $(ABI3_AARCH64_NAME): $(SDIST)
	@+$(ABI3_BUILDER) $@
abi3-wheels abi3-venv:
	@+$(ABI3_BUILDER) $@
endif
wheel-abi3: abi3-wheels

# The interpreters that load it: the default release builds of ABI3_VERSION
# and later.
check-stable: check-python
	@test $(PYMINOR) -ge $(ABI3_MINOR) -a -z "$(FREE_THREADED)$(DEBUG_INTERPRETER)" || { \
		echo "the stable-ABI wheel is for the default release builds of CPython $(ABI3_VERSION) and newer, not $(PYTAG)"; exit 1; }

# Its pass's environment: a new venv of this interpreter, into which pip
# installs the abi3 wheel by its path (by name, from dist/, pip would take
# this version's own wheel). The suite and its tools come from the
# repository and the interpreter's venv, as for the plain pass.
STABLE_ENV  := build/installed-abi3-$(PYTAG)
STABLE_SITE := $(call SITE_OF,$(STABLE_ENV))
$(STABLE_ENV)/.ready: $(ABI3_NAME) | $(VENV)/.ready
	rm -rf $(STABLE_ENV)
	$(IN_PLACE) $(PYTHON_PATH) -m venv $(STABLE_ENV)
	$(IN_PLACE) env -u MAKEFLAGS $(STABLE_ENV)/bin/python -m pip install --no-index --no-deps dist/$$(cat $(ABI3_NAME))
	$(IN_PLACE) $(PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))' > $(STABLE_SITE)/model_pattern_test_tools.pth
	touch $@
build-stable: check-stable $(STABLE_ENV)/.ready

# The aarch64 one, in a new venv of this version's arm64 interpreter, put
# together as the aarch64 wheel's is (the test tools fetched for it), the
# wheel installed by its path by the venv's pip, under emulation.
AARCH64_STABLE_ENV  := build/aarch64/venv-abi3-$(PYTAG)
AARCH64_STABLE_SITE := $(call SITE_OF,$(AARCH64_STABLE_ENV))
$(AARCH64_STABLE_ENV)/.ready: $(ABI3_AARCH64_NAME) requirements-emulated.txt | $(AARCH64_ENV)/.ready
	rm -rf $(AARCH64_STABLE_ENV)
	tools/arm64-root run $(AARCH64_SUITE) python$(PYTAG) -m venv --without-pip $(AARCH64_STABLE_ENV)
	$(IN_PLACE) env -u MAKEFLAGS $(PY) -m pip install -q --no-index --no-compile --find-links $(AARCH64_TOOLS) \
		--target $(AARCH64_STABLE_SITE) $(AARCH64_TARGET) pip -r requirements-emulated.txt
	rm -rf $(AARCH64_STABLE_SITE)/bin
	tools/arm64-root run $(AARCH64_SUITE) $(AARCH64_STABLE_ENV)/bin/python -m pip install -q --no-index --no-deps \
		dist/$$(cat $(ABI3_AARCH64_NAME))
	touch $@
aarch64-stable-setup: check-stable $(AARCH64_STABLE_ENV)/.ready

# --- the builds the passes test ----------------------------------------------
# Each is installed into a folder of its own, put first on the path of its
# pass, once the release build (which installs into the venv) is made; they
# do not share a folder, and may be made side by side.

# AddressSanitizer and UndefinedBehaviorSanitizer (runtimes preloaded: those
# of the compiler where the interpreter runs).
ASAN_SITE := build/asan-site-$(PYTAG)
ASAN_RUNTIMES = $(shell $(IN_PLACE) $(CXX) -print-file-name=libasan.so) $(shell $(IN_PLACE) $(CXX) -print-file-name=libubsan.so)
ASAN_ENV = PYTHONPATH=$(CURDIR)/$(ASAN_SITE) MODEL_PATTERN_EXPECT_BUILD=$(ASAN_SITE) PYTHONMALLOC=malloc LD_PRELOAD="$(ASAN_RUNTIMES)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

$(ASAN_SITE)/.built: $(VENV)/.ready $(SOURCES) | $(VENV)/.built
	$(PIP_INSTALL) --no-build-isolation --no-deps --upgrade --target $(ASAN_SITE) \
		-C build-dir=build/asan-$(PYTAG) -C cmake.define.MODEL_PATTERN_SANITIZE=ON -C cmake.build-type=Debug .
	touch $@

# The portable profile: the public C API alone.
PORTABLE_SITE := build/portable-site-$(PYTAG)
PORTABLE_ENV = PYTHONPATH=$(CURDIR)/$(PORTABLE_SITE) MODEL_PATTERN_EXPECT_BUILD=$(PORTABLE_SITE) MODEL_PATTERN_EXPECT_PROFILE=portable

$(PORTABLE_SITE)/.built: $(VENV)/.ready $(SOURCES) | $(VENV)/.built
	$(PIP_INSTALL) --no-build-isolation --no-deps --upgrade --target $(PORTABLE_SITE) \
		-C build-dir=build/portable-$(PYTAG) -C cmake.define.MODEL_PATTERN_PORTABLE=ON .
	touch $@

build-sanitizers: $(ASAN_SITE)/.built
build-portable: $(PORTABLE_SITE)/.built
build-plain: $(if $(WHEEL_INTERPRETER),$(INSTALLED_ENV)/.ready,$(VENV)/.built)

# --- the passes ---------------------------------------------------------------
# One target per pass, for the interpreter PYTHON= names (PYTHON=3.14d for a
# debug build): `PYTHON=3.14 make test-leaks`. Each writes its log and its
# summary line under build/logs (tools/test-pass).

# The passes of an interpreter: a debug build's is its leak hunt; a
# free-threaded one's, plain and the leak hunt, its ThreadSanitizer twin's
# the pass under ThreadSanitizer; a version known by its headers alone (3.14t)
# gets the build check; a default release build of 3.12 or later also the
# stable-ABI wheel's pass. An aarch64 wheel's pass is under emulation, and
# ABI3_EMULATED_VERSION's arm64 interpreter has the aarch64 abi3 wheel's too.
# (`make test-aarch64` runs the aarch64 passes alone, `make test-abi3` the
# stable-ABI ones.)
PASSES_OF = $(if $(filter %-aarch64,$(1)),$(if $(ONLY_ABI3),,emulated $(if \
	$(filter $(ABI3_EMULATED_VERSION)-aarch64,$(1)),stable-emulated)),$(if $(ONLY_AARCH64),,$(if $(ONLY_ABI3),,$(PASSES_OF_X86)) $(STABLE_OF)))
PASSES_OF_X86 = $(if $(filter %-tsan,$(1)),tsan,$(if $(filter %d,$(1)),leaks,$(if $(filter %t,$(1)),$(if \
	$(filter $(1),$(addsuffix t,$(BUILD_CHECK_VERSIONS))),check,plain leaks),plain leaks sanitizers)))
STABLE_OF = $(if $(filter-out 3.11 %d %t %-tsan,$(1)),stable)
KIND_plain       = $(if $(filter $(WHEEL_IDS),$(1)),plain (installed wheel),plain)
KIND_leaks       = $(if $(filter %d,$(1)),leak hunt with total refcount,leak hunt)
KIND_sanitizers := AddressSanitizer and UndefinedBehaviorSanitizer
KIND_portable   := portable profile
KIND_tsan       := ThreadSanitizer
KIND_check      := build check

# A version newer than the code knows builds the portable profile only.
PROFILE_ENV := $(if $(NEWER_THAN_KNOWN),MODEL_PATTERN_EXPECT_PROFILE=portable)
TEST_PASS = $(IN_PLACE) tools/test-pass $(if $(SIDE_BY_SIDE),--side-by-side)
# Side by side (`make test`), the builds are made before the passes start,
# the passes take them as they are, and each pass's status is in its summary
# line: the commands are not echoed.
MADE = $(if $(SIDE_BY_SIDE),check-python,$(1))
Q    := $(if $(SIDE_BY_SIDE),@)

# An interpreter with a wheel runs it installed in a new environment (the
# tests check that the module and its stubs are that environment's); the
# tests of the package take the wheel's path.
ifneq ($(WHEEL_INTERPRETER),)
test-plain: $(call MADE,build-plain)
	$(Q)$(TEST_PASS) $(PYTAG)-plain "$(call KIND_plain,$(PYTAG))" $(INSTALLED_ENV)/bin/python $(PROFILE_ENV) \
		MODEL_PATTERN_EXPECT_BUILD=$(INSTALLED_SITE) MODEL_PATTERN_WHEEL=dist/$$(cat $(WHEEL_NAME)) -- $(PYTEST_ARGS)
else
test-plain: $(call MADE,build)
	$(Q)$(TEST_PASS) $(PYTAG)-plain "$(call KIND_plain,$(PYTAG))" $(PY) $(PROFILE_ENV) -- $(PYTEST_ARGS)
endif

test-leaks: $(call MADE,build)
	$(Q)$(TEST_PASS) $(PYTAG)-leaks "$(call KIND_leaks,$(PYTAG))" $(PY) $(PROFILE_ENV) -- $(PYTEST_ARGS) --leaks

test-sanitizers: $(call MADE,$(ASAN_SITE)/.built)
	$(Q)$(TEST_PASS) $(PYTAG)-sanitizers "$(KIND_sanitizers)" $(PY) $(ASAN_ENV) $(PROFILE_ENV) -- $(PYTEST_ARGS)

test-portable: $(call MADE,$(PORTABLE_SITE)/.built)
	$(Q)$(TEST_PASS) $(PYTAG)-portable "$(KIND_portable)" $(PY) $(PORTABLE_ENV) -- $(PYTEST_ARGS)

# The stable-ABI wheel's passes (the abi3 section above): on
# PORTABLE_VERSION the whole suite, with the checks of the
# wheel (MODEL_PATTERN_WHEEL names it); on the other versions the
# behaviour tests; ABI3_TESTS= (pytest's arguments) says otherwise
# (`make test-abi3`: the whole suite on each). MODEL_PATTERN_EXPECT_PROFILE
# =limited: the run stops at once unless the module imported is the
# stable-ABI build.
ABI3_TESTS_FOR = $(or $(ABI3_TESTS),$(if $(filter $(PORTABLE_VERSION),$(1)),tests,$(AARCH64_BEHAVIOUR)))
KIND_stable = stable ABI, $(if $(filter tests,$(call ABI3_TESTS_FOR,$(1))),whole suite,behaviour tests) (installed abi3 wheel)
KIND_stable-emulated = stable ABI, $(if $(filter tests,$(AARCH64_TESTS)),whole suite,behaviour tests) \
	on aarch64 under emulation (installed abi3 wheel)
test-stable: $(call MADE,build-stable)
	$(Q)$(TEST_PASS) $(PYTAG)-stable "$(call KIND_stable,$(PYTAG))" $(STABLE_ENV)/bin/python \
		MODEL_PATTERN_EXPECT_BUILD=$(STABLE_SITE) MODEL_PATTERN_EXPECT_PROFILE=limited \
		$(if $(filter tests,$(call ABI3_TESTS_FOR,$(PYTAG))),MODEL_PATTERN_WHEEL=dist/$$(cat $(ABI3_NAME))) \
		-- $(PYTEST_ARGS) $(call ABI3_TESTS_FOR,$(PYTAG))
test-stable-emulated: $(call MADE,aarch64-stable-setup)
	$(Q)tools/arm64-root run $(AARCH64_SUITE) tools/test-pass $(if $(SIDE_BY_SIDE),--side-by-side) $(PYTAG)-aarch64-stable-emulated \
		"$(KIND_stable-emulated)" $(AARCH64_STABLE_ENV)/bin/python MODEL_PATTERN_EXPECT_BUILD=$(AARCH64_STABLE_ENV) \
		MODEL_PATTERN_EXPECT_PROFILE=limited $(if $(filter tests,$(AARCH64_TESTS)),,MODEL_PATTERN_EXAMPLES_SCALE=0.2) \
		-- $(PYTEST_ARGS) $(AARCH64_TESTS)

# The leak hunt under the debug build of the version PYTHON= names. (Where
# that build runs is given on the command line: a PYTHON_WHERE given there
# would otherwise stand for it.)
test-debug: check-python
	@$(MAKE) --no-print-directory PYTHON=$(PYVER)d PYTHON_WHERE="$$(tools/where-python $(PYVER)d)" test-leaks

# Under ThreadSanitizer: the free-threaded interpreter built with it
# (3.13t-tsan; PYTHON=3.13t names it too), the module built with it (its
# release build, above). TSan's reports go to build/tsan/<interpreter>/, with
# the suppressions CPython's source gives for its own free-threaded build;
# tools/tsan-pass fails the pass on a report with a stack in the module's
# code and counts the others, the interpreter's own. TSAN_TESTS says which
# tests run (pytest's arguments): by default those with threads in their
# name, the ones where threads meet in the module (tests/test_threads.py and
# the threaded tests of the others); TSan makes the interpreter some 80
# times slower, too slow for the whole suite in `make test`'s time
# (TSAN_TESTS= runs it all). TSAN_SECONDS: how long they may take.
TSAN_TESTS   ?= -k thread
TSAN_SECONDS ?= 1200
TSAN_SUPPRESSIONS = $(patsubst %/bin/,%,$(dir $(word 2,$(PYTHON_ID))))/tsan-suppressions.txt
TSAN_ENV = TSAN_OPTIONS=suppressions=$(TSAN_SUPPRESSIONS)
ifneq ($(TSAN_INTERPRETER),)
test-tsan: $(call MADE,build)
	$(Q)$(TEST_PASS) --wrap "tools/tsan-pass build/tsan/$(PYTAG) $(TSAN_SECONDS)" $(PYTAG)-tsan "$(KIND_tsan)" $(PY) $(TSAN_ENV) -- \
		$(PYTEST_ARGS) $(TSAN_TESTS)
else
test-tsan: check-python
	@$(MAKE) --no-print-directory PYTHON=$(PYVER)t-tsan PYTHON_WHERE="$$(tools/where-python $(PYVER)t-tsan)" test-tsan
endif

# The build check of a version with headers and no free-threaded
# interpreter: PYTHON=3.14t make test-check (or make test).
CHECK_ID = $(firstword $(PYTHON_WHERE))
test-check:
	$(Q)$(if $(MODEL_PATTERN_IN_DEBIAN_ROOT),,tools/debian-root run) tools/test-pass $(if $(SIDE_BY_SIDE),--side-by-side) \
		--label "CPython $(CHECK_ID) (python$(CHECK_ID:t=)-dev headers, Debian root)" $(CHECK_ID)-check "$(KIND_check)" \
		tools/build-check -- $(CHECK_ID:t=)

# --- make test -----------------------------------------------------------------
# Finds every interpreter first (making the Debian root if need be), then
# runs the passes side by side, JOBS at a time, the longest first. An
# interpreter's venv and release build come first; then its sanitizer and
# portable builds, and the passes, each as soon as its build is made. Every
# pass runs even when one fails; each prints its log when it ends
# (build/logs holds them all), and the run ends with one line per pass, in
# the order of the plan, and the total. It fails if a pass failed, ran no
# test, or could not be built; a version or debug build this machine cannot
# have is named "not run" (.ci/run fails on that too).

# The free-threaded interpreters are made (once) in their set-up, side by
# side with the others' (where-python --defer-builds); the build checks
# need the Debian root's headers alone.
FREE_THREADED_IDS := $(foreach v,$(FREE_THREADED_VERSIONS),$(v)t $(v)t-tsan)
BUILD_CHECK_IDS   := $(addsuffix t,$(BUILD_CHECK_VERSIONS))
CHECK_REQUEST     := $(filter $(BUILD_CHECK_IDS),$(patsubst python%,%,$(PYTHON)))
ifeq ($(origin PYTHON),undefined)
ifdef ONLY_AARCH64
TEST_WHERE = { tools/where-python --defer-builds $(AARCH64_VERSIONS); tools/aarch64-wheel where $(AARCH64_VERSIONS); }
else ifdef ONLY_ABI3
TEST_WHERE = tools/where-python $(ABI3_VERSIONS)
else
TEST_WHERE = { tools/where-python --defer-builds $(VERSIONS) $(addsuffix d,$(DEBUG_VERSIONS)) $(FREE_THREADED_IDS); \
	tools/build-check where $(BUILD_CHECK_VERSIONS); tools/aarch64-wheel where $(AARCH64_VERSIONS); }
endif
else ifneq ($(CHECK_REQUEST),)
TEST_WHERE = tools/build-check where $(CHECK_REQUEST:t=)
else
# A version's passes: also its debug build's leak hunt, or its free-threaded
# build's pass under ThreadSanitizer.
TEST_WHERE = { echo "$(PYTAG) $(wordlist 2,99,$(PYTHON_WHERE))"; \
	$(if $(and $(filter $(PYVER),$(DEBUG_VERSIONS)),$(if $(DEBUG_INTERPRETER)$(FREE_THREADED),,yes)),tools/where-python $(PYVER)d;) \
	$(if $(and $(filter $(PYVER),$(FREE_THREADED_VERSIONS)),$(filter %t,$(PYTAG))),tools/where-python --defer-builds $(PYVER)t-tsan;) }
test: check-python
endif

# `make wheels`: the sdist, then every wheel (PYTHON=: that interpreter's),
# side by side; the end lists dist/ with each file's size and SHA-256.
ifeq ($(origin PYTHON),undefined)
WHEELS_WHERE = { tools/where-python --defer-builds $(WHEEL_IDS); tools/aarch64-wheel where $(AARCH64_VERSIONS); }
else
WHEELS_WHERE = echo "$(PYTAG) $(wordlist 2,99,$(PYTHON_WHERE))"
endif
# (With every wheel, the stable-ABI ones too.)
wheels: check-python
	@mkdir -p build/logs
	@$(WHEELS_WHERE) | sed -E 's/^([^ ]+) (.*)$$/PLAN += \1\nWHERE_\1 := \1 \2/' > build/wheels-plan.mk
	@start=$$(date +%s); \
	$(MAKE) --no-print-directory -k -j$(JOBS) wheels-of-plan TEST_PLAN=build/wheels-plan.mk PYTHON_WHERE="$(PYTHON_WHERE)" \
		$(if $(filter undefined,$(origin PYTHON)),WITH_ABI3=1); \
	status=$$?; took=$$(( $$(date +%s) - start )); \
	echo "=== dist/ ($$((took / 60)) min $$((took % 60)) s) ==="; \
	cd dist && for f in *; do printf '%8d  %s  %s\n' $$(stat -c %s $$f) $$(sha256sum $$f); done; \
	exit $$status

test:
	@mkdir -p build/logs; rm -f build/logs/*.log build/logs/*.summary build/logs/*.ready build/logs/*.ok build/test-summary.txt
	@$(TEST_WHERE) | sed -E 's/^([^ ]+) (.*)$$/PLAN += \1\nWHERE_\1 := \1 \2/' > build/test-plan.mk
	@status=0; start=$$(date +%s); \
	$(MAKE) --no-print-directory -k -j$(JOBS) test-passes TEST_PLAN=build/test-plan.mk PYTHON_WHERE="$(PYTHON_WHERE)" || status=1; \
	$(MAKE) --no-print-directory test-summary TEST_PLAN=build/test-plan.mk PYTHON_WHERE="$(PYTHON_WHERE)" || status=1; \
	took=$$(( $$(date +%s) - start )); \
	echo; echo "=== summary ($$((took / 60)) min $$((took % 60)) s) ==="; cat build/test-summary.txt; \
	$(if $(filter here,$(PLACE)),$(PYTHON_PATH),python3) tools/total-line.py build/test-summary.txt; \
	exit $$status

# `make test-aarch64`: the whole suite on every aarch64 wheel, installed in
# its arm64 root, under emulation (long: not part of `make test`).
test-aarch64:
	@$(MAKE) --no-print-directory test ONLY_AARCH64=1 AARCH64_TESTS=tests

# `make test-abi3`: the whole suite on the stable-ABI wheel, installed in a
# new venv of each of 3.12-3.15 (not part of `make test`, which runs the
# whole suite on 3.13 alone).
test-abi3:
	@$(MAKE) --no-print-directory test ONLY_ABI3=1 ABI3_TESTS=tests

ifdef TEST_PLAN
include $(TEST_PLAN)
PLACE_OF = $(word 2,$(WHERE_$(1)))
RUNS := $(foreach id,$(PLAN),$(if $(filter here root arm64,$(call PLACE_OF,$(id))),$(id)))
# The passes in the plan's order, and the longest first for make to start.
PASS_NAMES := $(foreach id,$(RUNS),$(addprefix $(id)-,$(call PASSES_OF,$(id))))
# (By the time each took on two cores: 3.13t's leak hunt, plain and aarch64
# passes 7 to 12 minutes; ThreadSanitizer, the debug leak hunts and the
# sanitizer passes 2½ to 4; the rest 1 to 2, the stable-ABI passes' less.)
LONGEST_FIRST := $(filter %t-leaks,$(PASS_NAMES)) $(filter %t-plain,$(PASS_NAMES)) $(filter %t-aarch64-emulated,$(PASS_NAMES)) \
	$(filter %-tsan,$(PASS_NAMES)) $(filter %d-leaks,$(PASS_NAMES)) $(filter %-sanitizers,$(PASS_NAMES)) \
	$(filter-out %d-leaks %t-leaks,$(filter %-leaks,$(PASS_NAMES))) $(filter-out %t-aarch64-emulated,$(filter %-emulated,$(PASS_NAMES))) \
	$(filter-out %t-plain,$(filter %-plain,$(PASS_NAMES))) $(filter %-stable,$(PASS_NAMES)) $(filter %-check,$(PASS_NAMES))
NAME_OF = CPython $(subst -aarch64, for aarch64,$(subst -tsan, with ThreadSanitizer,$(patsubst %d,% debug,$(1))))$(if \
	$(filter root,$(call PLACE_OF,$(1))), (Debian root))$(if $(filter arm64,$(call PLACE_OF,$(1))), (arm64 $(word 3,$(WHERE_$(1))) root))

# Two rounds: every set-up and build the passes need (STEPS_ONLY: a pass
# whose needs were all made leaves build/logs/<pass>.ready), then those
# passes alone, the longest first (PASSES_ONLY: what they need is not looked
# at again). In one round, a long pass would start late: make starts its
# goals in order, and with every job slot taken waits for one to free before
# it starts the next, so a goal passed over because what it needs was still
# being made (a free-threaded interpreter, an arm64 root) is tried again
# only once every later goal has started.
test-passes:
	@echo "=== make test: $(words $(PASS_NAMES)) passes, $(JOBS) at a time; logs in build/logs ==="
	@$(foreach id,$(PLAN),echo "  $(call NAME_OF,$(id)): $(if $(filter $(id),$(RUNS)),$(call PASSES_OF,$(id)),not run ($(wordlist 3,99,$(WHERE_$(id)))))";)
	@test -n "$(RUNS)" || { echo "no interpreter to test"; exit 1; }
	@status=0; \
	$(MAKE) --no-print-directory STEPS_ONLY=1 $(addprefix pass-,$(LONGEST_FIRST)) || status=1; \
	ready=$$(for pass in $(LONGEST_FIRST); do test -e build/logs/$$pass.ready && echo pass-$$pass; done); \
	test -z "$$ready" || $(MAKE) --no-print-directory PASSES_ONLY=1 $$ready || status=1; \
	exit $$status

# The sdist, once, before the wheels are built from it (and the tools' venv,
# which repairs them).
sdist-step:
	@tools/logged "sdist (dist/)" build/logs/sdist.log $(MAKE) --no-print-directory sdist

# The two stable-ABI wheels, each once and in a step of its own (the passes
# of one do not wait for the other), by ABI3_VERSION's interpreter, after
# what makes that interpreter's venv: its set-up (in `make wheels`, its
# wheel), or where it has no pass, a step of its own. A mark beside each
# step's log (.ok) says it was done.
ABI3_AFTER = $(if $(filter $(ABI3_VERSION),$(RUNS)),$(if $(WITH_ABI3),wheel,setup)-$(ABI3_VERSION),abi3-venv-step)
abi3-venv-step: sdist-step
	@tools/logged "stable ABI: CPython $(ABI3_VERSION)'s venv" build/logs/abi3-venv.log $(MAKE) --no-print-directory abi3-venv
	@touch build/logs/abi3-venv.ok
abi3-step: sdist-step $(ABI3_AFTER)
	@tools/logged "stable ABI: the abi3 wheel (x86-64), by CPython $(ABI3_VERSION)" build/logs/abi3-wheel.log \
		$(MAKE) --no-print-directory $(ABI3_NAME)
	@touch build/logs/abi3-wheel.ok
abi3-aarch64-step: sdist-step $(ABI3_AFTER)
	@tools/logged "stable ABI: the abi3 wheel (aarch64), by CPython $(ABI3_VERSION)" build/logs/abi3-aarch64-wheel.log \
		$(MAKE) --no-print-directory $(ABI3_AARCH64_NAME)
	@touch build/logs/abi3-aarch64-wheel.ok

# A free-threaded interpreter is made first, if need be (side by side with
# the sdist). The release build of an interpreter with a wheel is that wheel
# (into dist/).
setup-%:
	@tools/logged "$(call NAME_OF,$*): environment and $(if $(filter $*,$(WHEEL_IDS)),wheel,release build)" \
		build/logs/$*-setup.log $(MAKE) --no-print-directory PYTHON_WHERE="$(WHERE_$*)" build
$(addprefix setup-,$(filter $(WHEEL_IDS),$(RUNS))): sdist-step
$(foreach id,$(filter $(FREE_THREADED_IDS),$(RUNS)),$(eval setup-$(id): interpreter-$(id)))
interpreter-%:
	@tools/logged "$(call NAME_OF,$*): interpreter" build/logs/$*-interpreter.log tools/free-threaded-python ensure python$*

# `make wheels`: each interpreter's wheel alone.
$(foreach id,$(filter $(FREE_THREADED_IDS),$(RUNS)),$(eval wheel-$(id): interpreter-$(id)))
wheel-%: sdist-step
	@tools/logged "$(call NAME_OF,$*): wheel" build/logs/$*-wheel.log sh -c '$(if $(filter $*,$(RUNS)),\
		$(MAKE) --no-print-directory PYTHON_WHERE="$(WHERE_$*)" wheel,echo "not made: $(wordlist 3,99,$(WHERE_$*))"; exit 1)'

STEP_plain  := the wheel installed in a new environment
STEP_stable := the abi3 wheel installed in a new environment
define ID_RULES
build-$(1)-%: setup-$(1)
	@tools/logged "$$(call NAME_OF,$(1)): $$(or $$(STEP_$$*),$$* build)" build/logs/$(1)-build-$$*.log \
		$$(MAKE) --no-print-directory PYTHON_WHERE="$$(WHERE_$(1))" build-$$*
ifndef PASSES_ONLY
pass-$(1)-leaks pass-$(1)-tsan: setup-$(1)
pass-$(1)-plain: $(if $(filter $(1),$(WHEEL_IDS)),build-$(1)-plain,setup-$(1))
pass-$(1)-sanitizers: build-$(1)-sanitizers
pass-$(1)-stable: build-$(1)-stable
endif
build-$(1)-stable: abi3-step
pass-$(1)-%:
	@$$(call PASS_RUN,$(1)-$$*,$$(MAKE) --no-print-directory PYTHON_WHERE="$$(WHERE_$(1))" SIDE_BY_SIDE=1 test-$$*)
endef
# A pass's recipe: in the first round, the mark that what it needs is made.
PASS_RUN = $(if $(STEPS_ONLY),touch build/logs/$(1).ready,$(2))
$(foreach id,$(filter-out %-aarch64,$(RUNS)),$(eval $(call ID_RULES,$(id))))

# An aarch64 wheel is made with the venv of its version's x86-64 interpreter,
# once that interpreter's set-up is done.
BASE_OF = $(patsubst %-aarch64,%,$(1))
define AARCH64_RULES
setup-$(1): setup-$(call BASE_OF,$(1))
	@tools/logged "$$(call NAME_OF,$(1)): wheel, installed in a new environment" build/logs/$(1)-setup.log \
		$$(MAKE) --no-print-directory PYTHON_WHERE="$$(WHERE_$(call BASE_OF,$(1)))" aarch64-setup
ifndef PASSES_ONLY
pass-$(1)-emulated: setup-$(1)
endif
pass-$(1)-emulated:
	@$$(call PASS_RUN,$(1)-emulated,$$(MAKE) --no-print-directory PYTHON_WHERE="$$(WHERE_$(call BASE_OF,$(1)))" SIDE_BY_SIDE=1 test-emulated)
# The abi3 wheel's pass under emulation (ABI3_EMULATED_VERSION's).
build-$(1)-stable-emulated: setup-$(1) abi3-aarch64-step
	@tools/logged "$$(call NAME_OF,$(1)): the abi3 wheel, installed in a new environment" build/logs/$(1)-build-stable-emulated.log \
		$$(MAKE) --no-print-directory PYTHON_WHERE="$$(WHERE_$(call BASE_OF,$(1)))" aarch64-stable-setup
ifndef PASSES_ONLY
pass-$(1)-stable-emulated: build-$(1)-stable-emulated
endif
pass-$(1)-stable-emulated:
	@$$(call PASS_RUN,$(1)-stable-emulated,$$(MAKE) --no-print-directory PYTHON_WHERE="$$(WHERE_$(call BASE_OF,$(1)))" SIDE_BY_SIDE=1 test-stable-emulated)
wheel-$(1): sdist-step $(if $(filter $(call BASE_OF,$(1)),$(FREE_THREADED_IDS)),interpreter-$(call BASE_OF,$(1))) | wheel-$(call BASE_OF,$(1))
	@tools/logged "$$(call NAME_OF,$(1)): wheel" build/logs/$(1)-wheel.log \
		$$(MAKE) --no-print-directory PYTHON_WHERE="$$(WHERE_$(call BASE_OF,$(1)))" wheel-aarch64
endef
$(foreach id,$(filter %-aarch64,$(RUNS)),$(eval $(call AARCH64_RULES,$(id))))
# The log of what a pass needed made: its build's, else its interpreter's
# set-up's (a build is not tried when the set-up failed), else those of what
# the set-up waited for (the free-threaded interpreter, the sdist).
WAITED_LOGS = $(strip $(if $(filter $(1),$(FREE_THREADED_IDS)),build/logs/$(1)-interpreter.log) \
	$(if $(filter $(1),$(WHEEL_IDS)),build/logs/sdist.log))
# A stable-ABI pass waited for its abi3 wheel too (and maybe for 3.12's
# venv): the log of such a step that was not done.
ABI3_STEPS_OF = $(if $(filter stable,$(1)),abi3-venv abi3-wheel,$(if $(filter stable-emulated,$(1)),abi3-venv abi3-aarch64-wheel))
UNDONE_LOG = $(firstword $(foreach step,$(1),$(if $(wildcard build/logs/$(step).ok),,$(wildcard build/logs/$(step).log))))
MADE_LOG = $(or $(firstword $(wildcard build/logs/$(1)-build-$(2).log) $(call UNDONE_LOG,$(call ABI3_STEPS_OF,$(2))) \
	$(wildcard build/logs/$(1)-setup.log)),$(call WAITED_LOGS,$(1)),build/logs/$(1)-setup.log)

wheels-of-plan: $(addprefix wheel-,$(PLAN)) $(if $(WITH_ABI3),abi3-step abi3-aarch64-step)

# A pass without a summary line did not run: what it needed could not be
# made. Fails when that happened or a pass did not exit 0.
test-summary:
	@{ $(foreach id,$(PLAN),\
		$(if $(filter $(id),$(RUNS)),\
			$(foreach kind,$(call PASSES_OF,$(id)),\
				cat build/logs/$(id)-$(kind).summary 2>/dev/null || \
				echo "$(call NAME_OF,$(id)), $(call KIND_$(kind),$(id)): not run, set-up failed ($(call MADE_LOG,$(id),$(kind)))";),\
			echo "$(call NAME_OF,$(id)): not run ($(wordlist 3,99,$(WHERE_$(id))))";)) } > build/test-summary.txt
	@! grep -q -E '\(exit [1-9][0-9]*\)$$|not run, set-up failed' build/test-summary.txt
endif

# --- benchmarks -----------------------------------------------------------------

# Speed and memory against plain Python, the checkpoint's cost per loop
# entry against a build that leaves it out, and the stable-ABI build against
# the accelerated one and Python, on the chosen interpreter.
# ONLY=full-call,throughput runs only the rows named (benchmarks/bench.py
# --help lists them); the build without the checkpoint, and the abi3 wheel's
# install, are made only for their rows (the latter on an interpreter that
# loads it).
comma := ,
empty :=
space := $(empty) $(empty)
ONLY_ROWS := $(subst $(comma), ,$(ONLY))
BENCH_NOCHECK := $(if $(ONLY_ROWS),$(filter checkpoint,$(ONLY_ROWS)),yes)
NOCHECK_SITE := build/nocheck-site-$(PYTAG)
$(NOCHECK_SITE)/.built: $(VENV)/.ready $(SOURCES) | $(VENV)/.built
	$(PIP_INSTALL) --no-build-isolation --no-deps --upgrade --target $(NOCHECK_SITE) \
		-C build-dir=build/nocheck-$(PYTAG) -C cmake.define.MODEL_PATTERN_NO_CHECKPOINT=ON .
	touch $@

# A free-threaded build shares the default build's bytecode tag but interns
# every str constant: its bytecode of the tests' modules goes elsewhere, as
# tests/conftest.py sends it, or the default build would load it.
BENCH_ENV := $(if $(FREE_THREADED),env PYTHONPYCACHEPREFIX=build/pycache-cpython-$(subst .,,$(PYVER))t)
# The abi3 wheel installed into a folder of its own (pip checks that this
# interpreter takes it), put first on the path of the row's child processes.
BENCH_ABI3 := $(if $(ONLY_ROWS),$(filter abi3,$(ONLY_ROWS)),yes)
BENCH_ABI3 := $(if $(and $(BENCH_ABI3),$(PYMINOR)),$(if $(FREE_THREADED)$(DEBUG_INTERPRETER),,$(shell test $(PYMINOR) -ge $(ABI3_MINOR) && echo yes)))
ABI3_SITE := build/abi3-site-$(PYTAG)
$(ABI3_SITE)/.built: $(ABI3_NAME) | $(VENV)/.ready
	rm -rf $(ABI3_SITE)
	$(PIP_INSTALL) --no-index --no-deps --target $(ABI3_SITE) dist/$$(cat $(ABI3_NAME))
	touch $@

bench: build $(if $(BENCH_NOCHECK),$(NOCHECK_SITE)/.built) $(if $(BENCH_ABI3),$(ABI3_SITE)/.built)
	$(IN_PLACE) $(BENCH_ENV) $(PY) benchmarks/bench.py $(if $(BENCH_NOCHECK),--without-checkpoint $(NOCHECK_SITE)) \
		$(if $(BENCH_ABI3),--abi3 $(ABI3_SITE)) $(if $(ONLY_ROWS),--only $(subst $(space),$(comma),$(strip $(ONLY_ROWS))))

# --- planted faults ---------------------------------------------------------------

# Faults planted in the sources one at a time (tools/mutants), each built for
# the chosen interpreter (in the Debian root for those it holds) and run
# against the suite; the survivors are listed, the results kept in
# build/mutants/<interpreter>/. DRAW= how many sites, RANDOM_STATE= the draw's
# generator, HYPOTHESIS_STATE= Hypothesis's (the draw's unless given), JOBS= how
# many at once (half the cores unless given), MUTANTS= more of the tool's
# options ("--resume", "--leaks", "--rerun-survivors", "--sites schema.cpp:120",
# "--exclude-drawn build/mutants/3.11/results.previous.tsv",
# "--tests 'tests/test_schema.py'").
MUTANTS_JOBS := $(if $(filter command line environment,$(origin JOBS)),--jobs $(JOBS))
mutants: $(VENV)/.ready
	$(IN_PLACE) env -u MAKEFLAGS $(PY) tools/mutants $(if $(DRAW),--draw $(DRAW)) \
		$(if $(RANDOM_STATE),--random-state $(RANDOM_STATE)) $(if $(HYPOTHESIS_STATE),--hypothesis-state $(HYPOTHESIS_STATE)) $(MUTANTS_JOBS) $(MUTANTS)

clean:
	rm -rf build dist .venv-*

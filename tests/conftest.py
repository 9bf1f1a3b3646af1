"""Shared test set-up: the stand-in host on sys.path, fresh interpreters, and
the leak-hunting mode (`pytest --leaks`).

In leak-hunting mode every test's body runs a few times to warm up, then is
repeated while `sys.getallocatedblocks()` (and `sys.gettotalrefcount()` under
a debug interpreter) is measured after each run. A test whose counts grow on
every measured run fails, as with CPython's own `-R` option. Tests that run
their code in a fresh interpreter are run once: nothing they do can leak into
this process (the import failure paths have a leak test of their own that
loops inside its child interpreter).
"""

import gc
import json
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOST = ROOT / "host"
if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))

# The free-threaded build of 3.13 writes the same compiled-cache names as the
# default build (cpython-313), but its compiler interns every str constant
# and the cache records that: each build keeps its compiled Python code
# (the reference code the module is compared with above all) apart.
# (Child interpreters the tests start inherit the setting.)
if sysconfig.get_config_var("Py_GIL_DISABLED") and sys.pycache_prefix is None:
    sys.pycache_prefix = str(ROOT / "build" / f"pycache-{sys.implementation.cache_tag}t")
    os.environ.setdefault("PYTHONPYCACHEPREFIX", sys.pycache_prefix)

WARMUPS = 3
MAX_RUNS = 10


def pytest_addoption(parser):
    parser.addoption("--leaks", action="store_true", help="repeat each test to hunt reference and memory leaks")


def pytest_report_header(config):
    import model_pattern

    return f"model_pattern: {model_pattern.__file__}"


def pytest_sessionstart(session):
    # A run meant for a particular build (the sanitizer build, say, or the
    # wheel installed in a new environment's site-packages) checks that it is
    # the one imported.
    expected = os.environ.get("MODEL_PATTERN_EXPECT_BUILD")
    if expected:
        import model_pattern

        assert Path(expected).resolve() in Path(model_pattern.__file__).resolve().parents, model_pattern.__file__
    # A run meant for the portable profile checks that the module has none of
    # the accelerators (and a run meant for the usual build, all of them); a
    # run meant for the stable-ABI build ("limited": the portable profile
    # built against the stable ABI) also that the module is the one file
    # every version from 3.12 on loads, model_pattern.abi3.so, not a build
    # for this version alone.
    profile = os.environ.get("MODEL_PATTERN_EXPECT_PROFILE")
    if profile:
        import model_pattern
        from support import ACCELERATORS, accelerated

        found = {name for name in ACCELERATORS if accelerated(name)}
        assert found == (set() if profile in ("portable", "limited") else set(ACCELERATORS)), (profile, found)
        stable_abi = Path(model_pattern.__file__).name == "model_pattern.abi3.so"
        assert stable_abi == (profile == "limited"), (profile, model_pattern.__file__)


def pytest_configure(config):
    config.addinivalue_line("markers", "fresh_interpreter: runs its code in a child interpreter")
    config.addinivalue_line("markers", "no_leak_hunt: not repeated in leak-hunting mode (say why)")
    config.addinivalue_line("markers", "tooling: runs build and type-checking tools; plain pass only")
    config.addinivalue_line("markers", "threads: threads calling the module while others rebind names and change inputs")
    config.addinivalue_line("markers", "large: inputs that take minutes under emulation (left to the whole suite there)")


# The interpreter's caches of attribute lookups (3.13 on: all its internal
# caches, the type cache among them; 3.14 deprecates the older call).
_clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def _counts():
    _clear_caches()
    gc.collect()
    gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return sys.getallocatedblocks(), refs


def hunt_leaks(run):
    """Runs `run` until the allocation counts settle; fails on steady growth."""
    for _ in range(WARMUPS):
        run()
    # Preallocated, so that keeping the history allocates nothing per run.
    block_deltas = [0] * MAX_RUNS
    ref_deltas = [0] * MAX_RUNS
    before = _counts()
    for i in range(MAX_RUNS):
        run()
        after = _counts()
        block_deltas[i] = after[0] - before[0]
        ref_deltas[i] = after[1] - before[1]
        before = after
        if block_deltas[i] <= 0 and ref_deltas[i] <= 0:
            return
    pytest.fail(f"leak: allocated blocks grew by {block_deltas}, total refcount by {ref_deltas} on successive runs")


def pytest_collection_finish(session):
    # What exists once the tests are collected (pytest, the test modules,
    # their tables) outlives every test: moved out of the collector's sight,
    # it is not walked again by each of the collections that the leak hunt
    # makes around every run. What the tests make is collected as before.
    if session.config.getoption("--leaks"):
        gc.collect()
        gc.freeze()
        # Hypothesis looks for the referrers of its own generator among the
        # objects the collector sees, and warns when it finds none: the
        # frozen ones are no longer among them.
        session.config.addinivalue_line(
            "filterwarnings", "ignore:It looks like `register_random`:hypothesis.errors.HypothesisWarning")


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if not pyfuncitem.config.getoption("--leaks"):
        return None
    if pyfuncitem.get_closest_marker("fresh_interpreter") or pyfuncitem.get_closest_marker("no_leak_hunt"):
        return None
    function = pyfuncitem.obj
    kwargs = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    hunt_leaks(lambda: function(**kwargs))
    return True


# --- fresh interpreters with their own stand-in packages ---------------------

# The smallest host framework the module can be imported with.
STUB_HOST = {
    "vok_fields/__init__.py": """
        class StringField:
            def __init__(self, *args, **kwargs):
                self.args, self.kwargs = args, list(kwargs.items())
    """,
    "vok_composer/__init__.py": """
        class PatternField:
            def __init__(self, *args, **kwargs):
                self.args, self.kwargs = args, list(kwargs.items())

        class Pattern:
            def regularize(self, node_name, node_value):
                return node_value, None
    """,
    "vok_composer/parser.py": """
        class Parser:
            pass
    """,
    "vok_compiler_python/__init__.py": """
        class PythonCompiler:
            pass
    """,
}


def write_packages(root, files):
    for relative, source in files.items():
        if source is None:
            continue
        path = Path(root, relative)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source))


def run_fresh(tmp_path, script, files=None, host=STUB_HOST):
    """Runs `script` in a new interpreter whose import path holds the given
    stand-in packages (`files` overrides or, with None, removes entries of
    `host`). The script is a str or a sequence of str, each dedented on its
    own. The script reports through `report(value)`; the value comes back."""
    packages = dict(host)
    packages.update(files or {})
    root = tmp_path / "packages"
    write_packages(root, packages)
    prelude = textwrap.dedent(
        """
        import json, sys
        def report(value):
            print("REPORT:" + json.dumps(value))
        """
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root), env.get("PYTHONPATH")]))
    env.pop("PYTHONSTARTUP", None)
    parts = [script] if isinstance(script, str) else script
    source = prelude + "".join(textwrap.dedent(part) for part in parts)
    done = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", source],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    reports = [line[len("REPORT:"):] for line in done.stdout.splitlines() if line.startswith("REPORT:")]
    assert len(reports) == 1, done.stdout + done.stderr
    return json.loads(reports[0])


@pytest.fixture
def fresh(tmp_path):
    def run(script, files=None, host=STUB_HOST):
        return run_fresh(tmp_path, script, files, host)

    return run


def pytest_collection_modifyitems(config, items):
    # The tools check the sources and the package, the same in every pass:
    # they run once, in the plain pass (on the installed wheel, which
    # MODEL_PATTERN_WHEEL names), not again under the leak hunt or on the
    # other builds: the sanitizers' (whose preloaded runtime the tools' own
    # binaries do not want) and the portable profile's.
    tools_elsewhere = config.getoption("--leaks") or (
        os.environ.get("MODEL_PATTERN_EXPECT_BUILD") and not os.environ.get("MODEL_PATTERN_WHEEL"))
    skip = pytest.mark.skip(reason="build and type-checking tools run in the plain pass")
    for item in items:
        if "fresh" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.fresh_interpreter)
        if tools_elsewhere and "tooling" in item.keywords:
            item.add_marker(skip)
    # The free-threaded 3.13 makes every function, class and module made after
    # the first thread it starts immortal (never freed): the leak hunt
    # measures the tests it repeats before any test starts a thread (those
    # are the ones not repeated), which then run last.
    if config.getoption("--leaks") and sysconfig.get_config_var("Py_GIL_DISABLED"):
        items.sort(key=lambda item: item.get_closest_marker("no_leak_hunt") is not None)

"""Allocation failures: each call fails with the exception set, or gives the
result it gives without the failure, never a result with an exception
pending (which the interpreter turns into SystemError) and never a crash.

`_testcapi.set_nomemory(n, n + 1)` makes the n-th allocation after it fail,
and only that one. Each n runs in a forked copy of a warmed-up child
interpreter, so that what one failure leaves behind (in the interpreter's own
caches too) never meets the next; the sweep ends at the first n the call
completes without reaching."""

import sys
from pathlib import Path

import pytest

from support import FREE_THREADED

HOST = Path(__file__).resolve().parent.parent / "host"

SWEEP = """
    import gc, json, os
    sys.path.insert(0, HOST)
    import _testcapi
    from model_pattern import VokModelPattern, regularize_json_schema

    SCHEMA = {"type": "object", "properties": {
        "_id": {"type": "string"},
        "a": {"type": "object", "properties": {"c": {"type": "string"}}}}}
    # Two models: a failure in the first must end the call before the second.
    DESIGN = {"design/general/data_model_list": [["Customer", "a customer"], ["Order", "an order"]],
              "design/model/schemas/Customer": SCHEMA, "design/model/schemas/Order": SCHEMA}
    checker = VokModelPattern(DESIGN)
    renderer = VokModelPattern(dict(DESIGN, **{"design/model/schemas/Customer": regularize_json_schema(SCHEMA),
                                               "design/model/schemas/Order": regularize_json_schema(SCHEMA)}))
    KEPT = []

    class KeepingDocument(renderer._knowledge_class_prepare):
        # A save that keeps small dicts of its own, which leaves the
        # interpreter's free lists of dicts empty: the next dict the call
        # makes is allocated.
        def save(self):
            saved = super().save()
            KEPT.append([{"k": i} for i in range(100)])
            return saved

    renderer._knowledge_class_prepare = KeepingDocument
    CALLS = {
        "regularize_json_schema": lambda: regularize_json_schema(SCHEMA),
        "regularize": lambda: checker.regularize("design/model/schemas/Customer", SCHEMA),
        "render_template_dir": lambda: renderer.render_template_dir({}),
    }
    call = CALLS[PATH]

    def before_failure():
        return None

    def describe(result, error):
        if error is None:
            return "same result" if result == expected else "other result: " + repr(result)
        return type(error).__name__ + ": " + str(error)

    expected = call()
    for _ in range(3):  # the interpreter's caches warmed, as for any later call
        call()
"""

# n = 0, 1, 2, ...: `call()` in a forked child with its n-th allocation
# failing (what `before_failure()` returns kept meanwhile), its outcome named
# by `describe(result, error)` (a child that died, by `describe_crash(n,
# status)` where the set-up has one), until an n the call does not reach. The
# outcomes by kind, each with its list of n.
EACH_FAILURE = """
    def failing_once(n):
        # No allocation of its own between the hook and the call; the probe
        # after it meets the failure only when the call did not.
        result = error = None
        reached = True
        held = before_failure()
        _testcapi.set_nomemory(n, n + 1)
        try:
            result = call()
        except BaseException as exc:
            error = exc
        try:
            for _ in range(100):
                bytearray(1)
        except MemoryError:
            reached = False
        _testcapi.remove_mem_hooks()
        del held
        return result, error, reached

    if "describe_crash" not in globals():
        def describe_crash(n, status):
            return "crashed (status %d)" % status

    gc.disable()
    outcomes = {}
    n = 0
    while True:
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            result, error, reached = failing_once(n)
            os.write(write, json.dumps([describe(result, error), reached]).encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            text = pipe.read()
        _, status = os.waitpid(pid, 0)
        kind, reached = json.loads(text) if text else (describe_crash(n, status), True)
        outcomes.setdefault(kind, []).append(n)
        if not reached:
            break
        n += 1
    report(outcomes)
"""


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="each failure runs in a forked process")
@pytest.mark.parametrize("path", ["regularize_json_schema", "regularize", "render_template_dir"])
def test_each_allocation_failing_in_turn(fresh, path):
    pytest.importorskip("_testcapi", reason="the interpreter is built without its test modules")
    if path == "render_template_dir" and hasattr(sys, "gettotalrefcount") and sys.version_info[:2] != (3, 13):
        # The plain-Python method fails there the same way, at the same points.
        pytest.skip("the debug builds of 3.11 and of 3.14 on assert in the interpreter's own code (3.11: its "
                    "evaluation loop's STACK_LEVEL() == 0; 3.14 on: _Py_Dealloc's check of the current frame) "
                    "when an allocation fails in the host's Python code")
    if path == "render_template_dir" and FREE_THREADED:
        # The plain-Python method crashes there the same way, at the same point.
        pytest.skip("the free-threaded 3.13 crashes (a segmentation fault) when an allocation fails in the "
                    "host's Python code, building a list and an f-string (generator.py's dataclass)")
    outcomes = fresh([f"HOST, PATH = {str(HOST)!r}, {path!r}\n", SWEEP, EACH_FAILURE], host={})
    # The call's last allocation failing, the sweep's last n completes it.
    assert max(n for ns in outcomes.values() for n in ns) in outcomes.get("same result", [])
    assert set(outcomes) <= {"same result", "MemoryError: "}, {
        kind: ns[:5] for kind, ns in outcomes.items() if kind != "same result"}


# The import: the entry point called directly (as tests/test_init_leaks.py
# does), after a first initialisation, as an import after a failed one runs.
# Its result is read as an address: ctypes crashes on a NULL result without an
# exception when it has to make an object of it.
IMPORT_SWEEP = """
    import ctypes, gc, importlib.util, json, os
    sys.path.insert(0, HOST)
    import _testcapi
    import copy, vok_fields, vok_composer, vok_composer.parser, vok_compiler_python
    entry_point = ctypes.PyDLL(importlib.util.find_spec("model_pattern").origin).PyInit_model_pattern
    entry_point.restype = ctypes.c_void_p
    def as_object(address):
        return ctypes.cast(address, ctypes.py_object).value
    as_object(entry_point())
    del sys.modules["model_pattern"]

    call = entry_point

    def before_failure():
        # One-item tuples kept alive, so that the interpreter's free list of
        # them is empty and the entry point's own allocate.
        return [(i,) for i in range(5000)]

    def describe(result, error):
        registered = sys.modules.get("model_pattern")
        # Complete: the function and the class with both its methods.
        complete = registered is not None and "regularize_json_schema" in vars(registered) and (
            {"regularize", "render_template_dir"} <= set(vars(getattr(registered, "VokModelPattern", object))))
        if error is None:
            if result is None:
                return "NULL without an exception"
            return "module" if as_object(result) is registered and complete else "another result"
        kind = type(error).__name__ + ": " + str(error)
        if registered is not None:
            kind += " (with the module left in sys.modules%s)" % (", complete" if complete else "")
        return kind
"""

# What an initialisation may end with when one of its allocations fails.
IMPORT_OUTCOMES = {
    "module",
    "MemoryError: ",
    # The class creation's presence tests discard any exception, as a class
    # statement's do: the namespace's `__getitem__` not read counts as absent
    # (and `__prepare__` not read gives a dict namespace, hence "module" too).
    "TypeError: type.__prepare__() must return a mapping, not dict",
}
# The entry point done, ctypes's own int for the address it returned fails:
# only ever at the sweep's last but one n.
ADDRESS_NOT_CONVERTED = "MemoryError:  (with the module left in sys.modules, complete)"


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="each failure runs in a forked process")
def test_import_with_each_allocation_failing_in_turn(fresh):
    # The module or the failing step's exception, with the module gone from
    # sys.modules; never NULL without an exception, a module with an
    # exception pending (ctypes raises it, the module still registered), or
    # a crash.
    pytest.importorskip("_testcapi", reason="the interpreter is built without its test modules")
    outcomes = fresh([f"HOST = {str(HOST)!r}\n", IMPORT_SWEEP, EACH_FAILURE], host={})
    last = max(n for ns in outcomes.values() for n in ns)
    assert outcomes.pop(ADDRESS_NOT_CONVERTED, [last - 1]) == [last - 1]
    assert last in outcomes["module"]
    assert set(outcomes) <= IMPORT_OUTCOMES, {kind: ns[:5] for kind, ns in outcomes.items()}


# The import failing where its from-import meets an object that is no module
# and lacks the name: the error's text is made from fallbacks, each one more
# allocation that may fail.
CANNOT_IMPORT = "ImportError: cannot import name 'Parser' from '<unknown module name>' (unknown location)"


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="each failure runs in a forked process")
def test_a_failing_from_import_with_each_allocation_failing_in_turn(fresh):
    pytest.importorskip("_testcapi", reason="the interpreter is built without its test modules")
    breakage = 'sys.modules["vok_composer.parser"] = object()\n'
    outcomes = fresh([f"HOST = {str(HOST)!r}\n", IMPORT_SWEEP, breakage, EACH_FAILURE], host={})
    last = max(n for ns in outcomes.values() for n in ns)
    assert last in outcomes.get(CANNOT_IMPORT, [])
    assert set(outcomes) <= {CANNOT_IMPORT, "MemoryError: "}, {kind: ns[:5] for kind, ns in outcomes.items()}


# The first import of a process: the process-wide preparations (the names,
# the function type, the dict and list layouts learnt from the interpreter)
# are made then, and only then. The import runs in a new interpreter that has
# never imported the module (each n forked from it), with Python code where
# the import calls out: `builtins.__import__`, and the class namespace's item
# methods (a metaclass's __prepare__ gives a mapping written in Python). Each
# first notes the call through a C call whose result the interpreter checks:
# reached with an exception pending (a failure the import went on past), it
# raises SystemError there, and the call is noted as late.
FIRST_IMPORT_HOST = {
    "vok_composer/__init__.py": """
        import functools

        seen, late = [], []
        _note = functools.partial(list.append, seen)

        def note(what):
            try:
                _note(what)
            except SystemError:
                late.append(what)
                raise

        class Namespace(dict):
            def __setitem__(self, key, value):
                note("set " + key)
                dict.__setitem__(self, key, value)

            def __getitem__(self, key):
                note("get " + key)
                return dict.__getitem__(self, key)

        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Namespace()

        class Pattern(metaclass=Meta):
            def regularize(self, node_name, node_value):
                return node_value, None

        class PatternField:
            def __init__(self, *args, **kwargs):
                self.args, self.kwargs = args, list(kwargs.items())
    """,
}

FIRST_IMPORT = """
    import builtins, ctypes, gc, importlib.util, json, os, re
    import _testcapi
    import copy, vok_fields, vok_composer, vok_composer.parser, vok_compiler_python
    entry_point = ctypes.PyDLL(importlib.util.find_spec("model_pattern").origin).PyInit_model_pattern
    entry_point.restype = ctypes.c_void_p
    def as_object(address):
        return ctypes.cast(address, ctypes.py_object).value

    real_import = builtins.__import__
    def noting_import(name, *args):
        vok_composer.note("import " + name)
        return real_import(name, *args)
    builtins.__import__ = noting_import

    call = entry_point

    def before_failure():
        # The free list of one-item tuples emptied: the import's from-lists
        # are allocated.
        return [(i,) for i in range(5000)]

    # CPython's compiler, which compiles the functions' signatures at the
    # first import, is not safe under an allocation failure (3.11 to 3.13 at
    # least): it reports one as unraisable, then may crash. The report is
    # kept in a file named by n, for a child that dies after it.
    def unraisable(report):
        with open("unraisable-%d" % n, "a") as noted:
            noted.write(str(report.err_msg) + "\\n")

    sys.unraisablehook = unraisable

    def describe_crash(n, status):
        if os.path.exists("unraisable-%d" % n) and "compiler" in open("unraisable-%d" % n).read():
            return "crashed in the interpreter's compiler"
        return "crashed (status %d)" % status

    def describe(result, error):
        registered = sys.modules.get("model_pattern")
        # Complete: the function and the class with both its methods.
        complete = registered is not None and "regularize_json_schema" in vars(registered) and (
            {"regularize", "render_template_dir"} <= set(vars(getattr(registered, "VokModelPattern", object))))
        if error is None:
            if result is None:
                kind = "NULL without an exception"
            else:
                kind = "module" if as_object(result) is registered and complete else "another result"
        else:
            kind = type(error).__name__ + ": " + re.sub(" at 0x[0-9a-f]+", "", str(error))
            if registered is not None:
                kind += " (with the module left in sys.modules%s)" % (", complete" if complete else "")
        if vok_composer.late:
            kind += " (called with an exception pending: %s)" % ", ".join(vok_composer.late)
        return kind
"""


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="each failure runs in a forked process")
def test_first_import_with_each_allocation_failing_in_turn(fresh):
    # The module or MemoryError, with the module gone from sys.modules; never
    # Python code called with the failure's exception pending, a
    # SystemError, NULL without an exception, or a crash.
    pytest.importorskip("_testcapi", reason="the interpreter is built without its test modules")
    if sys.version_info[:2] != (3, 11) or hasattr(sys, "gettotalrefcount"):
        # The first import runs the interpreter's compiler and readies a type,
        # and the hooks are Python code: where the interpreter's own code does
        # not survive a failed allocation there, no outcome says anything of
        # the module's.
        pytest.skip("run on 3.11's release build, whose own code survives a failed allocation during the first "
                    "import but in its compiler (which reports it): 3.12 and 3.13 crash there without a report, "
                    "3.13 in its dict tables too (a dict resize in PyType_Ready, a dict freed after a failed "
                    "resize), the debug builds assert in Python code (see test_each_allocation_failing_in_turn); "
                    "later versions are not yet known to survive")
    outcomes = fresh([FIRST_IMPORT, EACH_FAILURE], FIRST_IMPORT_HOST)
    last = max(n for ns in outcomes.values() for n in ns)
    # (ctypes's own objects for the address take two allocations here.)
    assert set(outcomes.pop(ADDRESS_NOT_CONVERTED, [])) <= {last - 2, last - 1}
    assert last in outcomes["module"]
    assert set(outcomes) <= FIRST_IMPORT_OUTCOMES, {kind: ns[:5] for kind, ns in outcomes.items()}


FIRST_IMPORT_OUTCOMES = {
    "module",
    "MemoryError: ",
    # The namespace's `__getitem__` not read (see IMPORT_OUTCOMES).
    "TypeError: Meta.__prepare__() must return a mapping, not Namespace",
    # The interpreter's own, met by a class statement in Python alike: the
    # namespace's `__getitem__`, failing on the KeyError it raises for a name
    # the class body reads from the globals, returns without its exception.
    "SystemError: <function Namespace.__getitem__> returned NULL without setting an exception",
    "crashed in the interpreter's compiler",
}

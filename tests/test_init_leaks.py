"""Failed initialisations release everything they made.

A failed initialisation leaves no module behind, so the child interpreter can
run the entry point again and again; its allocation counts must settle like
those of any test. The entry point is called directly: the import system's
own bookkeeping around extension modules grows for a while on repeated
failures, which would hide a leak of ours or invent one."""

import sys

import pytest

# Blocks per hundred failed imports the interpreter may keep for itself.
SLACK = 2 if sys.version_info[:2] == (3, 14) else 0

CASES = {
    "missing-package": "sys.modules['vok_fields'] = None",
    "missing-name": "del vok_composer.PatternField",
    "field-raises": "vok_fields.StringField = fail",
    "metaclass-raises": "vok_composer.Pattern = Failing()",
    "base-regularize-during-creation": "vok_composer.Pattern = Early",
    "pattern-deleted-by-a-later-import": "builtins.__import__ = deleting_import",
    "non-module-missing-name": "sys.modules['vok_composer.parser'] = object()",
}

# The child's set-up: the entry point, the breakage (BREAK), and `attempt()`,
# one failed initialisation. What the failing host code raises keeps a
# marker alive in its frame for as long as its traceback lives.
FAILING_IMPORTS = """
    import builtins, ctypes, gc, importlib.util, types, weakref
    import vok_fields, vok_composer, vok_composer.parser, vok_compiler_python
    entry_point = ctypes.PyDLL(importlib.util.find_spec("model_pattern").origin).PyInit_model_pattern
    entry_point.restype = ctypes.py_object
    class Boom(ValueError):
        pass
    class Marker:
        pass
    marker = None  # the last failure's
    def boom(text):
        global marker
        alive = Marker()
        marker = weakref.ref(alive)
        raise Boom(text)
    def fail(**kwargs):
        boom("field")
    class Failing:
        def __mro_entries__(self, bases):
            boom("entries")
    class Early:
        def __init_subclass__(cls):
            cls().regularize("n", 1)
    real_import = builtins.__import__
    def deleting_import(name, globals=None, *args):
        # What a host module that deletes a name from model_pattern does.
        if name == "vok_compiler_python" and isinstance(globals, dict):
            globals.pop("Pattern", None)
        return real_import(name, globals, *args)
    BREAK
    def attempt():
        try:
            entry_point()
        except Exception as exc:
            assert "model_pattern" not in sys.modules
            return type(exc)
        else:
            raise AssertionError("initialisation succeeded")
"""


@pytest.mark.parametrize("breakage", CASES.values(), ids=CASES.keys())
def test_repeated_failed_imports_do_not_leak(fresh, breakage):
    # The same failure met by a class statement in Python code, in a module
    # made for the import, is the baseline: CPython 3.14 itself keeps a block
    # now and then across failed class creations (about one per hundred,
    # whether Python code or the module creates the class), and free-threaded
    # 3.13 keeps one for every module made. A leak of the module's own shows
    # as a block or more per failed import.
    result = fresh([
        FAILING_IMPORTS.replace("BREAK", breakage),
        """
        def in_python():
            # A failed import of Python code: a module made and registered,
            # then dropped.
            sys.modules["model_pattern_py"] = types.ModuleType("model_pattern_py")
            try:
                class VokModelPattern(vok_composer.Pattern):
                    def regularize(self, node_name, node_value):
                        return super().regularize(node_name, node_value)
            except Exception:
                pass
            del sys.modules["model_pattern_py"]
        def growth(run):
            for _ in range(5):
                run()
            deltas = []
            for _ in range(8):
                gc.collect()
                before = sys.getallocatedblocks()
                for _ in range(100):
                    run()
                gc.collect()
                deltas.append(sys.getallocatedblocks() - before)
                if deltas[-1] <= 0:
                    break
            return deltas
        report([growth(attempt), growth(in_python)])
        """,
    ])
    ours, python = result
    assert ours[-1] <= max(0, python[-1]) + SLACK, f"allocated blocks grew by {ours} per 100 failed imports ({python} in Python)"


# The names the module looks up and binds, as the interpreter interns them.
NAMES = ["__import__", "__name__", "__module__", "__qualname__", "__builtins__", "__mro_entries__", "__prepare__",
         "name", "copy", "deepcopy", "vok_fields", "StringField", "vok_composer.parser", "Parser", "vok_composer",
         "PatternField", "Pattern", "vok_compiler_python", "PythonCompiler", "regularize_json_schema",
         "VokModelPattern", "pattern_type", "models", "description", "default", "node_path", "json_schema",
         "return", "regularize", "render_template_dir", "model_pattern"]


@pytest.mark.parametrize("breakage", CASES.values(), ids=CASES.keys())
def test_failed_imports_keep_no_reference(fresh, breakage):
    # A reference kept on an object that lives on anyway (an interned name,
    # a class, an exception type) costs no memory block, and neither does an
    # exception or a traceback kept until the next failure frees it: the
    # objects' own reference counts, and what is still alive after each
    # failure, show them.
    result = fresh([
        FAILING_IMPORTS.replace("BREAK", breakage),
        """
        import copy
        def immortal(o):
            # 3.12 on: fixed counts, which no reference moves.
            check = getattr(sys, "_is_immortal", None)
            return check(o) if check else sys.getrefcount(o) >= 2**29
        def live(kind):
            return sum(1 for o in gc.get_objects() if isinstance(o, kind))
        clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
        def settled():
            clear_caches()
            gc.collect()
        settled()
        alive = [live(BaseException), live(types.TracebackType), live(types.FrameType)]
        error = attempt()
        watched = {
            "error type": error, "Boom": Boom, "Marker": Marker, "copy": copy, "deepcopy": copy.deepcopy,
            # The errors the steps raise and handle on the way.
            "ImportError": ImportError, "ModuleNotFoundError": ModuleNotFoundError,
            "AttributeError": AttributeError, "KeyError": KeyError, "NameError": NameError,
            "vok_fields": vok_fields, "vok_composer": vok_composer, "vok_composer.parser": vok_composer.parser,
            "vok_compiler_python": vok_compiler_python,
        }
        for module, name in [(vok_fields, "StringField"), (vok_composer.parser, "Parser"),
                             (vok_composer, "PatternField"), (vok_composer, "Pattern"),
                             (vok_compiler_python, "PythonCompiler")]:
            if name in vars(module):
                watched[module.__name__ + "." + name] = vars(module)[name]
        watched.update({repr(name): sys.intern(name) for name in NAMES})
        watched = {key: o for key, o in watched.items() if not immortal(o)}
        def total_growth(run):
            # A debug build's count of every reference, across 20 runs; the
            # measuring itself moves it, so an empty run is the baseline.
            if not hasattr(sys, "gettotalrefcount"):
                return 0
            settled()
            before = sys.gettotalrefcount()
            for _ in range(20):
                run()
            settled()
            return sys.gettotalrefcount() - before
        for _ in range(3):
            attempt()
        settled()
        counts = {key: sys.getrefcount(o) for key, o in watched.items()}
        for _ in range(20):
            attempt()
        settled()
        kept = {key: sys.getrefcount(o) - counts[key] for key, o in watched.items() if sys.getrefcount(o) != counts[key]}
        report({
            "kept": kept,
            "total refcount": total_growth(attempt) - total_growth(lambda: None),
            "alive": [live(BaseException), live(types.TracebackType), live(types.FrameType)] == alive,
            "marker alive": marker is not None and marker() is not None,
            "watched": sorted(watched),
        })
        """.replace("NAMES", repr(NAMES)),
    ])
    assert result["kept"] == {}, result["kept"]
    assert result["total refcount"] == 0
    assert result["alive"]
    assert not result["marker alive"]

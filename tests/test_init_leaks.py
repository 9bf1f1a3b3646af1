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
}


@pytest.mark.parametrize("breakage", CASES.values(), ids=CASES.keys())
def test_repeated_failed_imports_do_not_leak(fresh, breakage):
    # The same failure met by a class statement in Python code, in a module
    # made for the import, is the baseline: CPython 3.14 itself keeps a block
    # now and then across failed class creations (about one per hundred,
    # whether Python code or the module creates the class), and free-threaded
    # 3.13 keeps one for every module made. A leak of the module's own shows
    # as a block or more per failed import.
    result = fresh(
        """
        import ctypes, gc, importlib.util, types, vok_fields, vok_composer
        entry_point = ctypes.PyDLL(importlib.util.find_spec("model_pattern").origin).PyInit_model_pattern
        entry_point.restype = ctypes.py_object
        def fail(**kwargs):
            raise ValueError("field")
        class Failing:
            def __mro_entries__(self, bases):
                raise ValueError("entries")
        class Early:
            def __init_subclass__(cls):
                cls().regularize("n", 1)
        BREAK
        def attempt():
            try:
                entry_point()
            except Exception:
                assert "model_pattern" not in sys.modules
            else:
                raise AssertionError("initialisation succeeded")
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
        """.replace("BREAK", breakage)
    )
    ours, python = result
    assert ours[-1] <= max(0, python[-1]) + SLACK, f"allocated blocks grew by {ours} per 100 failed imports ({python} in Python)"

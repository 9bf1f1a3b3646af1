"""Failed initialisations release everything they made.

A failed initialisation leaves no module behind, so the child interpreter can
run the entry point again and again; its allocation counts must settle like
those of any test. The entry point is called directly: the import system's
own bookkeeping around extension modules grows for a while on repeated
failures, which would hide a leak of ours or invent one."""

import pytest

CASES = {
    "missing-package": "sys.modules['vok_fields'] = None",
    "missing-name": "del vok_composer.PatternField",
    "field-raises": "vok_fields.StringField = fail",
    "metaclass-raises": "vok_composer.Pattern = Failing()",
    "base-regularize-during-creation": "vok_composer.Pattern = Early",
}


@pytest.mark.parametrize("breakage", CASES.values(), ids=CASES.keys())
def test_repeated_failed_imports_do_not_leak(fresh, breakage):
    result = fresh(
        """
        import ctypes, gc, importlib.util, vok_fields, vok_composer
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
        for _ in range(5):
            attempt()
        deltas = []
        for _ in range(8):
            gc.collect()
            before = sys.getallocatedblocks()
            for _ in range(20):
                attempt()
            gc.collect()
            deltas.append(sys.getallocatedblocks() - before)
            if deltas[-1] <= 0:
                break
        report(deltas)
        """.replace("BREAK", breakage)
    )
    assert result[-1] <= 0, f"allocated blocks grew by {result} per 20 failed imports"

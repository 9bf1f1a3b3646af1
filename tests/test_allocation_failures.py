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

HOST = Path(__file__).resolve().parent.parent / "host"

SWEEP = """
    import gc, json, os
    sys.path.insert(0, HOST)
    import _testcapi
    from model_pattern import VokModelPattern, regularize_json_schema

    SCHEMA = {"type": "object", "properties": {
        "_id": {"type": "string"},
        "a": {"type": "object", "properties": {"c": {"type": "string"}}}}}
    DESIGN = {"design/general/data_model_list": [["Customer", "a customer"]],
              "design/model/schemas/Customer": SCHEMA}
    checker = VokModelPattern(DESIGN)
    renderer = VokModelPattern(dict(DESIGN, **{"design/model/schemas/Customer": regularize_json_schema(SCHEMA)}))
    CALLS = {
        "regularize_json_schema": lambda: regularize_json_schema(SCHEMA),
        "regularize": lambda: checker.regularize("design/model/schemas/Customer", SCHEMA),
        "render_template_dir": lambda: renderer.render_template_dir({}),
    }
    call = CALLS[PATH]

    def failing_once(n):
        # No allocation of its own between the hook and the call; the probe
        # after it meets the failure only when the call did not.
        result = error = None
        reached = True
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
        return result, error, reached

    expected = call()
    for _ in range(3):  # the interpreter's caches warmed, as for any later call
        call()
    gc.disable()
    outcomes = {}
    n = 0
    while True:
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            result, error, reached = failing_once(n)
            if error is None:
                kind = "same result" if result == expected else "other result: " + repr(result)
            else:
                kind = type(error).__name__ + ": " + str(error)
            os.write(write, json.dumps([kind, reached]).encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            text = pipe.read()
        _, status = os.waitpid(pid, 0)
        kind, reached = json.loads(text) if text else ("crashed (status %d)" % status, True)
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
    if path == "render_template_dir" and sys.version_info[:2] == (3, 11) and hasattr(sys, "gettotalrefcount"):
        # The plain-Python method fails there the same way, at the same points.
        pytest.skip("3.11's debug build asserts in its evaluation loop (STACK_LEVEL() == 0) when an allocation "
                    "fails in the host's Python code")
    outcomes = fresh([f"HOST, PATH = {str(HOST)!r}, {path!r}\n", SWEEP], host={})
    # The call's last allocation failing, the sweep's last n completes it.
    assert list(outcomes)[-1] == "same result"
    assert set(outcomes) <= {"same result", "MemoryError: "}, {
        kind: ns[:5] for kind, ns in outcomes.items() if kind != "same result"}

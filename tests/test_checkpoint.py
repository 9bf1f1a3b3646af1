"""Between two entries of their loops the module's functions do what a loop of
Python code does: signal handlers and pending calls run, an exception set for
the thread from elsewhere arrives, and other threads get the interpreter lock.

Each long call here runs entirely in C (no Python code of its own per entry),
so only the module's checkpoint can let any of that happen."""

import contextlib
import ctypes
import operator
import signal
import threading
import time
import types

import pytest
from test_schema import rebound

import model_pattern
from model_pattern import VokModelPattern

# Long enough that every interruption lands mid-call (a few tens of ms).
SCHEMA_ENTRIES = 4_000_000
RENDER_ENTRIES = 500_000

pytestmark = pytest.mark.no_leak_hunt  # timers and threads; the same code paths are leak-checked elsewhere


class Interrupted(Exception):
    pass


def long_schema_call():
    """Returns (run, remaining, total): run() makes a long call over one iterator
    of `total` entries; remaining() tells how many it has still to draw."""
    entries = iter([("k", {"type": "string"})] * SCHEMA_ENTRIES)
    schema = {"properties": types.SimpleNamespace(items=lambda: entries)}

    def run():
        with rebound(model_pattern, "deepcopy", lambda value: value):
            model_pattern.regularize_json_schema(schema)

    return run, lambda: operator.length_hint(entries), SCHEMA_ENTRIES


def long_render_call():
    pattern = VokModelPattern({})
    pattern.models = entries = iter([("m", "d")] * RENDER_ENTRIES)
    pattern._knowledge_class = types.SimpleNamespace(load="".format)  # a false node: every model skipped
    return (lambda: pattern.render_template_dir(None)), (lambda: operator.length_hint(entries)), RENDER_ENTRIES


@contextlib.contextmanager
def in_background(target):
    """Runs `target` in another thread for the duration of the block."""
    thread = threading.Thread(target=target)
    thread.start()
    try:
        yield
    finally:
        thread.join()


LONG_CALLS = {"regularize_json_schema": long_schema_call, "render_template_dir": long_render_call}
parametrize_calls = pytest.mark.parametrize("make_call", LONG_CALLS.values(), ids=LONG_CALLS.keys())


@parametrize_calls
def test_a_raising_signal_handler_ends_the_call(make_call):
    run, remaining, _total = make_call()

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        with pytest.raises(Interrupted):
            run()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert remaining() > 0


@parametrize_calls
def test_other_threads_run_during_the_call(make_call):
    run, remaining, total = make_call()
    seen = set()
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            seen.add(remaining())

    with in_background(watch):
        try:
            run()
        finally:
            stop.set()
    assert remaining() == 0
    midway = [count for count in seen if 0 < count < total]
    assert midway, "the other thread never ran while the call was under way"


@parametrize_calls
def test_an_asynchronous_exception_ends_the_call(make_call):
    run, remaining, _total = make_call()
    target = threading.get_ident()

    def interrupt():
        time.sleep(0.005)
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target), ctypes.py_object(Interrupted))

    with in_background(interrupt), pytest.raises(Interrupted) as info:
        run()
    assert remaining() > 0
    # the checkpoint's own frame does not show in the traceback
    assert all(entry.name != "checkpoint" for entry in info.traceback)


@parametrize_calls
def test_pending_calls_run_during_the_call(make_call):
    run, remaining, total = make_call()
    ran = []

    @ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
    def pending(_):
        ran.append(remaining())
        return 0

    def schedule():
        time.sleep(0.005)
        ctypes.pythonapi.Py_AddPendingCall(pending, None)

    with in_background(schedule):
        run()
    assert len(ran) == 1 and 0 < ran[0] < total  # ran once, while the call was under way

"""Between two entries of their loops the module's functions do what a loop of
Python code does: signal handlers and pending calls run, an exception set for
the thread from elsewhere arrives, and other threads get the interpreter lock.

Each call here runs entirely in C (no Python code of its own per entry) over an
iterator long enough to take seconds, so only the module's checkpoint can let
any of that happen. A helper thread waits until it sees the call under way
(which needs the checkpoint to hand it the interpreter lock), then acts, and
each test ends its call early with an exception raised at the checkpoint.
Without the checkpoint the calls run to the end and the tests fail."""

import contextlib
import gc
import ctypes
import itertools
import operator
import signal
import sys
import threading
import time
import types
import weakref
from pathlib import Path

import pytest

import model_pattern
import interruptions
import reference
from interruptions import Interrupted, wait_for
from interruptions import set_async_exception
from model_pattern import VokModelPattern
from support import FREE_THREADED, accelerated, rebound, stable_abi

# Seconds of work, if nothing interrupts them.
SCHEMA_ENTRIES = 10**8
RENDER_ENTRIES = 10**7

pytestmark = pytest.mark.no_leak_hunt  # timers and threads; the same code paths are leak-checked elsewhere

# The stable-ABI build cannot see an asynchronous exception until the call
# returns: the tests that only need to end a long call from another thread
# end it there with a signal whose handler raises (the caller being the main
# thread).
ENDING_SIGNAL = signal.SIGUSR2


def interrupt(target):
    """Ends the call under way on the thread `target` with Interrupted."""
    if stable_abi():
        signal.pthread_kill(target, ENDING_SIGNAL)
    else:
        set_async_exception(target)


@pytest.fixture(autouse=True)
def signal_ends_calls():
    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(ENDING_SIGNAL, handler)
    try:
        yield
    finally:
        signal.signal(ENDING_SIGNAL, previous)


class Call:
    """A long call: run() makes it; under_way() tells whether it has drawn
    some of its entries but not all."""

    def __init__(self, run, entries, total):
        self.run, self.entries, self.total = run, entries, total

    def under_way(self):
        return 0 < operator.length_hint(self.entries) < self.total


def schema_over(entries):
    """A schema whose properties are drawn from `entries`."""
    return {"properties": types.SimpleNamespace(items=lambda: entries)}


def regularize_in_c(schema):
    """regularize_json_schema with a deepcopy that returns its argument: no
    Python code runs per entry."""
    with rebound(model_pattern, "deepcopy", lambda value: value):
        model_pattern.regularize_json_schema(schema)


def skipping_pattern(models):
    """A pattern that skips every one of `models` (each schema node is false)."""
    pattern = VokModelPattern({})
    pattern.models = models
    pattern._knowledge_class = types.SimpleNamespace(load="".format)
    return pattern


def long_schema_call():
    entries = itertools.repeat(("k", {"type": "string"}), SCHEMA_ENTRIES)
    schema = schema_over(entries)
    return Call(lambda: regularize_in_c(schema), entries, SCHEMA_ENTRIES)


def long_render_call():
    entries = itertools.repeat(("m", "d"), RENDER_ENTRIES)
    pattern = skipping_pattern(entries)
    return Call(lambda: pattern.render_template_dir(None), entries, RENDER_ENTRIES)


CALLS = {"regularize_json_schema": long_schema_call, "render_template_dir": long_render_call}
parametrize_calls = pytest.mark.parametrize("make_call", CALLS.values(), ids=CALLS.keys())


@contextlib.contextmanager
def in_background(target):
    """Runs `target` in another thread for the duration of the block."""
    thread = threading.Thread(target=target)
    thread.start()
    try:
        yield
    finally:
        thread.join()


@parametrize_calls
def test_a_raising_signal_handler_ends_the_call(make_call):
    call = make_call()
    target = threading.get_ident()

    def handler(signum, frame):
        raise Interrupted

    def send():
        wait_for(call.under_way)
        signal.pthread_kill(target, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        with in_background(send), pytest.raises(Interrupted):
            call.run()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert call.under_way()


@pytest.mark.skipif(stable_abi(), reason="the stable ABI cannot read the exception set for the thread: it "
                                         "arrives when the call returns, as for any C call")
@parametrize_calls
def test_an_asynchronous_exception_ends_the_call(make_call):
    call = make_call()
    target = threading.get_ident()

    def send():
        wait_for(call.under_way)
        interrupt(target)

    with in_background(send), pytest.raises(Interrupted) as info:
        call.run()
    assert call.under_way()
    # raised between two entries: the call's caller is the last frame
    assert info.traceback[-1].path.name == "test_checkpoint.py"


@parametrize_calls
def test_other_threads_run_during_the_call(make_call):
    call = make_call()
    target = threading.get_ident()
    seen = []

    def watch():
        # Runs only if the call lets it have the interpreter lock; then stops the call.
        wait_for(call.under_way)
        seen.append(call.under_way())
        if seen[0]:
            interrupt(target)

    with in_background(watch), pytest.raises(Interrupted):
        call.run()
    assert seen == [True]  # the thread had its turn while the call was under way


@parametrize_calls
def test_pending_calls_run_during_the_call(make_call):
    call = make_call()
    target = threading.get_ident()
    ran = []

    @ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
    def pending(_):
        ran.append((threading.get_ident(), call.under_way()))
        return 0

    def schedule():
        wait_for(call.under_way)
        ctypes.pythonapi.Py_AddPendingCall(pending, None)
        wait_for(lambda: ran)
        if ran:
            interrupt(target)

    with in_background(schedule), pytest.raises(Interrupted):
        call.run()
    assert ran == [(target, True)]  # ran once, on the calling thread, while the call was under way


@pytest.mark.parametrize("set_hook", [sys.setprofile, sys.settrace], ids=["profile", "trace"])
@parametrize_calls
def test_no_profiler_or_tracer_sees_the_checkpoint_at_work(make_call, set_hook):
    """A loop of Python code shows a profiler or tracer nothing between two
    entries, and neither does the module's, even while another thread keeps
    asking for the interpreter lock."""
    call = make_call()
    target = threading.get_ident()
    events, turns = [], []

    def busy():
        wait_for(call.under_way)
        for _ in range(200):  # each turn needs the calling thread to hand over the lock
            turns.append(call.under_way())
            time.sleep(0)
        interrupt(target)

    def hook(frame, event, arg):
        events.append(Path(frame.f_code.co_filename).name)
        return None

    with in_background(busy), pytest.raises(Interrupted):
        set_hook(hook)
        try:
            call.run()
        finally:
            set_hook(None)
    assert turns.count(True) > 100  # the checkpoint did its work all along
    # only this file's own Python code (and the context manager it uses) is seen
    assert set(events) <= {"test_checkpoint.py", "support.py", "contextlib.py"}


def growing_entries(count):
    """`count` pairs (a distinct str, a new dict), drawn in C: the dicts stay alive
    (a tee branch never read keeps them), so each draw adds a container the
    collector counts. Also returns the iterator that tells how far the draws
    got, and the branch to keep."""
    progress = itertools.repeat({"type": "string"}, count)
    values, kept = itertools.tee(map(dict.copy, progress))
    return progress, zip(map(chr, range(0x100, 0x100 + count)), values), kept


@pytest.mark.parametrize("call", [lambda entries: regularize_in_c(schema_over(entries)),
                                  lambda entries: skipping_pattern(entries).render_template_dir(None)],
                         ids=CALLS.keys())
def test_collections_run_during_the_call(call):
    """From 3.12 on, a collection the allocator asks for waits for the
    evaluation loop's next check, which the checkpoint stands for: it runs
    between entries, not only once the call has returned."""
    count = 20_000
    progress, entries, kept = growing_entries(count)
    left_at_collection = []

    def note(phase, info):
        if phase == "start":
            left_at_collection.append(operator.length_hint(progress))

    threshold = gc.get_threshold()
    gc.collect()
    # The free-threaded build also waits for the young objects to outnumber a
    # quarter of the long-lived ones, unless the second threshold is 0.
    gc.set_threshold(100, 0) if FREE_THREADED else gc.set_threshold(100)
    gc.callbacks.append(note)
    try:
        call(entries)
    finally:
        gc.callbacks.remove(note)
        gc.set_threshold(*threshold)
    assert any(0 < left < count for left in left_at_collection)


# --- long steps ------------------------------------------------------------------------

# Past 2**18 slots a dict is no longer cloned in one step: this many items
# (a table of 2**20 slots) take the key pass tens of milliseconds.
HUGE = 2**19


def deliver_signal(target):
    signal.pthread_kill(target, signal.SIGUSR1)


DELIVERIES = {"signal": deliver_signal, "asynchronous exception": interrupt}


@contextlib.contextmanager
def raising_on_signal(handler):
    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGUSR1, previous)


@contextlib.contextmanager
def switching_often():
    """A thread waiting for the interpreter lock asks for it after 0.5 ms."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


@pytest.mark.parametrize("deliver", DELIVERIES.values(), ids=DELIVERIES.keys())
def test_pending_work_arriving_while_a_huge_dict_is_built_is_served_part_way(deliver):
    """The key pass over an exact dict of str keys too large to clone in one
    step builds the new dict item by item, as the comprehension does, and
    serves what arrives in the middle there: the new dict holds the first
    property's schema but not yet the last one's. (Made in one step, it would
    hold both or neither whenever anything got served.)"""
    values = [{"type": "string"} for _ in range(HUGE)]
    schema = {"properties": {f"p{i}": value for i, value in enumerate(values)}}
    first, last = values[0], values[-1]

    def count(value):
        return sys.getrefcount(value)

    before = count(first), count(last)

    def part_way():
        return count(first) > before[0] and count(last) == before[1]

    target = threading.get_ident()
    served = []

    def handler(signum, frame):
        served.append(part_way())
        raise Interrupted

    def send():
        wait_for(part_way)
        if part_way():
            deliver(target)

    def attempt():
        """Whether the delivery ended the call. It may come only once the call
        has returned, when the sender was held up between its check and its
        delivery (a loaded machine): it then lands in the sleep."""
        try:
            with raising_on_signal(handler), switching_often(), in_background(send):
                try:
                    regularize_in_c(schema)
                except Interrupted:
                    return True
                time.sleep(0.1)
        except Interrupted:
            pass
        return False

    for _ in range(5):
        served.clear()
        if attempt():
            break
    else:
        pytest.fail("no delivery arrived during the call")
    assert served == ([True] if deliver is deliver_signal else [])


class Output(dict):
    """A copy that a weak reference can watch."""


def throw(exc):
    raise exc


@pytest.mark.skipif(not accelerated("eval_breaker"),
                    reason="without the pending-work flag an interrupted call releases all at once")
@pytest.mark.parametrize("deliver", DELIVERIES.values(), ids=DELIVERIES.keys())
@pytest.mark.parametrize("module", [model_pattern, reference], ids=["extension", "python"])
def test_an_interrupted_call_hands_over_its_exception_before_releasing_what_it_made(module, deliver):
    """Python code's frame keeps its locals (the copy, the rebuilt properties)
    alive in the traceback until the exception is handled; the module
    releases what it made at the interpreter's next check, so that the
    caller has the exception at once, not after a release as long as the
    copy is large. The copy is still alive when the handler starts, and gone
    once it has run."""
    entries = itertools.repeat(("k", {"type": "string"}), SCHEMA_ENTRIES)
    schema = schema_over(entries)
    copies = []

    def deepcopy(value):
        copy = Output(value)
        copies.append(weakref.ref(copy))
        return copy

    target = threading.get_ident()

    def send():
        wait_for(lambda: 0 < operator.length_hint(entries) < SCHEMA_ENTRIES)
        deliver(target)

    alive = None
    with raising_on_signal(lambda signum, frame: throw(Interrupted)), rebound(module, "deepcopy", deepcopy), \
            in_background(send):
        try:
            module.regularize_json_schema(schema)
        except Interrupted:
            alive = copies[0]() is not None
    for _ in range(3):  # Python code runs: the interpreter checks for pending work
        pass
    assert (alive, copies[0]() is None) == (True, True)


# --- what an interrupted call made, and where it is freed ------------------------

def expected_log(case, target, main_thread):
    """Every copy the call made is freed on the calling thread, in the calling
    interpreter. The real copy's frames, as all of the Python reference's,
    keep what they made in the traceback until the caller's `except` block
    is done. The module's passes and loop free what they made before the
    caller has the exception, except for regularize_json_schema on the main
    thread of the main interpreter (with the pending-work flag), which leaves
    it to the interpreter's next check there (see the test above)."""
    copies = {"fast copy": 0, "render loop": 1}.get(case, interruptions.COPIES)
    freed = ["freed here"] * copies
    deferred = main_thread and case != "render loop" and accelerated("eval_breaker")
    at_once = target is model_pattern and case in ("key pass", "embed pass", "render loop") and not deferred
    return (freed + ["caught"] if at_once else ["caught"] + freed) + ["settled", "references kept: 0"]


parametrize_targets = pytest.mark.parametrize("target", [model_pattern, reference], ids=["extension", "python"])
parametrize_cases = pytest.mark.parametrize("case", interruptions.CASES)


@parametrize_targets
@parametrize_cases
def test_a_call_interrupted_on_another_thread_frees_what_it_made_there_at_once(case, target):
    """Finalizers run on the thread whose call was interrupted, before its
    caller has the exception (the module's own work) or as the caller's
    `except` block ends (what Python frames hold): never later, on the main
    thread or in a collection."""
    assert interruptions.interrupted(target, case, "new") == expected_log(case, target, main_thread=False)


@pytest.mark.parametrize("delivery", ["asynchronous exception", "signal"])
@parametrize_targets
@parametrize_cases
def test_a_call_interrupted_on_the_main_thread_frees_what_it_made_there(case, target, delivery):
    """For comparison: on the main thread a handler's KeyboardInterrupt or an
    asynchronous exception reaches the caller first, and what the passes
    made is freed at the interpreter's next check, still on that thread."""
    assert interruptions.interrupted(target, case, "this", delivery) == expected_log(case, target, main_thread=True)


# --- what a delivery keeps -------------------------------------------------------


class Delivered(Exception):
    pass


# PyThreadState_SetAsyncExc, called from C code: map() calls it for each draw,
# so that no Python code (which would take the exception first) runs between
# its call and the module's next checkpoint.
_set_async_exception = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_ulong, ctypes.py_object)(
    ("PyThreadState_SetAsyncExc", ctypes.pythonapi))


def delivering_pairs():
    """Pairs drawn in C, each draw setting Delivered for this thread: the
    checkpoint after the loop's first entry raises it."""
    setting = map(_set_async_exception, itertools.repeat(threading.get_ident()), itertools.repeat(Delivered))
    return zip(setting, itertools.repeat("d"))


@pytest.mark.skipif(stable_abi(), reason="the stable ABI cannot read the exception set for the thread: it "
                                         "arrives when the call returns, and these calls never do")
@pytest.mark.parametrize("call", [lambda entries: regularize_in_c(schema_over(entries)),
                                  lambda entries: skipping_pattern(entries).render_template_dir(None)],
                         ids=CALLS.keys())
def test_each_delivery_of_an_asynchronous_exception_leaves_its_class_as_it_was(call):
    deliveries = 100
    gc.collect()
    before = sys.getrefcount(Delivered)
    raised = 0
    for _ in range(deliveries):
        try:
            call(delivering_pairs())
        except Delivered:
            raised += 1
    gc.collect()
    assert (raised, sys.getrefcount(Delivered) - before) == (deliveries, 0)


class FinalizedCopy:
    """Its copy notes when it is freed."""

    def __init__(self, log, copy=False):
        self.log, self.copy = log, copy

    def __deepcopy__(self, memo):
        return FinalizedCopy(self.log, copy=True)

    def __del__(self):
        if self.copy:
            self.log.append("freed")


class FailingSchema:
    def get(self, key, default=None):
        raise ValueError("late")

    def __deepcopy__(self, memo):
        return self


@pytest.mark.no_leak_hunt  # threads
def test_a_failure_after_the_checkpoint_served_other_threads_ends_the_call_as_without_them():
    """Where the checkpoint handed the lock to another thread (work served,
    no exception), a later error of the call's own releases what the call
    made as it does with no other thread: when pending work did not end the
    call, at once."""
    freed_on_catching = []
    for busy in False, True:
        log, stop = [], threading.Event()
        properties = {f"p{i}": {"type": "string"} for i in range(5000)}
        properties["last"] = FailingSchema()
        schema = {"properties": properties, "kept": FinalizedCopy(log)}
        spinner = threading.Thread(target=lambda: [None for _ in iter(stop.is_set, True)])
        interval = sys.getswitchinterval()
        if busy:
            sys.setswitchinterval(1e-6)
            spinner.start()
        try:
            try:
                model_pattern.regularize_json_schema(schema)
            except ValueError:
                freed_when_caught = "freed" in log  # (no call: no pending call can run first)
        finally:
            stop.set()
            if busy:
                spinner.join()
            sys.setswitchinterval(interval)
        freed_on_catching.append(freed_when_caught)
    assert freed_on_catching[0] == freed_on_catching[1]

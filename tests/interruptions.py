"""Long calls ended part way by an exception from elsewhere (one set for the
calling thread, or a signal handler's), with objects among what the call
makes that note, when freed, the thread and the interpreter freeing them.

Shared by the tests that run these calls on threads of the main interpreter
(tests/test_checkpoint.py) and in subinterpreters
(tests/test_subinterpreters.py, where each interpreter imports a copy of its
own). `interrupted(...)` runs one case against the module or the Python
reference and returns what happened, in order: "freed here" for each object
freed on the calling thread in the calling interpreter (anything else names
where), "caught" as the caller's `except` block starts, "settled" once the
caller has run a few more statements. It then waits for the threads it
started and collects, so that a release left for later, or for another
thread, shows in the log too."""

import ctypes
import gc
import itertools
import operator
import signal
import sys
import threading
import time

try:
    from _interpreters import get_current as _get_current
except ImportError:
    try:
        from _xxsubinterpreters import get_current as _get_current
    except ImportError:  # a build without subinterpreters: there is one
        def _get_current():
            return 0


def current_interpreter():
    current = _get_current()  # 3.13 on: (id, whence)
    return int(current[0] if isinstance(current, tuple) else current)


class Interrupted(Exception):
    pass


class Copied:
    """A copy that notes where it is freed."""

    __slots__ = ("log",)

    def __init__(self, log):
        self.log = log

    def __del__(self):
        self.log.append(("freed", threading.get_ident(), current_interpreter()))


class Finalizable:
    """A value of the input whose deep copy is a Copied; counts its copies."""

    def __init__(self, log, made):
        self.log, self.made = log, made

    def __deepcopy__(self, memo):
        self.made.append(None)
        return Copied(self.log)


class Deferred:
    """A value whose deep copy is `copy` itself, made before the call (so
    that the call's own work on it, not the copy's, takes the time)."""

    def __init__(self, copy):
        self.copy = copy

    def __deepcopy__(self, memo):
        return self.copy


class Case:
    """A call, whether it is part way, and the references to `marker` its
    input holds (what is left above that once the call is done with was
    kept by it)."""

    def __init__(self, call, under_way, marker=None):
        self.call, self.under_way, self.marker = call, under_way, marker

    def marker_references(self):
        return 0 if self.marker is None else sys.getrefcount(self.marker)


class Flag:
    def __init__(self):
        self.set = False


# --- the cases: each takes the module or the reference and the log ------------

COPIES = 3  # the values of each input that copy into a Copied


def finalizables(log, made):
    return [Finalizable(log, made) for _ in range(COPIES)]


def fast_copy(target, log, rebind):
    """JSON data alone, interrupted as soon as the call has started: the
    module's own copy meets the exception (or, with the interpreter lock, a
    thread asking for it) and gives way to the real copy, which raises it.
    Nothing finalizable can be in such data: what the copies made is seen
    through the references they hold to one float of the input."""
    marker = float("0.5")
    schema = {"properties": {}, "data": [[marker, {"x": marker}] for _ in range(200_000)]}
    started = Flag()

    def call():
        started.set = True
        target.regularize_json_schema(schema)

    return Case(call, lambda: started.set, marker)


def general_copy(target, log, rebind):
    """The real copy, interrupted once it has made the copies of the
    finalizable values and is copying a long list after them. Its frames
    (the module's call makes none of its own) keep what they made in the
    traceback, as Python code does."""
    made = []
    marker = float("0.5")
    schema = {"properties": {}, "values": finalizables(log, made), "data": [marker] * 1_000_000}
    return Case(lambda: target.regularize_json_schema(schema), lambda: len(made) == COPIES, marker)


KEY_PASS_ENTRIES = 10**8


class LongItems:
    """Properties whose items are drawn from a long iterator, copied as a
    new view of the same iterator."""

    def __init__(self, entries):
        self.entries = entries

    def items(self):
        return self.entries

    def __deepcopy__(self, memo):
        return LongItems(self.entries)


def key_pass(target, log, rebind):
    made = []
    entries = itertools.repeat(("k", {"type": "string"}), KEY_PASS_ENTRIES)
    schema = {"properties": LongItems(entries), "values": finalizables(log, made)}

    def under_way():
        return len(made) == COPIES and 0 < operator.length_hint(entries) < KEY_PASS_ENTRIES

    return Case(lambda: target.regularize_json_schema(schema), under_way)


EMBEDDED = 200_000


def embed_pass(target, log, rebind):
    """Many object-typed properties: each reference the embed pass makes
    holds the property's name, so the names' reference counts show how far
    it got. The key pass holds one name at a time (and its new dict each):
    only the embed pass has two of them referenced twice more than before,
    and the last one not yet."""
    made = []
    names = [f"p{i}" for i in range(EMBEDDED)]
    properties = {name: {"type": "object"} for name in names}
    schema = {"properties": Deferred(properties), "values": finalizables(log, made)}
    watched = (names[0], names[1], names[-1])
    before = [sys.getrefcount(name) for name in watched]

    def under_way():
        first, second, last = (sys.getrefcount(name) - count for name, count in zip(watched, before))
        return first >= 2 and second >= 2 and last < 2

    return Case(lambda: target.regularize_json_schema(schema), under_way)


RENDER_ENTRIES = 10**7


def render_loop(target, log, rebind):
    """The first model is rendered (its prepare document saves into a
    Copied), then many that are skipped."""
    made = []
    entries = itertools.repeat(("skip", "d"), RENDER_ENTRIES)

    class Node:
        value = {"properties": {}}

    class Knowledge:
        @staticmethod
        def load(*, target, version, key):
            return Node() if key.endswith("/m") else None

    class Prepare:
        def __init__(self, **fields):
            pass

        def save(self):
            made.append(None)
            return Copied(log)

    class Parser:
        parse_output = staticmethod(lambda value: value)

    class PythonCompiler:
        generate_python = staticmethod(lambda name, schema, **kwargs: "code")

    rebind("Parser", Parser)
    rebind("PythonCompiler", PythonCompiler)
    cls = target.VokModelPattern if hasattr(target, "VokModelPattern") else target.PyModelPattern
    pattern = cls.__new__(cls)
    pattern.__dict__.update(models=itertools.chain([("m", "d")], entries), _knowledge_class=Knowledge,
                            _knowledge_class_prepare=Prepare, target="t", name="v", pattern_type="vok_model")

    def under_way():
        return len(made) == 1 and 0 < operator.length_hint(entries) < RENDER_ENTRIES

    return Case(lambda: pattern.render_template_dir({}), under_way)


CASES = {
    "fast copy": fast_copy,
    "general copy": general_copy,
    "key pass": key_pass,
    "embed pass": embed_pass,
    "render loop": render_loop,
}


# --- running one -----------------------------------------------------------------


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.001)
    return condition()


def set_async_exception(thread_id):
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread_id), ctypes.py_object(Interrupted))


def raise_keyboard_interrupt(signum, frame):
    raise KeyboardInterrupt


def interrupted(target, case_name, thread, delivery="asynchronous exception"):
    """Runs the case against `target` on this thread ("this") or a new one
    ("new"), interrupts it from another thread once it is under way (with
    `delivery`: "asynchronous exception", or "signal" for a SIGUSR1 whose
    handler raises KeyboardInterrupt, this thread being the main one), and
    returns the log described above, then the references to the case's
    marker still kept."""
    log, problems = [], []
    namespace = target.regularize_json_schema.__globals__
    saved = {}

    def rebind(name, value):
        saved[name] = namespace[name]
        namespace[name] = value

    case = CASES[case_name](target, log, rebind)
    caller = {}

    def call():
        caller["where"] = (threading.get_ident(), current_interpreter())
        try:
            case.call()
            log.append("returned")
        except (Interrupted, KeyboardInterrupt):
            log.append("caught")
        for _ in range(3):  # Python code runs: the interpreter checks for pending work
            pass
        log.append("settled")

    def send(target_thread):
        if not wait_for(case.under_way):
            problems.append("never under way")
        elif delivery == "signal":
            signal.pthread_kill(target_thread, signal.SIGUSR1)
        else:
            set_async_exception(target_thread)

    references_before = case.marker_references()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)  # turns for the sender within the shorter passes
    previous = signal.signal(signal.SIGUSR1, raise_keyboard_interrupt) if delivery == "signal" else None
    # A collection the call sets off runs the collector's callbacks (one is
    # Hypothesis's, once its tests have run): Python code, which may take the
    # exception itself, and the collector reports it as unraisable, so the
    # call goes on. Left out while the call runs, as in a program without them.
    callbacks = gc.callbacks[:]
    gc.callbacks.clear()
    try:
        if thread == "this":
            sender = threading.Thread(target=send, args=(threading.get_ident(),))
            sender.start()
            call()
        else:
            worker = threading.Thread(target=call)
            worker.start()
            send(worker.ident)
            worker.join()
            sender = worker
        sender.join()
    finally:
        gc.callbacks[:] = callbacks
        sys.setswitchinterval(interval)
        if previous is not None:
            signal.signal(signal.SIGUSR1, previous)
        namespace.update(saved)
    for _ in range(3):
        pass
    gc.collect()

    def described(entry):
        if isinstance(entry, str):
            return entry
        where = (entry[1], entry[2])
        return "freed here" if where == caller["where"] else f"freed on thread {entry[1]} of interpreter {entry[2]}"

    return problems + [described(entry) for entry in log] + [f"references kept: {case.marker_references() - references_before}"]

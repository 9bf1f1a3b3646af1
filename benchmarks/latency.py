"""How soon pending work is served during a long call of the module, against
the same Python (`tests/reference.py`) in the same run.

The call regularises a schema of 3,000,000 properties with `deepcopy` bound to
the identity on both sides, so that the three passes alone run: in the
module, C loops with a checkpoint after each entry; in Python,
comprehensions. Each is given a fresh top-level dict over the same
properties, so that every call does the same work. The properties hold no
embedded object: the references the embed pass would make would bring young
collections, and each walks the new 3,000,000-entry dict, a step as long on
both sides that hides the others (`--embedded` puts some back).

A signal or an asynchronous exception is served at the first loop entry
that follows it; how long that takes depends on where in the call it comes,
longest when it comes as the call's longest step begins. So the waits are
measured densely, through whole calls whose work nothing ends:

- signal: a timer signal every 2 ms, its handler returning; how long after it
  was due each is served (its handler runs);
- asynchronous exception: another thread needs the interpreter lock to set
  one (`PyThreadState_SetAsyncExc`), which the loops hand over between two
  entries, and the exception is raised at the entry after; that thread asks
  for the lock every 2 ms: how long each time it waits beyond the
  interpreter's own switch interval (on a free-threaded build, not at all).

Then, delivered once so that it ends the call: how long after its handler
ran a raising signal's exception reaches the caller, and how long after it
was set an asynchronous exception reaches the caller (what the call releases
on its way out, most where the most has been made: right after the longest
step, the growth of the largest dict, near the end of the key pass). The
points are three spread over the call, shifted by a random fraction of their
spacing from one repeat to the next, and three at and after the longest step
the timer found in that repeat.

Each repeat takes the worst of each side; a row prints the median of the
repeats with its spread (half the interquartile range) and the median of the
per-repeat ratios with its own spread. The schema is made once and frozen out of the
collector's view (`gc.freeze`), so that a full collection of it does not land
on one side.

Run by `make bench` (bench.py), or alone: `python benchmarks/latency.py`."""

import ctypes
import gc
import math
import random
import signal
import statistics
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for _path in (ROOT / "tests", ROOT / "host"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import model_pattern  # noqa: E402
import reference  # noqa: E402
import schemas  # noqa: E402

PROPERTIES, EMBEDDED = 3_000_000, 0
REPEATS = 5
# Calls ended by a delivery, per kind, side and repeat: spread over the call,
# and at and after the call's longest step (that many times its length after
# it began), where what was made so far is largest in the passes measured.
SPREAD = 3
AFTER_LONGEST = (0.0, 1.0, 2.0)
POINTS = SPREAD + len(AFTER_LONGEST)
SPAN = 0.95  # the points fall within this share of a whole call
TICK = 0.002  # how often the timer fires, and the other thread asks for the lock
HAS_TIMER = hasattr(signal, "setitimer")  # not on Windows


class Interrupted(Exception):
    pass


def quartiles(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, (q3 - q1) / 2


def fmt_ms(seconds, spread):
    return f"{seconds * 1e3:8.1f} ms ±{spread * 1e3:5.1f}"


# --- one call, and what happens while it runs -----------------------------------


def timer_waits(call):
    """For each run of the handler of a timer signal due every TICK seconds
    through one whole call (ticks coalesce while none is served): how long
    after it was due the oldest tick it serves, and when that tick was due,
    in seconds from the start of the call."""
    served = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: served.append(time.perf_counter()))
    try:
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, TICK, TICK)
        call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    waits, last = [], start
    for ran in served:
        due = start + (math.floor((last - start) / TICK) + 1) * TICK  # the first tick after the last run
        waits.append((max(0.0, ran - due), due - start))
        last = ran
    return waits


def lock_waits(call):
    """How long another thread, waking up every TICK seconds through one whole
    call, waits for the interpreter lock each time, beyond the switch interval
    after which it asks the holder for it."""
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    interval = sys.getswitchinterval() if gil else 0.0
    waits, done = [], threading.Event()

    def ask():
        while not done.is_set():
            woke = time.perf_counter() + TICK
            time.sleep(TICK)
            waits.append(max(0.0, time.perf_counter() - woke - interval))

    asker = threading.Thread(target=ask)
    asker.start()
    try:
        call()
    finally:
        done.set()
        asker.join()
    return waits


def ended_by_signal(call, at):
    """How long after the handler of a timer signal due `at` seconds into the
    call ran, its exception reaches the call's caller; None when the call
    ended first."""
    state = {"running": True}

    def handler(signum, frame):
        if state["running"]:
            state["served"] = time.perf_counter()
            raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    ended = None
    try:
        signal.setitimer(signal.ITIMER_REAL, at)
        try:
            call()
        except Interrupted:
            ended = time.perf_counter() - state["served"]
        state["running"] = False
    except Interrupted:  # served just as the call returned
        ended = None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return ended


def set_async_exc(thread_id, exc_type):
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread_id), ctypes.py_object(exc_type))


def ended_by_async_exception(call, at):
    """How long after another thread, waking up `at` seconds into the call,
    has set an asynchronous exception for the calling thread, the call's
    caller has it; None when the call ended first."""
    target = threading.get_ident()
    state = {"running": True}
    due = time.perf_counter() + at

    def send():
        time.sleep(max(0.0, due - time.perf_counter()))
        if state["running"]:
            set_async_exc(target, Interrupted)
            state["set"] = time.perf_counter()

    sender = threading.Thread(target=send)
    ended = None
    try:
        sender.start()
        try:
            call()
        except Interrupted:
            ended = time.perf_counter()
        state["running"] = False
        sender.join()
    except Interrupted:  # set just as the call returned
        ended = None
        sender.join()
    return ended - state["set"] if ended is not None and "set" in state else None


# --- the rows ----------------------------------------------------------------------


class Side:
    """One side's call: its function with `deepcopy` the identity, on a fresh
    top-level dict over the same properties each time."""

    def __init__(self, module, schema):
        self.module, self.schema = module, schema

    def __call__(self):
        self.module.regularize_json_schema(dict(self.schema))

    def whole(self, times=3):
        durations = []
        for _ in range(times):
            gc.collect()
            start = time.perf_counter()
            self.module.regularize_json_schema(dict(self.schema))
            durations.append(time.perf_counter() - start)
        return statistics.median(durations)


def worst(values):
    values = [v for v in values if v is not None]
    return max(values) if values else math.nan


def measure(side, duration, shift):
    """One repeat of one side: the worst of each measure."""
    points = [duration * SPAN * (k + shift) / SPREAD for k in range(SPREAD)]

    def each(measurement, *args):
        gc.collect()  # every call starts from the same state (the schema is frozen: quick)
        return measurement(side, *args)

    found = {}
    if HAS_TIMER:
        wait, due = max(each(timer_waits))
        found["signal"] = wait
        points += [due + share * wait for share in AFTER_LONGEST]
    found["lock"] = worst(each(lock_waits))
    if HAS_TIMER:
        found["signal ended"] = worst([each(ended_by_signal, at) for at in points])
    found["exception ended"] = worst([each(ended_by_async_exception, at) for at in points])
    return found


ROWS = [
    ("signal", "signal: served (every 2 ms through the call)"),
    ("lock", "asynchronous exception: the lock to set it"),
    ("signal ended", f"signal raising: then the call ends ({POINTS} points)"),
    ("exception ended", f"asynchronous exception set: the call ends ({POINTS if HAS_TIMER else SPREAD} points)"),
]


def show(name, ours, theirs):
    (o, os_), (t, ts) = quartiles(ours), quartiles(theirs)
    ratio, spread = quartiles([a / b if b else math.nan for a, b in zip(ours, theirs)])
    note = "  within spread of 1.0" if abs(ratio - 1) <= spread else ""
    print(f"{name:52} {fmt_ms(o, os_):>19} {fmt_ms(t, ts):>19} {ratio:8.3f} ±{spread:5.3f}{note}")


def latency_rows(repeats=REPEATS, properties=PROPERTIES, embedded=EMBEDDED, first_shift=1):
    """Prints the latency rows: the worst per call, median of the repeats."""
    print()
    print(f"latency of pending work during one call, {properties:,} properties, {embedded:,} embedded "
          f"(deepcopy = identity; worst per call, median of {repeats} repeats)")
    schema = schemas.synthetic(properties, embedded)
    gc.collect()
    gc.freeze()
    identity = lambda value: value  # noqa: E731 - the same function on both sides
    saved = model_pattern.deepcopy, reference.deepcopy
    vars(model_pattern)["deepcopy"] = vars(reference)["deepcopy"] = identity
    try:
        ours, theirs = Side(model_pattern, schema), Side(reference, schema)
        duration = {ours: ours.whole(), theirs: theirs.whole()}
        print(f"{'':52} {'extension':>19} {'python':>19} {'ratio':>14}")
        print(f"{'whole call (median of 3)':52} {duration[ours] * 1e3:8.1f} ms {'':7}"
              f"{duration[theirs] * 1e3:8.1f} ms {'':7}{duration[ours] / duration[theirs]:8.3f}")
        shifts = random.Random(first_shift)  # the same points on every run
        results = {ours: [], theirs: []}
        for _ in range(repeats):
            shift = shifts.random()
            for side in (ours, theirs):
                results[side].append(measure(side, duration[side], shift))
        for key, name in ROWS:
            if key in results[ours][0]:
                show(name, [r[key] for r in results[ours]], [r[key] for r in results[theirs]])
        if not HAS_TIMER:
            print("  (signals: no signal.setitimer on this platform; not measured)")
    finally:
        vars(model_pattern)["deepcopy"], vars(reference)["deepcopy"] = saved
        del schema
        gc.unfreeze()
        gc.collect()


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--properties", type=int, default=PROPERTIES)
    parser.add_argument("--embedded", type=int, default=EMBEDDED)
    args = parser.parse_args()
    print(f"model_pattern from {model_pattern.__file__}")
    print(f"Python {sys.version.split()[0]}")
    latency_rows(args.repeats, args.properties, args.embedded)

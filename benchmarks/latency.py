"""How soon pending work is served during a long call of the module, against
the same Python (`tests/reference.py`) in the same run.

The call regularises a schema of 3,000,000 properties with `deepcopy` bound to
the identity on both sides, so that the three passes alone run: in the
module, C loops with a checkpoint after each entry; in Python,
comprehensions. Each is given a fresh top-level dict over the same
properties, so that every call does the same work. The properties hold no
embedded object: the references the embed pass would make would bring young
collections, and each walks the new 3,000,000-entry dict, a step as long on
both sides that hides the others (`--embedded` puts some back). What is
measured, each per call and as the worst of it:

- a timer signal every 2 ms through a whole call, its handler returning:
  how long after it was due each is served (the handler runs);
- a signal whose handler raises, due at several points of the call: how long
  after it was due the exception reaches the caller;
- an asynchronous exception (`PyThreadState_SetAsyncExc`) that another
  thread, waking up at several points of the call, sets for the calling
  thread: how long after the thread woke the exception reaches the caller
  (the thread first needs the interpreter lock, which a loop hands over
  between two entries; at once on a free-threaded build).

The points of a repeat are, on each side, five around the start of the
longest step that repeat's timer run found (a long step recurs at about the
same place in every call, give or take a drift of a few percent of the call;
a point just before it is served at once, so a point's latency depends on
where it falls), and three spread evenly over the call, shifted by a random
fraction of their spacing from one repeat to the next. Each repeat takes the worst of
each side; a row prints the median of the repeats with its spread (half the
interquartile range) and the median of the per-repeat ratios with its own
spread. The schema is made once and frozen out of the collector's view
(`gc.freeze`), so that a full collection of it does not land on one side.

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
# Interrupting deliveries per repeat: spread evenly over the call, and around
# the start of its longest step, the tick that waited longest found due then
# (a call's timing drifts from one call to the next, so the points there are
# that many times the wait before and after it).
SPREAD = 3
AROUND_LONGEST = (-0.5, -0.25, 0.0, 0.25, 0.5)
POINTS = SPREAD + len(AROUND_LONGEST)
TICK = 0.002  # the period of the timer whose handler returns
SPAN = 0.9  # the points fall within this share of a whole call
HAS_TIMER = hasattr(signal, "setitimer")  # not on Windows


class Interrupted(Exception):
    pass


def quartiles(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, (q3 - q1) / 2


def fmt_ms(seconds, spread):
    return f"{seconds * 1e3:8.1f} ms ±{spread * 1e3:5.1f}"


# --- one call, and what happens while it runs -----------------------------------


def timer_ticks(call):
    """The serve latencies of a timer signal every TICK seconds through one
    whole call, its handler returning: for each run of the handler, how long
    after it was due the oldest tick it serves (ticks coalesce while none is
    served), and when that was, in seconds from the start of the call."""
    served = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: served.append(time.perf_counter()))
    try:
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, TICK, TICK)
        call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    latencies, last = [], start
    for ran in served:
        due = start + (math.floor((last - start) / TICK) + 1) * TICK  # the first tick after the last run
        latencies.append((max(0.0, ran - due), due - start))
        last = ran
    return latencies


def ended_by_signal(call, at):
    """How long after a timer signal due `at` seconds into the call, its
    handler raising, the call's caller has the exception; None when the call
    ended first."""
    state = {"running": True}

    def handler(signum, frame):
        if state["running"]:
            raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    ended = None
    try:
        due = time.perf_counter() + at
        signal.setitimer(signal.ITIMER_REAL, at)
        try:
            call()
        except Interrupted:
            ended = time.perf_counter() - due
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
    """How long after another thread wakes up `at` seconds into the call to
    set an asynchronous exception for the calling thread, the call's caller
    has it; None when the call ended first."""
    target = threading.get_ident()
    state = {"running": True}
    due = time.perf_counter() + at

    def send():
        time.sleep(max(0.0, due - time.perf_counter()))
        if state["running"]:
            set_async_exc(target, Interrupted)

    sender = threading.Thread(target=send)
    ended = None
    try:
        sender.start()
        try:
            call()
        except Interrupted:
            ended = time.perf_counter() - due
        state["running"] = False
        sender.join()
    except Interrupted:  # set just as the call returned
        ended = None
        sender.join()
    return ended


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
    """One repeat of one side: the worst of each measure. The interrupting
    deliveries come around where the timer found this side's longest step
    (which recurs at about the same place in every call), and at points
    spread evenly over the call."""
    points = [duration * SPAN * (k + shift) / SPREAD for k in range(SPREAD)]

    def each(measurement, *args):
        gc.collect()  # every call starts from the same state (the schema is frozen: quick)
        return measurement(side, *args)

    found = {}
    if HAS_TIMER:
        ticks = each(timer_ticks)
        wait, due = max(ticks)
        found["ticks"] = wait
        points += [max(0.0, due + share * wait) for share in AROUND_LONGEST]
        found["signal"] = worst([each(ended_by_signal, at) for at in points])
    found["async"] = worst([each(ended_by_async_exception, at) for at in points])
    return found


ROWS = [
    ("ticks", "signal served (timer every 2 ms, handler returns)"),
    ("signal", f"signal, handler raises: call ended ({POINTS} points)"),
    ("async", f"asynchronous exception: call ended ({POINTS if HAS_TIMER else SPREAD} points)"),
]


def show(name, ours, theirs):
    (o, os_), (t, ts) = quartiles(ours), quartiles(theirs)
    ratio, spread = quartiles([a / b for a, b in zip(ours, theirs)])
    note = "  within spread of 1.0" if abs(ratio - 1) <= spread else ""
    print(f"{name:52} {fmt_ms(o, os_):>19} {fmt_ms(t, ts):>19} {ratio:8.3f} ±{spread:5.3f}{note}")


def latency_rows(repeats=REPEATS, properties=PROPERTIES, embedded=EMBEDDED, seed=1):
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
        draw = random.Random(seed)
        results = {ours: [], theirs: []}
        for _ in range(repeats):
            shift = draw.random()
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

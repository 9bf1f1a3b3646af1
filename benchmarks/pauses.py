"""How long another thread's pause of every thread waits for a call of the
module, against the same Python (`tests/reference.py`) in the same run: the
free-threaded build's counterpart of the latency rows.

Without the GIL, a thread that needs every other thread stopped (a
collection, `gc.get_referrers`, `gc.get_objects`) asks each of them to pause
and waits until all have: a thread pauses where it next looks for pending
work, Python code between two bytecodes, the module at its own polls. The
main thread here regularises a schema whose "definitions" hold one dict of
170,000 one-item lists, call after call, with the real deep copy on both
sides (the module's own copy, the standard one in Python); another thread
times `gc.get_referrers(probe)` over and over, each a pause and one walk of
the heap. The same is timed with the main thread idle: the pause alone.

Each repeat runs each side for a while and takes the 90th percentile and the
longest of the pauses; a row prints the median of the repeats with its spread
(half the interquartile range) and the median of the per-repeat ratios with
its own spread.

Run by `make bench` (bench.py, on a free-threaded build), or alone:
`python benchmarks/pauses.py`."""

import gc
import statistics
import sys
import sysconfig
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for _path in (ROOT / "tests", ROOT / "host"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import model_pattern  # noqa: E402
import reference  # noqa: E402

LISTS = 170_000
REPEATS = 7
SECONDS = 1.5  # each side, each repeat
GAP = 0.001  # between two pauses


def quartiles(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, (q3 - q1) / 2


def pauses_during(work, seconds):
    """The durations of the pauses another thread asks for while `work` runs
    over and over (or nothing runs, with work None) for `seconds`."""
    probe, stop, durations = object(), threading.Event(), []

    def pauser():
        while not stop.is_set():
            start = time.perf_counter()
            gc.get_referrers(probe)
            durations.append(time.perf_counter() - start)
            time.sleep(GAP)

    thread = threading.Thread(target=pauser)
    thread.start()
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if work is None:
                time.sleep(0.01)
            else:
                work()
    finally:
        stop.set()
        thread.join()
    return durations


def summary(durations):
    return statistics.quantiles(durations, n=10)[-1], max(durations)


def show(name, ours, theirs):
    (o, os), (t, ts) = quartiles(ours), quartiles(theirs)
    ratio, spread = quartiles([a / b for a, b in zip(ours, theirs)])
    print(f"{name:40} {o * 1e3:8.1f} ms ±{os * 1e3:5.1f} {t * 1e3:8.1f} ms ±{ts * 1e3:5.1f} "
          f"{ratio:8.2f} ±{spread:5.2f}")


def pause_rows(repeats=REPEATS, lists=LISTS, seconds=SECONDS):
    print()
    if not sysconfig.get_config_var("Py_GIL_DISABLED") or sys._is_gil_enabled():
        print("pauses of every thread: a free-threaded build with the GIL off only (with the GIL, a thread "
              "waits for the lock instead: the latency rows)")
        return
    print(f"another thread's pause of every thread during calls, a dict of {lists:,} one-item lists "
          f"(gc.get_referrers; p90 and longest per repeat, median of {repeats} repeats)")
    big = {f"k{i}": [i] for i in range(lists)}
    schema = {"properties": {"_id": {"type": "string"}}, "definitions": {"big": big}}
    gc.collect()
    gc.freeze()  # the schema out of the collections' way, walked all the same
    try:
        sides = {"extension": lambda: model_pattern.regularize_json_schema(schema),
                 "python": lambda: reference.regularize_json_schema(schema)}
        measured = {name: [] for name in ("alone", *sides)}
        for _ in range(repeats):
            measured["alone"].append(summary(pauses_during(None, seconds / 3)))
            for name, call in sides.items():
                measured[name].append(summary(pauses_during(call, seconds)))
        print(f"{'':40} {'extension':>19} {'python':>19} {'ratio':>14}")
        for index, name in ((0, "pause wait, p90"), (1, "pause wait, longest")):
            show(name, [m[index] for m in measured["extension"]], [m[index] for m in measured["python"]])
        alone = [m[0] for m in measured["alone"]]
        median, spread = quartiles(alone)
        print(f"{'  (the pause alone, p90)':40} {median * 1e3:8.1f} ms ±{spread * 1e3:5.1f}")
    finally:
        del schema, big
        gc.unfreeze()
        gc.collect()


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--lists", type=int, default=LISTS)
    parser.add_argument("--seconds", type=float, default=SECONDS)
    args = parser.parse_args()
    print(f"model_pattern from {model_pattern.__file__}")
    print(f"Python {sys.version.split()[0]}")
    pause_rows(args.repeats, args.lists, args.seconds)

"""Speed and memory of model_pattern against the same code in plain Python.

Every row times both sides in one run, interleaved: each repeat times the
extension, then the Python equivalent (`tests/reference.py`), so that a slow
moment of a shared machine falls on both. A row prints the median time per
call of each side with its spread (half the interquartile range of the
repeats), and the median of the per-repeat ratios with its own spread; a ratio
whose spread reaches 1.0 is marked as no different from Python. The
throughput rows print the calls per second of one thread and of one thread
per usable CPU, each regularising schemas of its own, and the ratio of the
two, for each side. Nothing here passes or fails. Run with `make bench`, which
also measures the checkpoint against a build that leaves it out, and the
stable-ABI (abi3) build against the accelerated one and Python; `make bench
ONLY=full-call,throughput` runs only the rows named (--only)."""

import argparse
import functools
import json
import os
import statistics
import subprocess
import sys
import sysconfig
import threading
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

import model_pattern  # noqa: E402
import reference  # noqa: E402
import schemas  # noqa: E402
from latency import latency_rows  # noqa: E402
from pauses import pause_rows  # noqa: E402

REPEATS = 21


# --- measuring ---------------------------------------------------------------


def per_call(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def calibrate(fn, budget=0.01):
    """Calls per repeat so that one repeat takes about `budget` seconds."""
    once = per_call(fn, 1)
    return max(1, int(budget / max(once, 1e-9)))


def quartiles(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, (q3 - q1) / 2


class Row:
    def __init__(self, ours, theirs):
        self.ours, self.theirs = quartiles(ours), quartiles(theirs)
        self.ratio = quartiles([a / b for a, b in zip(ours, theirs)])


def compare(ours, theirs, repeats=REPEATS):
    number = calibrate(theirs)
    ours(), theirs()  # warm both
    times_ours, times_theirs = [], []
    for _ in range(repeats):
        times_ours.append(per_call(ours, number))
        times_theirs.append(per_call(theirs, number))
    return Row(times_ours, times_theirs)


def fmt_time(seconds, spread):
    for unit, scale in (("s", 1), ("ms", 1e3), ("us", 1e6), ("ns", 1e9)):
        if seconds * scale >= 1:
            break
    return f"{seconds * scale:8.2f} {unit:2} ±{spread / seconds * 100 if seconds else 0:4.1f}%"


def header(title):
    print()
    print(f"{title:48} {'extension':>17} {'python':>17} {'ratio':>14}")


def show(name, row):
    ratio, spread = row.ratio
    note = "  within spread of 1.0" if abs(ratio - 1) <= spread else ""
    print(f"{name:48} {fmt_time(*row.ours):>17} {fmt_time(*row.theirs):>17} {ratio:8.3f} ±{spread:5.3f}{note}")


# --- what is measured ----------------------------------------------------------


def regularize_rows():
    header("regularize_json_schema, standard deepcopy")
    for name, schema in [
        ("35 properties, 4 embedded objects", schemas.synthetic(35, 4)),
        ("1,000 properties, 100 embedded objects", schemas.synthetic(1000, 100)),
    ]:
        show(name, compare(lambda: model_pattern.regularize_json_schema(schema),
                           lambda: reference.regularize_json_schema(schema)))
    real = schemas.real_world()
    if real:
        name = f"real-world set: {len(real)} schemas"
        show(name, compare(lambda: [model_pattern.regularize_json_schema(s) for s in real],
                           lambda: [reference.regularize_json_schema(s) for s in real]))
        print(f"  ({schemas.REAL_WORLD_SOURCE} with a top-level \"properties\", one call each)")
    else:
        print(f"{'real-world set':48} (not installed: {schemas.REAL_WORLD_SOURCE})")


def passes_rows():
    """The three passes alone: `deepcopy` rebound on both sides to the same C
    function, a shallow dict copy, so that the input is never changed and the
    copy costs next to nothing."""
    header("the three passes alone (deepcopy = dict.copy)")
    saved = model_pattern.deepcopy
    vars(model_pattern)["deepcopy"] = vars(reference)["deepcopy"] = dict.copy
    try:
        # Sizes past 2,048 properties too, where layouts learnt at import once
        # stopped; the biggest row, at tens of milliseconds a call, gets fewer
        # repeats.
        for count, embedded, repeats in ((35, 4, REPEATS), (1000, 100, REPEATS), (2049, 205, REPEATS),
                                         (10_000, 1000, REPEATS), (100_000, 10_000, 11)):
            schema = schemas.synthetic(count, embedded)
            show(f"{count:,} properties, {embedded:,} embedded objects",
                 compare(lambda: model_pattern.regularize_json_schema(schema),
                         lambda: reference.regularize_json_schema(schema), repeats))
    finally:
        vars(model_pattern)["deepcopy"] = vars(reference)["deepcopy"] = saved


def pattern_rows():
    header("VokModelPattern methods")

    class Ours(model_pattern.VokModelPattern):
        pass

    class Theirs(reference.PyModelPattern):
        pass

    node = schemas.synthetic(35, 4)
    ours, theirs = Ours({}), Theirs({})
    show("regularize, schema node, 35 properties",
         compare(lambda: ours.regularize("design/model/schemas/M", node),
                 lambda: theirs.regularize("design/model/schemas/M", node)))
    show("regularize, other node",
         compare(lambda: ours.regularize("design/general/data_model_list", []),
                 lambda: theirs.regularize("design/general/data_model_list", [])))
    for models in (10, 1000):
        ours_r, theirs_r = render_pattern(Ours, models), render_pattern(Theirs, models)
        with c_level_host(model_pattern), c_level_host(reference):
            show(f"render_template_dir, {models:,} models, C host doubles",
                 compare(lambda: ours_r.render_template_dir(None), lambda: theirs_r.render_template_dir(None)))


class c_level_host:
    """Binds `Parser` and `PythonCompiler` in a module to C-level doubles."""

    def __init__(self, module):
        self.ns = vars(module)

    def __enter__(self):
        self.saved = self.ns["Parser"], self.ns["PythonCompiler"]
        self.ns["Parser"] = types.SimpleNamespace(parse_output=dict.copy)
        self.ns["PythonCompiler"] = types.SimpleNamespace(generate_python="{0}".format)

    def __exit__(self, *exc):
        self.ns["Parser"], self.ns["PythonCompiler"] = self.saved


def render_pattern(cls, models):
    """A pattern whose every host call is a C callable and whose attributes are
    plain, so that the method's own work shows."""
    plain = type(cls.__name__, (cls,), {"pattern_type": "vok_model"})
    pattern = plain({})
    pattern.models = [(f"M{i}", "") for i in range(models)]
    node = {"properties": {}}
    pattern._knowledge_class = types.SimpleNamespace(load=functools.partial(types.SimpleNamespace, value=node))
    pattern._knowledge_class_prepare = functools.partial(types.SimpleNamespace, save=tuple)
    return pattern


# --- peak memory ---------------------------------------------------------------

PEAK_SCRIPT = """
import sys
sys.path[:0] = {paths!r}
import model_pattern, reference, schemas

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field))

schema = schemas.synthetic(20000, 2000)
function = {function}
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident set to the current one
before = status("VmRSS")
result = function(schema)
print(status("VmHWM") - before)
"""


def peak_rows(repeats=5):
    """Peak memory of one call: how far the process's peak resident set rose
    above its size before the call, in a fresh process each time (tracemalloc
    would turn the fast copy off: it is an allocator hook). Linux only."""
    if not Path("/proc/self/clear_refs").exists():
        print("peak memory: needs Linux's /proc/self/clear_refs; not measured")
        return
    print()
    print(f"{'peak memory of one call (KiB, fresh process)':48} {'extension':>17} {'python':>17} {'ratio':>14}")
    paths = [str(ROOT / "host"), str(ROOT / "tests")] + sys.path[2:]

    def peak(function):
        script = PEAK_SCRIPT.format(paths=paths, function=function)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
        return int(done.stdout.split()[-1])

    ours, theirs = [], []
    for _ in range(repeats):
        ours.append(peak("model_pattern.regularize_json_schema"))
        theirs.append(peak("reference.regularize_json_schema"))
    o, t = statistics.median(ours), statistics.median(theirs)
    print(f"{'regularize_json_schema, 20,000 properties':48} {o:17.0f} {t:17.0f} {o / t:8.3f}")


# --- the checkpoint ---------------------------------------------------------------


def loop_cost(entries=2_000_000, repeats=3):
    """Nanoseconds per entry of the module's two C loops (no Python code per
    entry), each repeat a fresh call."""
    pair = ("k", {"type": "string"})
    vars(model_pattern)["deepcopy"] = lambda value: value

    def schema_loop():
        it = iter([pair] * entries)
        model_pattern.regularize_json_schema({"properties": types.SimpleNamespace(items=lambda: it)})

    pattern = model_pattern.VokModelPattern({})
    pattern._knowledge_class = types.SimpleNamespace(load="".format)
    models = [("m", "d")] * entries

    def render_loop():
        pattern.models = models
        pattern.render_template_dir(None)

    return {
        "regularize_json_schema, key pass": [per_call(schema_loop, 1) / entries * 1e9 for _ in range(repeats)],
        "render_template_dir, skipped models": [per_call(render_loop, 1) / entries * 1e9 for _ in range(repeats)],
    }


def checkpoint_rows(without, rounds=4):
    """The loops with and without the checkpoint, each measured in child
    processes started in turn, so that both meet the same machine."""
    def child(site):
        paths = [str(Path(site).resolve())] if site else []
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]))
        done = subprocess.run([sys.executable, __file__, "--loop-cost-json"], env=env, capture_output=True,
                              text=True, check=True)
        return json.loads(done.stdout)

    full, bare = {}, {}
    for _ in range(rounds):
        for pool, site in ((full, None), (bare, without)):
            for name, values in child(site).items():
                pool.setdefault(name, []).extend(values)
    print()
    print(f"{'checkpoint cost (ns per loop entry)':48} {'with':>17} {'without':>17} {'cost':>14}")
    for name, with_ns in full.items():
        (w, ws), (b, bs) = quartiles(with_ns), quartiles(bare[name])
        cost, spread = w - b, ws + bs
        note = "  within spread of 0" if abs(cost) <= spread else ""
        print(f"{name:48} {w:10.2f} ±{ws:5.2f} {b:10.2f} ±{bs:5.2f} {cost:8.2f} ±{spread:5.2f}{note}")


# --- the stable-ABI build -----------------------------------------------------------


def calls():
    """What the stable-ABI rows time, each against the Python code: a few of
    the rows above."""
    small, large = schemas.synthetic(35, 4), schemas.synthetic(1000, 100)

    class Ours(model_pattern.VokModelPattern):
        pass

    class Theirs(reference.PyModelPattern):
        pass

    ours, theirs = Ours({}), Theirs({})
    ours_r, theirs_r = render_pattern(Ours, 1000), render_pattern(Theirs, 1000)
    rows = {
        "regularize_json_schema, 35 properties": (
            lambda: model_pattern.regularize_json_schema(small), lambda: reference.regularize_json_schema(small)),
        "regularize_json_schema, 1,000 properties": (
            lambda: model_pattern.regularize_json_schema(large), lambda: reference.regularize_json_schema(large)),
        "regularize, schema node, 35 properties": (
            lambda: ours.regularize("design/model/schemas/M", small),
            lambda: theirs.regularize("design/model/schemas/M", small)),
        "render_template_dir, 1,000 models": (
            lambda: ours_r.render_template_dir(None), lambda: theirs_r.render_template_dir(None)),
    }
    real = schemas.real_world()
    if real:
        rows[f"real-world set: {len(real)} schemas"] = (
            lambda: [model_pattern.regularize_json_schema(s) for s in real],
            lambda: [reference.regularize_json_schema(s) for s in real])
    return rows


def calls_json(repeats=11):
    """The times of `calls()` in this process, for abi3_rows: the module's
    file, and per row the module's and Python's time of each repeat."""
    times = {}
    with c_level_host(model_pattern), c_level_host(reference):
        for name, (ours, theirs) in calls().items():
            number = calibrate(theirs)
            ours(), theirs()
            pairs = [(per_call(ours, number), per_call(theirs, number)) for _ in range(repeats)]
            times[name] = [list(side) for side in zip(*pairs)]
    return {"module": model_pattern.__file__, "times": times}


def abi3_rows(site, rounds=3):
    """The stable-ABI build (the abi3 wheel, installed in `site`) against
    the accelerated build and Python. Each round runs a child process on
    each build in turn, each timing its module against the Python code,
    interleaved; the rows give the three times, each build's ratio to
    Python (per repeat, within its child), and abi3's to the accelerated
    build: the quotient of those two ratios, the repeats of a round's two
    children paired in order (Python's time in each child takes out what
    the machine's speed did between them)."""
    if site is None:
        if sys.version_info < (3, 12):
            reason = "the stable-ABI build needs CPython 3.12 or newer"
        elif sysconfig.get_config_var("Py_GIL_DISABLED"):
            reason = "a free-threaded build has no stable ABI"
        else:
            reason = "no abi3 build given (--abi3 SITE; make bench installs the abi3 wheel)"
        print(f"\n{'stable-ABI (abi3) build':48} not measured: {reason}")
        return
    site = str(Path(site).resolve())

    def child(path):
        env = dict(os.environ)
        if path:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [path, env.get("PYTHONPATH")]))
        done = subprocess.run([sys.executable, __file__, "--calls-json"], env=env, capture_output=True,
                              text=True, check=True)
        result = json.loads(done.stdout)
        assert (Path(result["module"]).name == "model_pattern.abi3.so") == bool(path), result["module"]
        return result["times"]

    pooled = {"abi3": {}, "accelerated": {}}
    for _ in range(rounds):
        for build, path in (("accelerated", None), ("abi3", site)):
            for name, (ours, theirs) in child(path).items():
                runs = pooled[build].setdefault(name, ([], []))
                runs[0].extend(ours)
                runs[1].extend(theirs)
    print()
    print(f"{'stable-ABI (abi3) build, child processes in turn':48} {'abi3':>17} {'accelerated':>17} {'python':>17} "
          f"{'abi3 / python':>16} {'accel. / python':>16} {'abi3 / accel.':>16}")
    for name, (abi3, python_a) in pooled["abi3"].items():
        accelerated, python_b = pooled["accelerated"][name]

        ours = [a / p for a, p in zip(abi3, python_a)]
        theirs = [b / p for b, p in zip(accelerated, python_b)]
        relative = [a / b for a, b in zip(ours, theirs)]
        median, spread = quartiles(relative)
        note = "  within spread of 1.0" if abs(median - 1) <= spread else ""
        print(f"{name:48} {fmt_time(*quartiles(abi3)):>17} {fmt_time(*quartiles(accelerated)):>17} "
              f"{fmt_time(*quartiles(python_a + python_b)):>17} "
              + " ".join(f"{'%8.3f ±%5.3f' % quartiles(values):>16}" for values in (ours, theirs, relative)) + note)
    print(f"  (model_pattern.abi3.so from {site}; render_template_dir with C host doubles)")


# --- threads ---------------------------------------------------------------------


def gil_state():
    """The build, and whether the GIL is on now: a free-threaded build turns
    it back on when it imports an extension that does not declare it may run
    without it (unless PYTHON_GIL=0 says otherwise)."""
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "default build, GIL enabled"
    return f"free-threaded build, GIL {'enabled' if sys._is_gil_enabled() else 'disabled'}"


def usable_cpus():
    """The CPUs this process may run on: its affinity where the system keeps
    one (and 3.13's -X cpu_count), else every CPU."""
    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def full_call_rows():
    header(f"one thread, {gil_state()}")
    schema = schemas.synthetic(35, 4)
    show("full call at 35 properties",
         compare(lambda: model_pattern.regularize_json_schema(schema),
                 lambda: reference.regularize_json_schema(schema)))


# The schema each thread regularises, as text: every thread reads its own from
# it, so that the threads' schemas and results share no object but the
# interpreter's singletons (small ints, None, True, False, one-character
# strings; immortal from 3.12 on). What the threads do share is the function
# they call, as any caller's threads would.
THROUGHPUT_SCHEMA = json.dumps(schemas.synthetic(35, 4))


def throughput(function, threads, duration, batch):
    """Calls per second of `threads` threads together, each calling function
    on a schema of its own, in batches of `batch` calls, for `duration`
    seconds. Every thread makes its schema and warms up, then waits on a
    barrier; the last to reach it opens the window for all. A thread stops at
    the first batch that ends past the window; the count is divided by the
    time from the window's opening to the last thread's stop. Returns that
    rate, and how many CPUs the threads kept busy meanwhile (their CPU time
    over that time): on a shared machine, the most that N threads can gain."""
    window = {}

    def open_window():
        window["start"] = time.perf_counter()
        window["deadline"] = window["start"] + duration

    barrier = threading.Barrier(threads, action=open_window)
    calls, stops, cpu = [0] * threads, [0.0] * threads, [0.0] * threads

    def work(index):
        call, schema = function, json.loads(THROUGHPUT_SCHEMA)
        call(schema)
        clock, count = time.perf_counter, 0
        barrier.wait()
        deadline, cpu_start = window["deadline"], time.thread_time()
        while True:
            for _ in range(batch):
                call(schema)
            count += batch
            if clock() >= deadline:
                break
        calls[index], stops[index], cpu[index] = count, clock(), time.thread_time() - cpu_start

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = max(stops) - window["start"]
    return sum(calls) / elapsed, sum(cpu) / elapsed


def batch_of(function):
    schema = json.loads(THROUGHPUT_SCHEMA)
    function(schema)
    return calibrate(lambda: function(schema), 0.001)


def fmt_rate(rate, spread):
    return f"{rate / 1e3:8.1f} k/s ±{spread / rate * 100 if rate else 0:4.1f}%"


def throughput_rows(threads=None, repeats=11, duration=0.2):
    """One thread against `threads` threads (one per usable CPU unless told),
    the extension and the Python code in turn within each repeat."""
    threads = threads or usable_cpus()
    print()
    print(f"{f'threads, {gil_state()}':48} {'1 thread':>17} "
          f"{f'{threads} threads':>17} {f'{threads} / 1':>14}")
    sides = [("extension", model_pattern.regularize_json_schema),
             ("python", reference.regularize_json_schema)]
    # Batches of about a millisecond: the clock is read seldom, and a thread
    # runs past the window by at most that.
    batches = {name: batch_of(function) for name, function in sides}
    rates = {(name, n): [] for name, _ in sides for n in (1, threads)}
    busy = {name: [] for name, _ in sides}
    for _ in range(repeats):
        for name, function in sides:
            for n in (1, threads):
                rate, cpus = throughput(function, n, duration, batches[name])
                rates[name, n].append(rate)
                if n == threads:
                    busy[name].append(cpus)
    for name, _ in sides:
        one, many = rates[name, 1], rates[name, threads]
        ratio, spread = quartiles([m / o for m, o in zip(many, one)])
        print(f"{name + ', calls per second at 35 properties':48} {fmt_rate(*quartiles(one)):>17} "
              f"{fmt_rate(*quartiles(many)):>17} {ratio:8.3f} ±{spread:5.3f}")
    # Other processes' load caps what the threads can gain: shown beside it.
    load = f", load average {os.getloadavg()[0]:.1f}" if hasattr(os, "getloadavg") else ""
    kept = ", ".join(f"{name} {statistics.median(busy[name]):.1f}" for name, _ in sides)
    print(f"  (CPUs the {threads} threads kept busy: {kept}; {usable_cpus()} usable{load})")


ROWS = ("regularize", "passes", "pattern", "peak", "latency", "pauses", "checkpoint", "abi3", "full-call", "throughput")


def row_names(text):
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in ROWS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown rows {', '.join(unknown)}; choose from {', '.join(ROWS)}")
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--without-checkpoint", metavar="SITE", help="folder holding a build without the checkpoint")
    parser.add_argument("--only", metavar="ROWS", type=row_names, action="extend",
                        help=f"run only these rows, comma-separated, of: {', '.join(ROWS)} "
                             "(make bench ONLY=throughput passes --only throughput)")
    parser.add_argument("--threads", type=int, metavar="N",
                        help=f"threads of the throughput rows (default: the usable CPUs, here {usable_cpus()})")
    parser.add_argument("--abi3", metavar="SITE", help="folder holding the stable-ABI build (the abi3 wheel installed)")
    parser.add_argument("--loop-cost-json", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--calls-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.loop_cost_json:
        print(json.dumps(loop_cost()))
        return
    if args.calls_json:
        print(json.dumps(calls_json()))
        return
    wanted = set(args.only or ROWS)
    print(f"model_pattern from {model_pattern.__file__}")
    print(f"Python {sys.version.split()[0]} ({gil_state()}); {REPEATS} interleaved repeats per row; "
          "times per call, median ±spread")
    if "regularize" in wanted:
        regularize_rows()
    if "passes" in wanted:
        passes_rows()
    if "pattern" in wanted:
        pattern_rows()
    if "peak" in wanted:
        peak_rows()
    if "latency" in wanted:
        latency_rows()
    if "pauses" in wanted:
        pause_rows()
    if args.without_checkpoint and "checkpoint" in wanted:
        checkpoint_rows(args.without_checkpoint)
    if "abi3" in wanted:
        abi3_rows(args.abi3)
    if "full-call" in wanted:
        full_call_rows()
    if "throughput" in wanted:
        throughput_rows(args.threads)


if __name__ == "__main__":
    main()

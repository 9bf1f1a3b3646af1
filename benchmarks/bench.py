"""Speed and memory of model_pattern against the same code in plain Python.

Every row times both sides in one run, interleaved: each repeat times the
extension, then the Python equivalent (`tests/reference.py`), so that a slow
moment of a shared machine falls on both. A row prints the median time per
call of each side with its spread (half the interquartile range of the
repeats), and the median of the per-repeat ratios with its own spread; a ratio
whose spread reaches 1.0 is marked as no different from Python. Nothing here
passes or fails. Run with `make bench`, which also measures the checkpoint
against a build that leaves it out."""

import argparse
import functools
import json
import os
import statistics
import subprocess
import sys
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

import model_pattern  # noqa: E402
import reference  # noqa: E402
import schemas  # noqa: E402
from latency import latency_rows  # noqa: E402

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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--without-checkpoint", metavar="SITE", help="folder holding a build without the checkpoint")
    parser.add_argument("--loop-cost-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.loop_cost_json:
        print(json.dumps(loop_cost()))
        return
    print(f"model_pattern from {model_pattern.__file__}")
    print(f"Python {sys.version.split()[0]}; {REPEATS} interleaved repeats per row; times per call, median ±spread")
    regularize_rows()
    passes_rows()
    pattern_rows()
    peak_rows()
    latency_rows()
    if args.without_checkpoint:
        checkpoint_rows(args.without_checkpoint)


if __name__ == "__main__":
    main()

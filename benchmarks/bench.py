"""Speed and memory of model_pattern against the same code in plain Python.

Prints figures and ratios measured in one run; nothing here passes or fails.
Run with `make bench` (which also measures the between-iterations checkpoint
against a build that leaves it out)."""

import argparse
import json
import os
import subprocess
import sys
import timeit
import tracemalloc
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

import model_pattern  # noqa: E402
import reference  # noqa: E402


def schema_with(count, embedded_every=4):
    properties = {"_id": {"type": "string"}}
    for i in range(count):
        if i % embedded_every == 0:
            properties[f"obj{i}"] = {"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}}
        else:
            properties[f"field{i}"] = {"type": ["string", "null"], "maxLength": 40}
    return {"title": "Model", "type": "object", "properties": properties, "required": ["_id"]}


def best(statement, number, repeat=7):
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def peak_bytes(call):
    tracemalloc.start()
    call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def render_pattern(cls, models):
    """A pattern whose host calls are C callables, so the method's own work shows."""
    pattern = cls({})
    pattern.models = [(f"M{i}", "") for i in range(models)]
    node = types.SimpleNamespace(value={"properties": {}})
    pattern._knowledge_class = types.SimpleNamespace(load=lambda **kw: node)
    pattern._knowledge_class_prepare = lambda **kw: types.SimpleNamespace(save=tuple)
    return pattern


def row(name, ours, theirs, unit="us"):
    scale = 1e6 if unit == "us" else 1
    print(f"{name:44} {ours * scale:12.2f} {theirs * scale:12.2f} {theirs / ours:8.2f}x")


def speed():
    print(f"{'per call (' + 'microseconds' + ')':44} {'extension':>12} {'python':>12} {'speed-up':>9}")
    for count in (8, 64, 1024):
        schema = schema_with(count)
        number = max(1, 20000 // count)
        ours = best(lambda: model_pattern.regularize_json_schema(schema), number)
        theirs = best(lambda: reference.regularize_json_schema(schema), number)
        row(f"regularize_json_schema, {count + 1} properties", ours, theirs)
    # Without the deep copy, which both spend most of their time in.
    schema = schema_with(1024)
    identity = lambda value: value  # noqa: E731
    vars(model_pattern)["deepcopy"], saved = identity, model_pattern.deepcopy
    vars(reference)["deepcopy"] = identity
    try:
        fresh = lambda: {"properties": dict(schema["properties"])}  # noqa: E731
        ours = best(lambda: model_pattern.regularize_json_schema(fresh()), 50)
        theirs = best(lambda: reference.regularize_json_schema(fresh()), 50)
        row("  the three passes alone, 1025 properties", ours, theirs)
    finally:
        vars(model_pattern)["deepcopy"] = saved
        vars(reference)["deepcopy"] = saved

    class Ours(model_pattern.VokModelPattern):
        pass

    class Theirs(reference.PyModelPattern):
        pass

    node = schema_with(8)
    ours_p, theirs_p = Ours({}), Theirs({})
    ours = best(lambda: ours_p.regularize("design/model/schemas/M", node), 5000)
    theirs = best(lambda: theirs_p.regularize("design/model/schemas/M", node), 5000)
    row("regularize, schema node, 9 properties", ours, theirs)
    ours = best(lambda: ours_p.regularize("design/general/data_model_list", []), 50000)
    theirs = best(lambda: theirs_p.regularize("design/general/data_model_list", []), 50000)
    row("regularize, other node", ours, theirs)
    for models in (10, 1000):
        ours_r, theirs_r = render_pattern(Ours, models), render_pattern(Theirs, models)
        number = max(1, 10000 // models)
        ours = best(lambda: ours_r.render_template_dir(None), number)
        theirs = best(lambda: theirs_r.render_template_dir(None), number)
        row(f"render_template_dir, {models} models", ours, theirs)

    print()
    print(f"{'peak memory of one call (bytes)':44} {'extension':>12} {'python':>12} {'ratio':>9}")
    schema = schema_with(1024)
    ours = peak_bytes(lambda: model_pattern.regularize_json_schema(schema))
    theirs = peak_bytes(lambda: reference.regularize_json_schema(schema))
    print(f"{'regularize_json_schema, 1025 properties':44} {ours:12d} {theirs:12d} {theirs / ours:8.2f}x")


def loop_cost(entries=2_000_000):
    """Nanoseconds per entry of the module's two C loops (no Python code per entry)."""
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
        "regularize_json_schema key pass": best(schema_loop, 1, repeat=5) / entries * 1e9,
        "render_template_dir, skipped models": best(render_loop, 1, repeat=5) / entries * 1e9,
    }


def checkpoint(without):
    """Runs loop_cost here and in a child importing the build without the checkpoint."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(without).resolve()), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, __file__, "--loop-cost-json"], env=env, capture_output=True, text=True, check=True)
    bare = json.loads(child.stdout)
    full = loop_cost()
    print()
    print(f"{'checkpoint cost (ns per entry)':44} {'with':>12} {'without':>12} {'cost':>9}")
    for name, with_ns in full.items():
        print(f"{name:44} {with_ns:12.1f} {bare[name]:12.1f} {with_ns - bare[name]:8.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--without-checkpoint", metavar="SITE", help="folder holding a build without the checkpoint")
    parser.add_argument("--loop-cost-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.loop_cost_json:
        print(json.dumps(loop_cost()))
        return
    print(f"model_pattern from {model_pattern.__file__}")
    speed()
    if args.without_checkpoint:
        checkpoint(args.without_checkpoint)


if __name__ == "__main__":
    main()

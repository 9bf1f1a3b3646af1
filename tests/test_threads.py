"""Threads calling the module while other threads rebind what it resolves at
call time and change the data it reads.

Whatever the other threads do, each call's outcome and its effects must be
ones the same code written in Python (`reference.py`) could give under some
order of their steps, as the interpreter runs Python code without the GIL:
a global lookup reads the module's namespace, then the builtins, one after
the other; a dict iterated while another thread changes it gives the items
of the moment, or "dictionary changed size during iteration" or "dictionary
keys changed during iteration" (and, on the free-threaded build, may stop
early while it is resized); a list gives the item at each index as it is
when read. Never a crash, a result pieced from two states (a property
under another's name, an embedded object whose "$ref" and definition
disagree) or a write into the caller's data.

Each scenario runs in a child interpreter (a crash is a failed test with the
child's traceback, not a lost run), once for the module and once for the
same code in Python: the checks that accept the module's outcomes accept
Python's, so they ask nothing Python code could not give. On the
free-threaded build the child must run with the GIL off. Each runs for a
fixed time (MODEL_PATTERN_THREAD_SECONDS, default 1.5 s per phase; longer
for a soak) and asserts only on what every outcome must satisfy.
"""

import builtins
import copy
import gc
import json
import os
import random
import sys
import sysconfig
import threading
import time
import types
from pathlib import Path

from support import EXAMPLES_SCALE, FREE_THREADED

TESTS = Path(__file__).resolve().parent
HOST = TESTS.parent / "host"
SUBJECTS = ("model_pattern", "reference")
SECONDS = float(os.environ.get("MODEL_PATTERN_THREAD_SECONDS", "1.5"))
# Under ThreadSanitizer or emulation every step costs tens of times more:
# the scenarios whose inputs are large take smaller ones there.
SLOW = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "") or EXAMPLES_SCALE < 1
CALLERS = 8

ITERATION_ERRORS = {
    ("RuntimeError", "dictionary changed size during iteration"),
    ("RuntimeError", "dictionary keys changed during iteration"),
}
# The free-threaded build's dict iteration can also end early, with no error,
# when another thread resizes the dict under it (CPython 3.13.15t publishes a
# resized table before its entry count): Python code then copies only the
# dict's first items, and a schema copied without "properties" fails on it.
CUT_SHORT = FREE_THREADED
if CUT_SHORT:
    ITERATION_ERRORS.add(("KeyError", "'properties'"))

# --- the shared inputs --------------------------------------------------------

PERMANENT = ("_id", "name", "t")  # never removed, so first in every state, in this order
TITLES = ("First", "Second")
DEFINITIONS = ({"Shared": {"type": "string"}}, {"Shared": {"type": "integer"}, "Other": {"type": "object"}})
DEFINITIONS_TEXT = json.dumps(DEFINITIONS)
EXTRAS = (1, "two")
MODEL_NAMES = ("Alpha", "Beta", "Gamma", "Missing")  # "Missing" has no schema node: skipped
SCHEMA_PREFIX = "design/model/schemas/"
MODEL_LIST = "design/general/data_model_list"


def property_pool(name):
    """The schemas property `name` may hold: each names its property, so a
    value found under another name shows."""
    return (
        {"type": "string", "title": name},
        {"type": "object", "title": name, "properties": {"x": {"type": "integer"}}},
        {"type": ["object", "null"], "title": name},
    )


class Inputs:
    """The data the callers share: a schema, its properties, one property's
    schema changed in place (its "type", its "enum" list, its "format"), and
    the model list the pattern reads. The mutator applies each change to the
    shared instance and to a mirror, which nothing else sees: at the end the
    two must still be alike, or something else wrote into the input."""

    def __init__(self, pools):
        self.t = {"type": "string", "enum": []}
        self.properties = {"_id": pools["_id"][0], "name": pools["name"][0], "t": self.t}
        self.schema = {"title": "First", "properties": self.properties, "required": ["_id"]}
        self.models = [["Alpha", "a"], ("Beta", "b"), ["Missing", "m"]]

    def set_property(self, name, value):
        self.properties[name] = value

    def del_property(self, name):
        del self.properties[name]

    def set_top(self, key, value):
        self.schema[key] = value

    def del_top(self, key):
        del self.schema[key]

    def set_type(self, value):
        self.t["type"] = value

    def grow_enum(self):
        self.t["enum"].append(len(self.t["enum"]))

    def shrink_enum(self):
        self.t["enum"].pop()

    def set_format(self):
        self.t["format"] = "date"

    def del_format(self):
        del self.t["format"]

    def set_entry(self, i, as_list, name):
        self.models[i] = [name, "d"] if as_list else (name, "d")

    def rename_entry(self, i, name):
        self.models[i][0] = name

    def append_entry(self, as_list, name):
        self.models.append([name, "d"] if as_list else (name, "d"))

    def pop_entry(self):
        self.models.pop()

    def dump(self):
        return json.dumps([self.schema, self.models])


def fresh(value):
    """An object equal to `value` made anew: replaced, it dies, and a reader
    still holding it without a reference of its own reads freed memory."""
    return (value + ".")[:-1] if isinstance(value, str) else copy.deepcopy(value)


def next_change(rng, state, pools, churn, sweep):
    """A change to make, chosen from the mirror's state: properties grow to
    all of `churn` and shrink back in sweeps, with the other changes mixed in."""
    properties, roll = state.properties, rng.random()
    if roll < 0.5:
        present = [n for n in churn if n in properties]
        if sweep[0] == "up" and len(present) == len(churn) or sweep[0] == "down" and not present:
            sweep[0] = "down" if sweep[0] == "up" else "up"
        if sweep[0] == "up":
            name = rng.choice([n for n in churn if n not in properties])
            return "set_property", (name, rng.choice(pools[name]))
        return "del_property", (rng.choice(present),)
    if roll < 0.6:
        name = rng.choice([n for n in properties if n != "t"])
        return "set_property", (name, rng.choice(pools[name]))
    if roll < 0.7:
        key = rng.choice(("title", "definitions", "extra"))
        if key != "title" and key in state.schema and rng.random() < 0.5:
            return "del_top", (key,)
        values = {"title": TITLES, "definitions": DEFINITIONS, "extra": EXTRAS}[key]
        return "set_top", (key, rng.choice(values))
    if roll < 0.85:
        choices = [("set_type", (rng.choice(("string", "object")),)), ("grow_enum", ())]
        if state.t["enum"]:
            choices.append(("shrink_enum", ()))
        choices.append(("del_format", ()) if "format" in state.t else ("set_format", ()))
        return rng.choice(choices)
    models, name = state.models, rng.choice(MODEL_NAMES)
    lists = [i for i, entry in enumerate(models) if isinstance(entry, list)]
    choices = [("set_entry", (rng.randrange(len(models)), rng.random() < 0.5, name))]
    if lists:
        choices.append(("rename_entry", (rng.choice(lists), name)))
    choices.append(("append_entry", (rng.random() < 0.5, name)) if len(models) < 6 else ("pop_entry", ()))
    return rng.choice(choices)


# --- what Python could give ---------------------------------------------------


def python_regularisation():
    """reference.regularize_json_schema with globals of its own, out of reach
    of the threads that rebind names in the reference module."""
    import reference

    code = reference.regularize_json_schema.__code__
    return types.FunctionType(code, {"deepcopy": copy.deepcopy, "__builtins__": builtins})


def starts_with(keys, first):
    """Whether `keys` begin with `first`, or with a part of it where an
    iteration cut short left no more keys."""
    head = tuple(keys[:len(first)])
    return head == first or CUT_SHORT and head == first[:len(keys)]


def containers(value):
    seen, todo = [], [value]
    while todo:
        o = todo.pop()
        if isinstance(o, dict):
            seen.append(o)
            todo.extend(o.values())
        elif isinstance(o, (list, tuple)):
            seen.append(o)
            todo.extend(o)
    return seen


def distinct_containers(value):
    """The ids of the dicts and lists in `value`, each walked once."""
    seen, todo = set(), [value]
    while todo:
        o = todo.pop()
        if id(o) not in seen:
            seen.add(id(o))
            todo.extend(v for v in (o.values() if type(o) is dict else o) if type(v) in (dict, list))
    return seen


class Judge:
    """Whether an outcome is one the Python code could give on the shared inputs."""

    def __init__(self, pools, inputs, codes):
        self.pools, self.codes = pools, codes
        self.regularise = python_regularisation()
        # The input's containers that live as long as the run (so that their
        # ids are not reused): the schema's own and every value put in it.
        lasting = [inputs.schema, *pools.values(), DEFINITIONS]
        self.inputs = {id(o) for value in lasting for o in containers(value)}

    def plausible_t(self, v):
        """A copy of the property schema changed in place (or, where a copy
        can be cut short, of its first items)."""
        if type(v) is not dict or not starts_with(list(v), ("type", "enum")) or len(v) > 3:
            return False
        enum = v.get("enum", [])
        return (v.get("type", "string") in ("string", "object") and enum == list(range(len(enum)))
                and list(v)[2:] in ([], ["format"]) and v.get("format", "date") == "date")

    def state_behind(self, result):
        """The input state whose regularisation `result` would be, read back
        from it: a "$ref" to its own name marks an embedded property, "id" was
        "_id", and the definitions not embedded were the input's."""
        properties, definitions = result["properties"], result.get("definitions", {})
        embedded = {k for k, v in properties.items() if v == {"$ref": "#/definitions/" + k}}
        state = {}
        for key, value in result.items():
            if key == "properties":
                state[key] = {("_id" if k == "id" else k): (definitions.get(k) if k in embedded else v)
                              for k, v in properties.items()}
            elif key == "definitions":
                given = {k: v for k, v in value.items() if k not in embedded}
                if given:
                    state[key] = given
            else:
                state[key] = value
        return state

    def state_problem(self, state):
        """Why `state` is no state the shared schema could have been read in."""
        keys = list(state)
        churn = set(keys[3:]) <= {"definitions", "extra"}
        if not (starts_with(keys, ("title", "properties", "required")) and churn):
            return f"top-level keys {keys}"
        if state["title"] not in TITLES or state.get("required", ["_id"]) != ["_id"]:
            return "title or required"
        if "definitions" in state and state["definitions"] not in DEFINITIONS:
            return f"definitions {state['definitions']!r}"
        if "extra" in state and state["extra"] not in EXTRAS:
            return f"extra {state['extra']!r}"
        names = list(state["properties"])
        if not starts_with(names, PERMANENT):
            return f"property names {names}"
        for name, value in state["properties"].items():
            if not (self.plausible_t(value) if name == "t" else name in self.pools and value in self.pools[name]):
                return f"property {name!r}: {value!r}"
        return None

    def schema_problem(self, result):
        """Why `result` is no regularisation of a state of the shared schema."""
        try:
            if any(id(o) in self.inputs for o in containers(result)):
                return "the result holds an object of the input"
            state = self.state_behind(result)
            problem = self.state_problem(state)
            if problem is None and json.dumps(self.regularise(state)) != json.dumps(result):
                problem = "not the regularisation of the state it was read from"
        except Exception as exc:  # noqa: BLE001 - an unreadable result is a wrong one
            problem = f"unreadable: {exc!r}"
        return None if problem is None else f"{problem}; result {result!r}"

    def render_problem(self, result):
        if type(result) is not dict:
            return f"not a dict: {result!r}"
        for path, entry in result.items():
            name = path[len("models/"):-len(".py")]
            record = {"key": f"prepare/vok_model/models/{name}.py", "size": len(self.codes.get(name, ""))}
            if path != f"models/{name}.py" or name not in self.codes or entry != {"prepare": record}:
                return f"entry {path!r}: {entry!r}"
        return None


def error_problem(result, allowed):
    kind, message = result[1], result[2]
    if (kind, message) in allowed:
        return None
    return f"{kind}: {message}"


def name_errors(names):
    return {("NameError", f"name '{name}' is not defined") for name in names}


# --- the scenarios (run in a child interpreter) ----------------------------------


class Subject:
    """The module under test, or the same code in Python."""

    def __init__(self, name):
        if name == "model_pattern":
            import model_pattern as module
            self.pattern_class = module.VokModelPattern
        else:
            import reference as module
            self.pattern_class = module.PyModelPattern
        self.module, self.namespace = module, vars(module)
        self.regularize_json_schema = module.regularize_json_schema
        self.originals = {name: self.namespace[name] for name in
                          ("deepcopy", "Parser", "PythonCompiler", "regularize_json_schema")}

    def restore(self):
        for name, value in self.originals.items():
            self.namespace[name] = value
            vars(builtins).pop(name, None)
        self.namespace.pop("super", None)


class Report:
    def __init__(self):
        self.lock = threading.Lock()
        self.problems, self.counts = [], {}

    def add(self, entry, result, problem=None):
        kind = result[0] if result[0] == "ok" else f"{result[1]}: {result[2]}"
        with self.lock:
            counts = self.counts.setdefault(entry, {})
            counts[kind] = counts.get(kind, 0) + 1
            if problem is not None and len(self.problems) < 10:
                self.problems.append(f"{entry}: {problem}"[:800])


def run_threads(callers, others, seconds):
    """Runs the callers and the other threads until the time is up (the
    other threads are told to stop once the callers have ended), with one
    more thread watching the collector, which Python code never turns off.
    Returns what the watcher saw."""
    stop, deadline, seen_off = threading.Event(), time.monotonic() + seconds, []

    def watch_collector(done):
        while not done() and not seen_off:
            if not gc.isenabled():
                seen_off.append("the collector was seen disabled during a call")

    threads = [threading.Thread(target=caller, args=(lambda: time.monotonic() > deadline,)) for caller in callers]
    helpers = [threading.Thread(target=other, args=(stop.is_set,)) for other in [*others, watch_collector]]
    for thread in helpers + threads:
        thread.start()
    for thread in threads:
        thread.join()
    stop.set()
    for thread in helpers:
        thread.join()
    return seen_off + ([] if gc.isenabled() else ["the collector was left disabled"])


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return ("error", type(exc).__name__, str(exc))


def shared_inputs_scenario(subject, report, rebinding, seconds):
    """Callers run every entry point on the shared inputs while one thread
    changes them and, with `rebinding`, another rebinds the names the code
    resolves and moves them between the module's namespace and the builtins."""
    from vok_compiler_python import PythonCompiler
    from vok_composer.parser import Parser

    churn = tuple(f"p{i}" for i in range(8 if rebinding else 48))
    pools = {name: property_pool(name) for name in PERMANENT + churn if name != "t"}
    shared, mirror = Inputs(pools), Inputs(pools)
    schemas = {f"{SCHEMA_PREFIX}{name}": {"properties": {"_id": {"type": "string"}, "v": {"type": "object"}}}
               for name in MODEL_NAMES if name != "Missing"}
    codes = {path[len(SCHEMA_PREFIX):]: PythonCompiler.generate_python(path[len(SCHEMA_PREFIX):], schema,
                                                                       key_fields=["_id"])
             for path, schema in schemas.items()}
    judge = Judge(pools, shared, codes)
    pattern = subject.pattern_class({MODEL_LIST: shared.models, **schemas})
    other_node = {"k": [1, 2]}
    moved = ("deepcopy", "regularize_json_schema", "Parser", "PythonCompiler") if rebinding else ()
    schema_errors = ITERATION_ERRORS | name_errors({"deepcopy"} & set(moved))
    node_errors = ITERATION_ERRORS | name_errors({"deepcopy", "regularize_json_schema"} & set(moved))
    render_errors = name_errors({"Parser", "PythonCompiler"} & set(moved))

    def judged_schema(result, allowed):
        return judge.schema_problem(result[1]) if result[0] == "ok" else error_problem(result, allowed)

    def judged_node(result, value):
        if result[0] != "ok":
            return error_problem(result, node_errors if value is shared.schema else set())
        if type(result[1]) is not tuple or len(result[1]) != 2 or result[1][1] != "":
            return f"not (value, ''): {result[1]!r}"
        node_value = result[1][0]
        if value is shared.schema:
            return judge.schema_problem(node_value)
        return None if node_value is value else f"another value: {node_value!r}"

    def caller(done):
        regularize_json_schema = subject.regularize_json_schema
        while not done():
            result = outcome(lambda: regularize_json_schema(shared.schema))
            report.add("regularize_json_schema", result, judged_schema(result, schema_errors))
            for name, value in ((SCHEMA_PREFIX + "M", shared.schema), (MODEL_LIST, shared.models),
                                ("design/other", other_node)):
                result = outcome(lambda: pattern.regularize(name, value))
                entry = "regularize schema node" if value is shared.schema else "regularize other node"
                report.add(entry, result, judged_node(result, value))
            result = outcome(lambda: pattern.render_template_dir({}))
            problem = judge.render_problem(result[1]) if result[0] == "ok" else error_problem(result, render_errors)
            report.add("render_template_dir", result, problem)

    def mutator(done):
        rng, sweep = random.Random(1), ["up"]
        while not done():
            change, args = next_change(rng, mirror, pools, churn, sweep)
            renew = rng.random() < 0.5  # else the pool's own objects, which outlive the run
            for inputs in (shared, mirror):
                getattr(inputs, change)(*[fresh(a) if renew and isinstance(a, (str, dict)) else a for a in args])
            if rng.random() < 0.01:  # quiet spells, in which calls can finish unchanged
                time.sleep(0.001)

    def rebinder(done):
        """Rebinds the names to their own objects or to wrappers, and moves
        them between the namespace and the builtins (binding the new place
        before unbinding the old: a lookup made at once finds it)."""
        rng, namespace, names = random.Random(2), subject.namespace, {n: "module" for n in moved}
        wrappers = {
            "deepcopy": lambda value: copy.deepcopy(value),
            "regularize_json_schema": lambda value: subject.regularize_json_schema(value),
            "Parser": types.SimpleNamespace(parse_output=lambda value: Parser.parse_output(value)),
            "PythonCompiler": types.SimpleNamespace(generate_python=PythonCompiler.generate_python),
        }
        while not done():
            name = rng.choice(moved + ("super",))
            if name == "super":  # the builtin stays: the module's own binding comes and goes
                if namespace.pop("super", None) is None:
                    namespace["super"] = rng.choice((builtins.super, python_super(lambda: None)))
                continue
            value = rng.choice((subject.originals[name], wrappers[name]))
            if rng.random() < 0.5:
                (namespace if names[name] == "module" else vars(builtins))[name] = value
            elif names[name] == "module":
                vars(builtins)[name] = value
                del namespace[name]
                names[name] = "builtins"
            else:
                namespace[name] = value
                del vars(builtins)[name]
                names[name] = "module"

    try:
        effects = run_threads([caller] * CALLERS, [mutator] + ([rebinder] if rebinding else []), seconds)
    finally:
        subject.restore()
    if shared.dump() != mirror.dump():
        effects.append("the shared input changed other than by the mutator")
    if json.dumps(pools) != json.dumps({name: property_pool(name) for name in pools}):
        effects.append("a property schema of the input changed")
    if json.dumps(DEFINITIONS) != DEFINITIONS_TEXT:
        effects.append("a definitions value of the input changed")
    return effects


def regularising_caller(subject, report, schema, problem):
    """A caller that regularises `schema` until done, each outcome judged by
    `problem` (None when it is one Python code could give)."""
    def caller(done):
        regularize_json_schema = subject.regularize_json_schema
        while not done():
            result = outcome(lambda: regularize_json_schema(schema))
            report.add("regularize_json_schema", result, problem(result))

    return caller


def walked_properties_scenario(subject, report, seconds):
    """Callers regularise a schema whose deep copy is bound to a shallow one
    (`dict`), so that the passes walk the caller's own properties while one
    thread adds, replaces and deletes them (the deletions leave the table
    with holes, which no one-step clone takes): the walk must draw each item
    as the dict's iterator does. A result holds the input's own property
    schemas, each under its own name, the embedded ones moved into
    "definitions"."""
    churn = tuple(f"p{i}" for i in range(48))
    pools = {name: property_pool(name) for name in ("_id",) + churn}
    properties, mirror = {"_id": pools["_id"][0]}, {"_id": pools["_id"][0]}
    schema = {"properties": properties}

    def problem(result):
        if result[0] != "ok":
            return error_problem(result, ITERATION_ERRORS)
        value = result[1]
        found, definitions = value["properties"], value.get("definitions", {})
        if list(value) not in (["properties"], ["properties", "definitions"]) or found is properties:
            return f"not a new regularisation: {value!r}"
        if not starts_with(list(found), ("id",)):
            return f"property names {list(found)}"
        embedded = {name for name, v in found.items() if v == {"$ref": "#/definitions/" + name}}
        if set(definitions) != embedded or bool(embedded) != ("definitions" in value):
            return f"definitions {list(definitions)} for embedded {sorted(embedded)}"
        for name, v in found.items():
            pool = pools.get("_id" if name == "id" else name)
            if pool is None:
                return f"property {name!r} was never in the input"
            taken = (pool[1],) if name in embedded else (pool[0], pool[2])
            if not any((definitions[name] if name in embedded else v) is w for w in taken):
                return f"property {name!r}: {v!r}"
        return None

    caller = regularising_caller(subject, report, schema, problem)

    def mutator(done):
        rng = random.Random(3)
        while not done():
            name = rng.choice(churn)
            if name in mirror and rng.random() < 0.5:
                del properties[name], mirror[name]
            else:
                value = rng.choice(pools[name])
                properties[fresh(name) if rng.random() < 0.5 else name] = mirror[name] = value

    subject.namespace["deepcopy"] = dict
    try:
        effects = run_threads([caller] * CALLERS, [mutator], seconds)
    finally:
        subject.restore()
    if list(schema) != ["properties"] or schema["properties"] is not properties or properties != mirror:
        effects.append("the shared input changed other than by the mutator")
    if json.dumps(pools) != json.dumps({name: property_pool(name) for name in pools}):
        effects.append("a property schema of the input changed")
    return effects


def shared_values_scenario(subject, report, seconds):
    """Callers regularise a schema holding `vars(o)`, an object's `__dict__`
    that shares its values with the object, while one thread loops `i += 1;
    o.z = i; o.k[-1] = i` (attribute stores through the object). The copy
    reads `k` (a long list) before `z`, each item when it gets to it, as any
    sequential read does: every copy has `z >= k[-1]`."""

    class Holder:
        pass

    o = Holder()
    o.k = list(range(2000))
    o.k[-1] = o.z = 0  # so that a copy made before the first store holds z >= k[-1] too
    schema = {"properties": {"_id": {"type": "string"}, "p": {"type": "string", "payload": vars(o)}}}

    def problem(result):
        if result[0] != "ok":
            return f"{result[1]}: {result[2]}"
        payload = result[1]["properties"]["p"]["payload"]
        if list(payload) != ["k", "z"] or payload["z"] < payload["k"][-1]:
            return f"z {payload['z']} read before k[-1] {payload['k'][-1]}"
        return None

    caller = regularising_caller(subject, report, schema, problem)

    def mutator(done):
        i = 0
        while not done():
            i += 1
            o.z = i
            o.k[-1] = i

    return run_threads([caller] * CALLERS, [mutator], seconds)


def collector_scenario(subject, report, seconds):
    """Callers regularise a schema whose deep copy has to wait: for dicts
    (`slow`) whose locks two threads keep taking, comparing each with an
    equal dict, and for the pauses of every thread that a third thread asks
    for. That third thread walks the collector for the containers that hold
    the input's marker list or token str (`gc.get_referrers`) and clears,
    grows or gives new values to every one that is not the input's own:
    copies being made among them, where they can be found (Python code's
    are). Whatever it does, the input stays as it was and the process alive;
    a result none of whose containers it touched is the regularisation of
    the input, and none holds a container of the input."""
    size, lists = (4000, 100) if SLOW else (40_000, 600)
    slow = [{i: i for i in range(size)} for _ in range(2)]
    marker, token = ["marker"], fresh("token")
    big = {f"k{i}": [i] for i in range(lists)}
    for i in range(12):
        big[f"s{i}"] = slow[i % 2]
    big.update(rows=[[i, token] for i in range(lists // 6)], token=token, marker=marker)
    schema = {"properties": {"_id": {"type": "string"}, "a": {"type": "object", "x": [token]}},
              "definitions": {"big": big}}
    text, inputs = json.dumps(schema), distinct_containers(schema)
    expected = python_regularisation()(schema)
    kept = inputs | distinct_containers(expected)  # never touched
    lock, touched = threading.Lock(), {}  # id -> what was touched, held until judged so that ids stay unique

    def judged(result):
        """The problem with `result` (None when there is none); then forgets
        what was touched of it (nothing else holds the result after this)."""
        if result[0] != "ok":
            return f"{result[1]}: {result[2]}"
        found = distinct_containers(result[1])
        problem = None
        if not found.isdisjoint(inputs):
            problem = "the result holds a container of the input"
        elif found.isdisjoint(touched) and result[1] != expected:
            problem = "a result no other thread touched is not the input's regularisation"
        for each in found:
            touched.pop(each, None)
        return problem

    def caller(done):
        regularize_json_schema = subject.regularize_json_schema
        while not done():
            result = outcome(lambda: regularize_json_schema(schema))
            with lock:  # no touching until the result is judged
                report.add("regularize_json_schema", result, judged(result))
            result = None  # so that the thread touching finds no result made before

    def comparer(done):
        equal = dict(slow[0])
        while not done():
            for each in slow:
                each == equal

    def toucher(done):
        rng = random.Random(5)
        while not done():
            for holder in gc.get_referrers(marker, token):
                if id(holder) in kept or holder is touched or type(holder) not in (dict, list):
                    continue
                with lock:
                    touched[id(holder)] = holder
                    change = rng.randrange(3)
                    try:
                        if change == 0:
                            holder.clear()
                        elif change == 1:
                            holder.update((f"x{i}", i) for i in range(300)) if type(holder) is dict \
                                else holder.extend(range(300))
                        elif type(holder) is dict:
                            for key in list(holder):
                                holder[key] = None
                        else:
                            holder[:] = [None] * len(holder)
                    except RuntimeError:
                        pass  # changed by its maker meanwhile

    effects = run_threads([caller] * 4, [comparer, comparer, toucher], seconds)
    if json.dumps(schema) != text or distinct_containers(schema) != inputs:
        effects.append("the input changed")
    return effects


# What a subinterpreter runs (in a thread of its own, one interpreter each):
# callers of the module (the first import's functions and namespace) or of
# its own copy of the Python reference, and, in one of them, the only writer
# of `deepcopy` for the first half of the run, which binds the standard copy,
# `dict` (a shallow copy) or nothing, calls at once and must get what that
# binding gives. Problems go to a file of the interpreter's own.
SUBINTERPRETER_CALLER = """
import json, sys, time
sys.path[:0] = PATHS
if SUBJECT == "model_pattern":
    import model_pattern as module
else:
    import reference as module
fn = module.regularize_json_schema
ns = fn.__globals__
standard = ns["deepcopy"] if WRITER else None  # read before anyone writes
schema = {"properties": {"_id": {"type": "string"}, "a": {"type": "object", "x": [1]}}}
def kind(call):
    try:
        result = call()
    except NameError as exc:
        return "deleted" if str(exc) == "name 'deepcopy' is not defined" else repr(exc)
    except Exception as exc:
        return repr(exc)
    if result != {"properties": {"id": {"type": "string"}, "a": {"$ref": "#/definitions/a"}},
                  "definitions": {"a": {"type": "object", "x": [1]}}}:
        return repr(result)
    return "shallow" if result["definitions"]["a"] is schema["properties"]["a"] else "standard"
problems, counts, i = [], {}, 0
end, writes_until = time.monotonic() + SECONDS, time.monotonic() + SECONDS / 2
while time.monotonic() < end:
    i += 1
    if WRITER and time.monotonic() < writes_until:
        binding = ("standard", "shallow", "deleted")[i % 3]
        if binding == "deleted":
            ns.pop("deepcopy", None)
        else:
            ns["deepcopy"] = standard if binding == "standard" else dict
        seen = kind(lambda: fn(schema))
        if seen != binding:
            problems.append(f"bound {binding}, the call saw {seen}")
    else:
        seen = kind(lambda: fn(schema))
        if seen not in ("standard", "shallow", "deleted"):
            problems.append(seen)
    counts[seen] = counts.get(seen, 0) + 1
    if WRITER and time.monotonic() >= writes_until:
        ns["deepcopy"] = standard
        WRITER = 0
        open(OUT + ".written", "w").close()
if WRITER:  # a loaded machine ended the run within one call of its half
    ns["deepcopy"] = standard
    open(OUT + ".written", "w").close()
with open(OUT, "w") as f:
    json.dump({"problems": problems[:5], "counts": counts}, f)
"""


def subinterpreters_scenario(subject, report, seconds):
    """Callers in the main interpreter and in three subinterpreters that share
    its lock, all on the module's functions and namespace (the Python
    reference: each interpreter its own copy). A subinterpreter rebinds and
    deletes `deepcopy` through the shared namespace for the first half of the
    run, then a thread of the main interpreter does: the writer must get what
    it bound at once, every other caller one of the bindings."""
    import tempfile

    try:
        import _interpreters as interpreters

        def create():
            return interpreters.create("legacy")

        def run(interp, code, shared):
            failed = interpreters.run_string(interp, code, shared)
            if failed is not None:
                raise RuntimeError(f"{failed.type.__name__}: {failed.msg}")
    except ImportError:
        import _xxsubinterpreters as interpreters

        def create():
            return interpreters.create(isolated=False)

        def run(interp, code, shared):
            interpreters.run_string(interp, code, shared)

    folder = tempfile.mkdtemp()
    subs = [create() for _ in range(3)]
    outs = [os.path.join(folder, f"sub{n}.json") for n in range(len(subs))]
    failures = []

    def in_subinterpreter(n):
        def body(done):
            shared = {"SUBJECT": "model_pattern" if subject.module.__name__ == "model_pattern" else "reference",
                      "PATHS": os.pathsep.join([str(TESTS), str(HOST)]), "SECONDS": seconds, "WRITER": int(n == 0),
                      "OUT": outs[n]}
            # Shared values go as str, int and bool; the paths are split there.
            code = "PATHS = PATHS.split(%r)\nSECONDS = float(SECONDS)\n" % os.pathsep + SUBINTERPRETER_CALLER
            try:
                run(subs[n], code, {k: (str(v) if isinstance(v, float) else v) for k, v in shared.items()})
            except Exception as exc:  # noqa: BLE001 - reported
                failures.append(f"subinterpreter {n}: {exc}")
        return body

    fn, ns = subject.regularize_json_schema, subject.namespace
    standard = ns["deepcopy"]
    schema = {"properties": {"_id": {"type": "string"}, "a": {"type": "object", "x": [1]}}}
    regularised = {"properties": {"id": {"type": "string"}, "a": {"$ref": "#/definitions/a"}},
                   "definitions": {"a": {"type": "object", "x": [1]}}}

    def kind(result):
        if result[0] != "ok":
            return "deleted" if result[1:] == ("NameError", "name 'deepcopy' is not defined") else result[2]
        if result[1] != regularised:
            return repr(result[1])
        return "shallow" if result[1]["definitions"]["a"] is schema["properties"]["a"] else "standard"

    def main_caller(done):
        while not done():
            seen = kind(outcome(lambda: fn(schema)))
            report.add("regularize_json_schema", ("ok",) if seen in ("standard", "shallow", "deleted") else
                       ("error", "Wrong", seen), None if seen in ("standard", "shallow", "deleted") else seen)

    def main_writer(done):
        # Writes at least once: on a loaded machine the subinterpreter's half
        # of the run may end only as the whole run does.
        i = 0
        while not done() or i == 0:
            if not os.path.exists(outs[0] + ".written"):
                if done():
                    break  # the subinterpreter failed first: its failure is reported
                time.sleep(0.001)
                continue
            i += 1
            binding = ("standard", "shallow", "deleted")[i % 3]
            if binding == "deleted":
                ns.pop("deepcopy", None)
            else:
                ns["deepcopy"] = standard if binding == "standard" else dict
            seen = kind(outcome(lambda: fn(schema)))
            report.add("main writer", ("ok",), None if seen == binding else f"bound {binding}, saw {seen}")
        ns["deepcopy"] = standard

    callers = [main_caller] * 4 + [in_subinterpreter(n) for n in range(len(subs))]
    # The writer in the main interpreter starts once the subinterpreter's has
    # stopped writing (half-way through its run).
    try:
        effects = run_threads(callers, [main_writer], seconds)
    finally:
        subject.restore()
        for interp in subs:
            interpreters.destroy(interp)
    for n, out in enumerate(outs):
        try:
            with open(out) as f:
                seen = json.load(f)
        except OSError:
            failures.append(f"subinterpreter {n} reported nothing")
            continue
        report.problems.extend(f"subinterpreter {n}: {problem}" for problem in seen["problems"])
        report.counts[f"subinterpreter {n}"] = seen["counts"]
    return effects + failures


def python_super(tag):
    """A stand-in for the builtin super that calls `tag` first. The Python
    code's zero-argument super() calls a rebound global super with no
    arguments: it gets the caller's class and self, as the builtin would."""
    def tagged(*args):
        tag()
        if not args:
            caller = sys._getframe(1).f_locals
            args = (caller["__class__"], caller["self"])
        return builtins.super(*args)

    return tagged


def generations_scenario(subject, report, seconds):
    """A rebinder binds each name, generation after generation, to its own
    object (even generations) or to a wrapper tagged with the generation (odd
    ones), announcing a generation before binding it and publishing it once
    bound. A caller reads the published generations before a call and the
    announced ones after it: every tagged binding the call used must be of the
    published generation or a later one, and a call that used no tagged
    binding is stale when a tagged one was published before it and none other
    announced by its end. First with the names bound in the module's namespace
    (and the base method and the copy's dispatch for dict replaced where they
    live), then in the builtins with the module's own unbound."""
    from vok_compiler_python import PythonCompiler
    from vok_composer import Pattern
    from vok_composer.parser import Parser

    class Base(Pattern):
        pass

    Sub = type("Sub", (subject.pattern_class, Base), {})
    schema = {"title": "G", "properties": {"_id": {"type": "string"}, "v": {"type": "object"}}}
    schemas = {f"{SCHEMA_PREFIX}{name}": schema for name in ("A", "B")}
    pattern = Sub({MODEL_LIST: [("A", "a"), ("B", "b")], **schemas})
    expected_node = json.dumps([python_regularisation()(schema), ""])
    expected_render = json.dumps(pattern.render_template_dir({}))
    seen = threading.local()
    real_dict_copy = copy._deepcopy_dispatch[dict]

    def tagged(row, gen, call):
        def wrapper(*args, **kwargs):
            seen.rows.setdefault(row, []).append(gen)
            return call(*args, **kwargs)
        return wrapper

    wrappers = {
        "deepcopy": lambda gen: tagged("deepcopy", gen, copy.deepcopy),
        "regularize_json_schema": lambda gen: tagged("regularize_json_schema", gen, subject.regularize_json_schema),
        "Parser": lambda gen: types.SimpleNamespace(parse_output=tagged("Parser", gen, Parser.parse_output)),
        "PythonCompiler": lambda gen: types.SimpleNamespace(
            generate_python=tagged("PythonCompiler", gen, PythonCompiler.generate_python)),
        "super": lambda gen: python_super(lambda: seen.rows.setdefault("super", []).append(gen)),
    }

    def binder(namespace, name):
        """Binds `name` in `namespace`: the module's own object (for super,
        none: the builtin) or the generation's wrapper."""
        def bind(gen):
            if gen % 2:
                namespace[name] = wrappers[name](gen)
            elif name == "super":
                namespace.pop(name, None)
            else:
                namespace[name] = subject.originals[name]
        return bind

    def base_method(gen):
        if gen % 2:
            Base.regularize = tagged("base method", gen, Pattern.regularize)
        elif "regularize" in vars(Base):
            del Base.regularize

    def dict_copy(gen):
        copy._deepcopy_dispatch[dict] = tagged("dict copy", gen, real_dict_copy) if gen % 2 else real_dict_copy

    phases = {
        "module": {**{name: binder(subject.namespace, name) for name in wrappers},
                   "base method": base_method, "dict copy": dict_copy},
        "builtins": {name: binder(vars(builtins), name)
                     for name in ("deepcopy", "regularize_json_schema", "Parser", "PythonCompiler")},
    }
    calls = (
        ("regularize schema node", {"deepcopy", "regularize_json_schema", "super", "base method", "dict copy"},
         lambda: pattern.regularize(SCHEMA_PREFIX + "A", schema), expected_node),
        ("render_template_dir", {"Parser", "PythonCompiler"}, lambda: pattern.render_template_dir({}),
         expected_render),
    )

    effects = []
    for phase, binders in phases.items():
        announced, published = dict.fromkeys(binders, 0), dict.fromkeys(binders, 0)
        for row, bind in binders.items():
            if phase == "builtins":
                del subject.namespace[row]
            bind(0)

        def caller(done):
            while not done():
                for entry, rows, call, expected in calls:
                    before = dict(published)
                    seen.rows = {}
                    result = outcome(call)
                    after = dict(announced)
                    problem = None if result[0] == "ok" and json.dumps(result[1]) == expected else repr(result)
                    for row in rows & set(binders):
                        used = seen.rows.get(row, [])
                        stale = min(used) < before[row] if used else before[row] % 2 and after[row] == before[row]
                        if stale:
                            problem = f"{row}: generations {used} used after generation {before[row]} was bound"
                    report.add(f"{entry} ({phase})", result, problem)

        def rebinder(done):
            gen = 0
            while not done():
                gen += 1
                for row, bind in binders.items():
                    announced[row] = gen
                    bind(gen)
                    published[row] = gen

        try:
            effects += run_threads([caller] * CALLERS, [rebinder], seconds / 2)
        finally:
            subject.restore()
            base_method(0)
            dict_copy(0)
    return effects


def child(scenario, subject_name):
    subject = Subject(subject_name)
    report = Report()
    if not FREE_THREADED:
        sys.setswitchinterval(1e-6)  # a thread switch at almost every step
    threading.excepthook = lambda args: report.problems.append(f"thread died: {args.exc_value!r}")
    if scenario == "generations":
        effects = generations_scenario(subject, report, SECONDS * 2)
    elif scenario == "walked":
        effects = walked_properties_scenario(subject, report, SECONDS)
    elif scenario == "shared-values":
        effects = shared_values_scenario(subject, report, SECONDS)
    elif scenario == "collector":
        effects = collector_scenario(subject, report, SECONDS * 2)
    elif scenario == "subinterpreters":
        effects = subinterpreters_scenario(subject, report, SECONDS)
    else:
        effects = shared_inputs_scenario(subject, report, scenario == "stress", SECONDS)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print("REPORT:" + json.dumps({"problems": report.problems, "effects": effects, "counts": report.counts,
                                  "gil": gil}))


if __name__ == "__main__":
    child(*sys.argv[1:])
else:
    import subprocess

    import pytest

    # Each runs in a child interpreter, whose leaks cannot reach this process;
    # the same calls are leak-checked single-threaded by the other tests.
    pytestmark = [pytest.mark.threads, pytest.mark.no_leak_hunt]

    ENTRIES = {
        "stress": {"regularize_json_schema", "regularize schema node", "regularize other node",
                   "render_template_dir"},
        "generations": {f"{entry} ({phase})" for entry in ("regularize schema node", "render_template_dir")
                        for phase in ("module", "builtins")},
    }
    ENTRIES["inputs"] = ENTRIES["stress"]
    ENTRIES["walked"] = {"regularize_json_schema"}
    ENTRIES["shared-values"] = {"regularize_json_schema"}
    ENTRIES["collector"] = {"regularize_json_schema"}
    ENTRIES["subinterpreters"] = {"regularize_json_schema", "main writer",
                                  "subinterpreter 0", "subinterpreter 1", "subinterpreter 2"}

    def run_child(scenario, subject):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), str(TESTS), str(HOST)]))
        env.pop("PYTHONSTARTUP", None)
        done = subprocess.run([sys.executable, "-X", "faulthandler", __file__, scenario, subject],
                              env=env, capture_output=True, text=True, timeout=60 + 10 * SECONDS)
        assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stdout[-3000:]}\n{done.stderr[-6000:]}"
        reports = [line[len("REPORT:"):] for line in done.stdout.splitlines() if line.startswith("REPORT:")]
        assert len(reports) == 1, done.stdout + done.stderr
        report = json.loads(reports[0])
        assert report["problems"] == [] and report["effects"] == [], report
        assert set(report["counts"]) == ENTRIES[scenario], report["counts"]
        if FREE_THREADED and os.environ.get("PYTHON_GIL") != "1":
            assert not report["gil"], "the GIL was on: the module's import enabled it"
        return report

    @pytest.mark.parametrize("subject", SUBJECTS)
    def test_every_entry_point_while_names_are_rebound_and_inputs_change(subject):
        """Eight threads call every entry point on shared inputs; one thread
        changes the inputs, another rebinds deepcopy, super, Parser,
        PythonCompiler and regularize_json_schema and moves them between the
        namespace and the builtins. Errors: the iteration's RuntimeErrors, and
        a NameError only for a name being moved."""
        run_child("stress", subject)

    @pytest.mark.parametrize("subject", SUBJECTS)
    def test_a_binding_made_before_a_call_is_the_one_it_uses(subject):
        """deepcopy, super, regularize_json_schema, Parser and PythonCompiler
        in the namespace, four of them in the builtins, the base method and the
        copy's dispatch for dict, each rebound generation after generation
        (see generations_scenario)."""
        run_child("generations", subject)

    @pytest.mark.parametrize("subject", SUBJECTS)
    def test_properties_growing_and_shrinking_during_calls(subject):
        """The properties grow to 51 keys and shrink to 3 (through the dict's
        resizes) while one property's schema and "enum" list change in place
        and the schema's other keys come and go; the deep copy is the standard
        one throughout."""
        run_child("inputs", subject)

    @pytest.mark.parametrize("subject", SUBJECTS)
    def test_properties_walked_in_place_while_they_change(subject):
        """With a shallow deep copy the passes walk the caller's properties
        while another thread adds, replaces and deletes them."""
        run_child("walked", subject)

    @pytest.mark.parametrize("subject", SUBJECTS)
    def test_a_dict_sharing_its_values_with_its_object_copied_while_attributes_change(subject):
        """A schema holding an object's `__dict__` whose values live in the
        object, changed by attribute stores through the object during calls
        (see shared_values_scenario)."""
        run_child("shared-values", subject)

    @pytest.mark.parametrize("subject", SUBJECTS)
    def test_copies_found_through_the_collector_and_changed_while_the_copy_waits(subject):
        """While the deep copy waits for a dict another thread holds and for
        pauses of every thread, a thread changes every container it finds
        holding the input's objects (see collector_scenario)."""
        run_child("collector", subject)

    @pytest.mark.skipif(FREE_THREADED, reason="every subinterpreter of the free-threaded build refuses the module")
    @pytest.mark.parametrize("subject", SUBJECTS)
    def test_callers_in_subinterpreters_rebinding_through_the_shared_namespace(subject):
        """Threads in the main interpreter and in three subinterpreters that
        share its lock call the module while one of them, first in a
        subinterpreter, then in the main one, rebinds `deepcopy` (see
        subinterpreters_scenario)."""
        run_child("subinterpreters", subject)

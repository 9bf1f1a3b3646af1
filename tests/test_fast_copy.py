"""The deep copy made inside the module: taken only when the resolved
`deepcopy` is the standard one and nothing could tell the difference, and
then indistinguishable from `copy.deepcopy` (values, types, order, aliasing,
cycles, sizes, collector tracking). Every guard has a line in the table below:
the way a program could tell, whether the module still copies by itself, and
the result compared with the plain-Python function's in every observable."""

import builtins
import contextlib
import copy
import ctypes
import gc
import random
import re
import signal
import sys
import sysconfig
import threading
import time
import tracemalloc
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import model_pattern
import reference
import schemas
from support import FREE_THREADED, FastCopyCounter, accelerated, stable_abi, examples, fingerprint, objects_of, outcome, places_of, rebound, shape


# Built without the fast copy (the portable build), every copy is the standard
# one: the results must still be Python's, and no copy is counted.
FAST = accelerated("fast_copy")
THREAD_SANITIZER = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")
needs_fast_copy = pytest.mark.skipif(not FAST, reason="built without the fast copy: every copy is Python's own")


def json_schema():
    """A schema of JSON values with a container reachable twice and a cycle."""
    shared = {"type": "string", "enum": ["a", "b", "c"]}
    schema = {
        "title": "Model",
        "properties": {
            "_id": {"type": "string"},
            "a": shared,
            "b": shared,
            "o": {"type": "object", "properties": {"x": {"type": "integer", "minimum": 1.5}}},
            "n": {"type": ["number", "null"], "default": None, "exclusive": True},
        },
        "required": ["_id", "a"],
        "wide": {f"k{i}": i for i in range(40)},
        "long": list(range(30)),
    }
    schema["self"] = schema
    return schema


# --- the guard table -------------------------------------------------------------


@contextlib.contextmanager
def attribute(obj, name, value):
    saved = getattr(obj, name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, saved)


@contextlib.contextmanager
def item(mapping, key, value):
    """Binds any key, to any value: support.rebound keeps KeyError for "absent"."""
    saved = mapping.get(key, KeyError)
    mapping[key] = value
    try:
        yield
    finally:
        if saved is KeyError:
            del mapping[key]
        else:
            mapping[key] = saved


@contextlib.contextmanager
def tracing(setter):
    setter(lambda *args: None)
    try:
        yield
    finally:
        setter(None)


@contextlib.contextmanager
def monitoring(code=None):
    """A sys.monitoring tool (3.12 on) with PY_START events on all code, on
    one code object, or (code=False) none at all."""
    mon = sys.monitoring
    tool = mon.OPTIMIZER_ID
    mon.use_tool_id(tool, "test")
    mon.register_callback(tool, mon.events.PY_START, lambda *args: None)
    try:
        if code is None:
            mon.set_events(tool, mon.events.PY_START)
        elif code:
            mon.set_local_events(tool, code, mon.events.PY_START)
        yield
    finally:
        if code:
            mon.set_local_events(tool, code, 0)
        mon.set_events(tool, 0)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)


@contextlib.contextmanager
def tracemalloc_on():
    tracemalloc.start()
    try:
        yield
    finally:
        tracemalloc.stop()


@contextlib.contextmanager
def hook_from(module_name, install, remove):
    """A hook of CPython's own test modules, where the build ships them."""
    module = pytest.importorskip(module_name)
    install(module)
    try:
        yield
    finally:
        remove(module)


def allocator_hook():  # lets every allocation through
    return hook_from("_testcapi", lambda m: m.set_nomemory(10**9), lambda m: m.remove_mem_hooks())


def frame_evaluation_hook():
    return hook_from("_testinternalcapi", lambda m: m.set_eval_frame_record([]),
                        lambda m: m.set_eval_frame_default())


@contextlib.contextmanager
def collection_disabled():
    gc.disable()
    try:
        yield
        assert not gc.isenabled()  # the copy restores the state it found
    finally:
        gc.enable()


class EqualsAnything(type):
    def __eq__(cls, other):
        return True

    __hash__ = type.__hash__


def wrapper(function):
    return lambda *args, **kwargs: function(*args, **kwargs)


def copy_dict_via_standard(x, memo, deepcopy=copy.deepcopy):
    return copy._deepcopy_dict(x, memo, deepcopy)


def copy_bytearray(x, memo):
    return bytearray(x)


@contextlib.contextmanager
def atomic_types(change):
    """copy._atomic_types (3.14 on) changed: in place where it is a set,
    rebound to the changed frozenset where it is one (3.15)."""
    types = copy._atomic_types
    changed = change(set(types))
    if not isinstance(types, set):
        with rebound(copy, "_atomic_types", type(types)(changed)):
            yield
        return
    saved = set(types)
    types.clear()
    types.update(changed)
    try:
        yield
    finally:
        types.clear()
        types.update(saved)


# what a program changes -> does the module still copy by itself?
GUARDS = {
    "nothing changed": (contextlib.nullcontext, True),
    "module deepcopy rebound to a wrapper": (lambda: rebound(model_pattern, "deepcopy", wrapper(copy.deepcopy)), False),
    "module deepcopy rebound to itself": (lambda: rebound(model_pattern, "deepcopy", copy.deepcopy), True),
    "copy.deepcopy rebound": (lambda: rebound(copy, "deepcopy", wrapper(copy.deepcopy)), False),
    "copy._deepcopy_dict rebound": (lambda: rebound(copy, "_deepcopy_dict", wrapper(copy._deepcopy_dict)), False),
    "copy._deepcopy_list rebound": (lambda: rebound(copy, "_deepcopy_list", wrapper(copy._deepcopy_list)), False),
    "copy._keep_alive rebound": (lambda: rebound(copy, "_keep_alive", wrapper(copy._keep_alive)), False),
    "copy._deepcopy_dispatch rebound to a copy": (
        lambda: rebound(copy, "_deepcopy_dispatch", dict(copy._deepcopy_dispatch)), False),
    "dispatch entry for dict replaced": (lambda: item(copy._deepcopy_dispatch, dict, copy_dict_via_standard), False),
    "dispatch gains an unrelated type": (lambda: item(copy._deepcopy_dispatch, bytearray, copy_bytearray), True),
    "dispatch gains a key with its own __eq__": (
        lambda: item(copy._deepcopy_dispatch, EqualsAnything("K", (), {}), copy_bytearray), False),
    "deepcopy.__code__ replaced by an equal code": (
        lambda: attribute(copy.deepcopy, "__code__", copy.deepcopy.__code__.replace()), False),
    "deepcopy.__defaults__ replaced": (lambda: attribute(copy.deepcopy, "__defaults__", (None, [])), False),
    "deepcopy.__kwdefaults__ set": (lambda: attribute(copy.deepcopy, "__kwdefaults__", {}), False),
    "_deepcopy_dict.__defaults__ replaced": (
        lambda: attribute(copy._deepcopy_dict, "__defaults__", (copy.deepcopy,)), False),
    "_deepcopy_list.__code__ replaced": (
        lambda: attribute(copy._deepcopy_list, "__code__", copy._deepcopy_list.__code__.replace()), False),
    "_keep_alive.__code__ replaced": (
        lambda: attribute(copy._keep_alive, "__code__", copy._keep_alive.__code__.replace()), False),
    "id shadowed in the copy module": (lambda: rebound(copy, "id", id), False),
    "type shadowed in the copy module": (lambda: rebound(copy, "type", type), False),
    "KeyError shadowed in the copy module": (lambda: item(vars(copy), "KeyError", KeyError), False),
    "builtins.id rebound": (lambda: rebound(builtins, "id", wrapper(id)), False),
    "builtins.type rebound": (lambda: rebound(builtins, "type", wrapper(type)), False),
    "builtins.KeyError rebound": (lambda: rebound(builtins, "KeyError", type("KeyError", (KeyError,), {})), False),
    "unrelated name added to the copy module": (lambda: rebound(copy, "unrelated", 1), True),
    "unrelated name added to builtins": (lambda: rebound(builtins, "unrelated", 1), True),
    "trace function set": (lambda: tracing(sys.settrace), False),
    "profile function set": (lambda: tracing(sys.setprofile), False),
    "tracemalloc tracing": (tracemalloc_on, False),
    "allocator hook installed": (allocator_hook, False),
    "frame-evaluation hook installed": (frame_evaluation_hook, False),
    "automatic collection disabled": (collection_disabled, True),
}
if hasattr(copy, "_deepcopy_atomic"):  # 3.11 to 3.13: atomic types through the dispatch table
    GUARDS.update({
        "copy._deepcopy_atomic rebound": (
            lambda: rebound(copy, "_deepcopy_atomic", wrapper(copy._deepcopy_atomic)), False),
        "_deepcopy_atomic.__code__ replaced": (
            lambda: attribute(copy._deepcopy_atomic, "__code__", copy._deepcopy_atomic.__code__.replace()), False),
    })
else:  # 3.14 on: deepcopy returns the types in copy._atomic_types at once
    GUARDS.update({
        "copy._atomic_types rebound to an equal set": (
            lambda: rebound(copy, "_atomic_types", type(copy._atomic_types)(copy._atomic_types)), True),
        "copy._atomic_types rebound to a set subclass": (
            lambda: rebound(copy, "_atomic_types", type("S", (set,), {})(copy._atomic_types)), False),
        "str taken out of copy._atomic_types": (lambda: atomic_types(lambda types: types - {str}), False),
        "dict put into copy._atomic_types": (lambda: atomic_types(lambda types: types | {dict}), False),
        "an unrelated type put into copy._atomic_types": (lambda: atomic_types(lambda types: types | {bytearray}), True),
        "a type with its own __eq__ put into copy._atomic_types": (
            lambda: atomic_types(lambda types: types | {EqualsAnything("K", (), {})}), False),
    })
if hasattr(sys, "monitoring"):  # 3.12 on
    GUARDS.update({
        "sys.monitoring events on all code": (lambda: monitoring(), False),
        "sys.monitoring events on deepcopy's code": (lambda: monitoring(copy.deepcopy.__code__), False),
        "sys.monitoring events on _deepcopy_list's code": (lambda: monitoring(copy._deepcopy_list.__code__), False),
        "sys.monitoring tool in use, no events": (lambda: monitoring(False), True),
    })


@pytest.mark.parametrize("change, fast", GUARDS.values(), ids=GUARDS.keys())
def test_guard(change, fast):
    # Each side gets an input of its own: a change that makes the real copy
    # share containers lets the passes write into the input.
    with change():
        with FastCopyCounter() as counter:
            ours = fingerprint(model_pattern.regularize_json_schema, json_schema())
        theirs = fingerprint(reference.regularize_json_schema, json_schema())
    assert (counter.made, counter.abandoned) == ((1, 0) if fast and FAST else (0, 0))
    # Where the change broke the real copy, it did so the same way for both.
    # (A shadowed KeyError lets `memo[id(memo)]` escape: each run has its own memo.)
    assert without_ids(ours[0]) == without_ids(theirs[0]) and ours[1:] == theirs[1:]


def without_ids(result):
    return tuple(re.sub(r"\d{8,}", "<id>", part) if isinstance(part, str) else part for part in result)


def test_guards_hold_again_once_the_change_is_undone():
    schema = json_schema()
    with rebound(copy, "_deepcopy_dict", wrapper(copy._deepcopy_dict)):
        model_pattern.regularize_json_schema(schema)
    with FastCopyCounter() as counter:
        model_pattern.regularize_json_schema(schema)
    assert counter.made == FAST


def test_with_no_dict_watcher_left_every_change_is_still_seen(fresh):
    """From 3.12 on the module follows the namespaces it caches on with a dict
    watcher of its own. A program that took every watcher first leaves it
    none: nothing may then be cached, and each change shows at the next call."""
    if sys.version_info < (3, 12):
        pytest.skip("dict watchers come with 3.12")
    report = fresh(
        """
        import ctypes
        # Watchers that watch no dict: their callback never runs.
        callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                    ctypes.c_void_p)(lambda *args: 0)
        add_watcher = ctypes.pythonapi.PyDict_AddWatcher
        add_watcher.argtypes, add_watcher.restype = [ctypes.c_void_p], ctypes.c_int
        taken = []
        try:
            while True:
                taken.append(add_watcher(ctypes.cast(callback, ctypes.c_void_p)))
        except RuntimeError:
            pass
        import copy
        import model_pattern

        def by(name):
            return lambda x, *memo: {"properties": {}, "by": name}

        def called():
            return model_pattern.regularize_json_schema({"properties": {}}).get("by")

        seen = [called(), called()]
        copy._deepcopy_dispatch[dict] = by("dispatch table")
        seen.append(called())
        copy._deepcopy_dispatch[dict] = copy._deepcopy_dict
        seen.append(called())
        for name in ("module", "module again"):
            model_pattern.deepcopy = by(name)
            seen.append(called())
        report(seen)
        """
    )
    assert report == [None, None, "dispatch table", None, "module", "module again"]


def test_an_audit_hook_turns_the_copy_over_to_python_for_good(fresh):
    """An audit hook sees the real copy's `id()` calls; hooks cannot be removed."""
    report = fresh(
        """
        import sys
        sys.path.insert(0, %r)
        import model_pattern
        from support import FastCopyCounter
        events = []
        schema = {"properties": {"a": {"type": "string"}}}
        with FastCopyCounter() as before:
            model_pattern.regularize_json_schema(schema)
        sys.addaudithook(lambda event, args: events.append(event))
        with FastCopyCounter() as after:
            model_pattern.regularize_json_schema(schema)
        report([before.made, after.made, events.count("builtins.id") > 0])
        """ % str(schemas.__file__.rsplit("/", 1)[0])
    )
    assert report == [FAST, 0, True]


def test_a_code_made_where_deepcopys_dropped_code_was_is_not_taken_for_it(fresh):
    """`copy.deepcopy.__code__` replaced and the old code dropped by the
    program, then a changed code made, most likely at the old one's address:
    deepcopy runs that code now, and so must the module's calls. (What the
    module remembered at import it holds for good, so no new object can take
    its place.)"""
    report = fresh(
        """
        import copy, marshal, sys
        sys.path.insert(0, %r)
        import model_pattern, reference
        calls = []
        copy._counting_keep_alive = lambda x, memo: (calls.append(1), copy._keep_alive(x, memo))[1]
        names = copy.deepcopy.__code__.co_names
        changed = marshal.dumps(copy.deepcopy.__code__.replace(
            co_names=tuple("_counting_keep_alive" if name == "_keep_alive" else name for name in names)))
        old = id(copy.deepcopy.__code__)
        copy.deepcopy.__code__ = (lambda x, memo=None: x).__code__
        tries = []  # each kept, so that the next one takes another address
        while len(tries) < 100 and (not tries or id(tries[-1]) != old):
            tries.append(marshal.loads(changed))
        copy.deepcopy.__code__ = tries[-1]
        counts = []
        for function in model_pattern.regularize_json_schema, reference.regularize_json_schema:
            calls.clear()
            function({"properties": {"a": {"type": "string"}}})
            counts.append(len(calls))
        report(["_keep_alive" in names, counts])
        """ % str(schemas.__file__.rsplit("/", 1)[0])
    )
    assert report[0] and report[1][0] == report[1][1] > 0


# --- what the copy may hold ---------------------------------------------------------


class Sub(dict):
    pass


class Text(str):
    pass


class Number(int):
    pass


class Copies:
    def __init__(self):
        self.copies = 0

    def __deepcopy__(self, memo):
        self.copies += 1
        return self


# a value placed deep inside an otherwise JSON schema -> copied here?
VALUES = {
    "str int float bool None": (lambda: ["s", 1, 2.5, True, False, None, 10**30, float("nan")], True),
    "empty containers": (lambda: [{}, [], {"": []}], True),
    "non-str keys": (lambda: {1: "a", 2.5: "b", None: "c", True: "d"}, True),
    "tuple": (lambda: {"t": (1, 2)}, False),
    "dict subclass": (lambda: [Sub(a=1)], False),
    "str subclass": (lambda: [Text("x")], False),
    "str subclass key": (lambda: {Text("k"): 1}, False),
    "int subclass": (lambda: [Number(3)], False),
    "object with __deepcopy__": (lambda: [Copies()], False),
    "bytes": (lambda: [b"x"], False),
    "a set": (lambda: [{1, 2}], False),
}


def holding_themselves():
    """A list and a dict that each contain themselves, holding atoms that are
    not the interpreter's cached ones."""
    loop_list, loop_dict = ["text", 1025], {"text": "text", "n": 1025}
    loop_list.append(loop_list)
    loop_dict["self"] = loop_dict
    return [loop_list, {"wrapped": loop_dict}]


# The copy meets the value after whatever goes ahead of it. Where it must give
# up on the value, containers holding themselves ahead leave a cycle in the
# copy made so far.
CASES = {name: (make, fast, lambda: None) for name, (make, fast) in VALUES.items()}
CASES.update({f"{name}, after containers holding themselves": (make, fast, holding_themselves)
              for name, (make, fast) in VALUES.items() if not fast})


@pytest.mark.parametrize("make, fast, ahead", CASES.values(), ids=CASES.keys())
def test_only_json_values_are_copied_here(make, fast, ahead):
    value = make()
    schema = {"properties": {"e": {"enum": ahead()}, "a": {"type": "object", "deep": [{"x": value}]}},
              "after": [1, 2, 3]}
    expected = fingerprint(reference.regularize_json_schema, schema)
    with FastCopyCounter() as counter:
        result = fingerprint(model_pattern.regularize_json_schema, schema)
    assert (counter.made, counter.abandoned) == (((1, 0) if fast else (0, 1)) if FAST else (0, 0))
    assert result == expected


def test_a_user_deepcopy_runs_exactly_as_often_as_with_python():
    ours, theirs = Copies(), Copies()
    model_pattern.regularize_json_schema({"properties": {}, "a": [ours, ours], "b": ours})
    reference.regularize_json_schema({"properties": {}, "a": [theirs, theirs], "b": theirs})
    assert ours.copies == theirs.copies == 3  # returning itself, it is never remembered


# --- equality with copy.deepcopy ---------------------------------------------------

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=5),
    lambda children: st.lists(children, max_size=6)
    | st.dictionaries(st.text(max_size=4) | st.integers(), children, max_size=6),
    max_leaves=30,
)


def containers(value):
    found, todo = [], [value]
    while todo:
        v = todo.pop()
        if isinstance(v, (dict, list)) and not any(v is f for f in found):
            found.append(v)
            todo.extend(v.values() if isinstance(v, dict) else v)
    return found


@pytest.mark.no_leak_hunt  # hypothesis keeps growing caches; the tables cover the same paths
@settings(max_examples=examples(300), deadline=None)
@given(st.data())
def test_the_copy_is_the_one_copy_deepcopy_makes(data):
    """JSON data, with containers reachable twice and cycles added at random."""
    value = draw_linked_json(data)
    schema = {"properties": {"p": {"type": "object", "v": value}, "q": {"v": value}}, "v": value}
    with FastCopyCounter() as counter:
        ours = fingerprint(model_pattern.regularize_json_schema, schema)
    assert counter.made == FAST
    assert ours == fingerprint(reference.regularize_json_schema, schema)


def draw_linked_json(data, extra=()):
    """JSON data with containers put into containers at random, each once or
    more: reachable twice, holding themselves, in cycles. `extra` values are
    put in the same way."""
    value = data.draw(json_values)
    boxes = containers([value])
    items = boxes + list(extra)
    for _ in range(data.draw(st.integers(0, 4)) + len(extra)):
        target, inner = data.draw(st.sampled_from(boxes)), data.draw(st.sampled_from(items))
        if isinstance(target, list):
            target.insert(data.draw(st.integers(0, len(target))), inner)
        else:
            target[data.draw(st.text(max_size=3))] = inner
    return value


# objects the fast copy leaves to the real one
NOT_JSON = [lambda: Sub(a="text"), lambda: Text("text"), lambda: ("text", 1000), lambda: Copies(), lambda: b"bytes"]


@pytest.mark.no_leak_hunt  # hypothesis keeps growing caches; the tables cover the same paths
@settings(max_examples=examples(100), deadline=None)
@given(st.data())
def test_a_copy_given_up_late_leaves_what_python_leaves(data):
    """The copy meets JSON data with cycles first and an object it must leave
    to the real copy afterwards (and perhaps inside that data too)."""
    late = data.draw(st.sampled_from(NOT_JSON))()
    inside = [data.draw(st.sampled_from(NOT_JSON))() for _ in range(data.draw(st.integers(0, 1)))]
    value = draw_linked_json(data, inside)
    schema = {"properties": {"p": {"type": "object", "v": value}}, "v": value, "late": late}
    with FastCopyCounter() as counter:
        ours = fingerprint(model_pattern.regularize_json_schema, schema)
    assert ours == fingerprint(reference.regularize_json_schema, schema)
    assert counter.abandoned == FAST  # (not so while hypothesis traces a failure it explains)


def test_a_copy_given_up_in_a_schema_holding_itself_leaves_what_python_leaves():
    """The first container the copy made (the schema's) is in a cycle
    through itself: given up, it too must be emptied, or the collector
    finds it."""
    schema = json_schema()
    schema["late"] = ("not", "JSON")
    with FastCopyCounter() as counter:
        ours = fingerprint(model_pattern.regularize_json_schema, schema)
    assert counter.abandoned == FAST
    assert ours == fingerprint(reference.regularize_json_schema, schema)


def test_many_containers_reachable_twice_are_each_copied_once():
    shared = [{"n": i} if i % 2 else [i] for i in range(300)]
    schema = {"properties": {}, "first": shared, "again": list(reversed(shared)), "all": shared}
    with FastCopyCounter() as counter:
        ours = fingerprint(model_pattern.regularize_json_schema, schema)
    assert counter.made == FAST
    assert ours == fingerprint(reference.regularize_json_schema, schema)


def test_the_one_container_reachable_twice_of_a_schema_only_the_call_holds_is_copied_once():
    """A schema made in the call's own argument is held by nothing else, so
    only the container reachable twice goes into the memo: the memo's one
    entry must be found."""
    def make():
        shared = {"type": "string"}
        return {"properties": {"a": shared, "b": shared}}

    with FastCopyCounter() as counter:
        ours = model_pattern.regularize_json_schema(make())
    assert counter.made == FAST
    assert shape(ours) == shape(reference.regularize_json_schema(make()))
    assert ours["properties"]["a"] is ours["properties"]["b"]


def test_a_dict_still_tracked_that_holds_only_atoms_is_copied_untracked():
    """A dict that held a container is left tracked until a collection looks
    at it; to 3.13, the copy built by insertion of atoms alone never is."""
    with collection_disabled():
        held = {"a": [], "b": "text"}
        held["a"] = 1
        assert gc.is_tracked(held)
        schema = {"properties": {}, "v": [held]}
        ours = model_pattern.regularize_json_schema(schema)["v"][0]
        theirs = reference.regularize_json_schema(schema)["v"][0]
    assert gc.is_tracked(ours) == gc.is_tracked(theirs)  # (3.14 on, every dict is)


# Item counts where insertion grows a dict's table (6, 11, 22, ..., 2731,
# 5462, 10923) or not (5, 10, 21, ...), just past the sizes that were once the
# limit (2,048 items for dicts, 4,096 for lists), where a table's index takes 4
# bytes an entry (43,691 items: 2**17 slots), well past all that, and the
# largest table cloned in one step (2**18 slots) and the first one past it.
BIG = pytest.mark.no_leak_hunt  # big inputs; the same paths are leak-checked at the smaller sizes
LARGE = (BIG, pytest.mark.large)
SIZES = [0, 1, 5, 6, 10, 11, 21, 22, 43, 86, 171, 342, 683, 1366, 2049, 2731, 3000, 4097, 5462,
         pytest.param(10923, marks=BIG), pytest.param(43691, marks=LARGE), pytest.param(100_000, marks=LARGE),
         pytest.param(174_762, marks=LARGE), pytest.param(174_763, marks=LARGE)]


@pytest.mark.parametrize("size", SIZES)
def test_sizes_match_building_by_insertion_at_every_growth_step(size):
    # Automatic collection off: sizes do not depend on it, and the
    # free-threaded build's collections (no generations) would walk the whole
    # heap over and over while these dicts grow. The fingerprints still
    # collect around each call.
    with collection_disabled():
        keys = [f"k{i}" for i in range(size)]
        built = {}
        for k in keys:
            built[k] = k
        literal = dict(zip(keys, keys))  # presized: a different table, possibly
        properties = {}  # renamed by the key pass: "_id" in the middle
        for k in keys[: size // 2] + ["_id"] + keys[size // 2 + 1:] if size else []:
            properties[k] = {"type": "string"}
        schema = {"properties": properties, "built": built, "literal": literal, "list": list(range(size)),
                  "appended": [], "nested": [built, literal]}
        for k in keys:
            schema["appended"].append(k)
        assert fingerprint(model_pattern.regularize_json_schema, schema) == fingerprint(
            reference.regularize_json_schema, schema)
        renamed = model_pattern.regularize_json_schema(schema)["properties"]
        assert "_id" not in renamed and all(renamed[k] is v for k, v in renamed.items())  # its index finds every key


def popped_item():
    table = {f"k{i}": i for i in range(6)}
    table.popitem()  # 5 items in a table of 16 slots: insertion makes 8
    return table


def deleted_entry():
    table = {"a": 1, "b": 2}
    del table["a"]
    return table


def instance_dict():
    holder = type("Holder", (), {})()
    holder.a = 1
    return vars(holder)  # split, or values kept in the object


def test_dicts_with_deleted_entries_or_split_tables_copy_as_python_does():
    deleted = {f"k{i}": i for i in range(12)}
    del deleted["k3"], deleted["k7"]
    schema = {"properties": {}, "split": instance_dict(), "deleted": deleted, "popped": popped_item(),
              "mixed": {1: "a", "b": 2}}
    assert fingerprint(model_pattern.regularize_json_schema, schema) == fingerprint(
        reference.regularize_json_schema, schema)


class Layouts:
    """What the module knows of the layouts insertion makes, through plain
    functions it exports for its tests; `known` is False for a build that
    reads no tables."""

    def __init__(self):
        library = ctypes.PyDLL(model_pattern.__file__)
        self.known = bool(ctypes.c_int.in_dll(library, "model_pattern_dict_layouts").value)
        self.copies_as_built = library.model_pattern_copies_as_built
        self.copies_as_built.argtypes, self.copies_as_built.restype = [ctypes.py_object], ctypes.c_int
        self.room_as_appended = library.model_pattern_room_as_appended
        self.room_as_appended.argtypes, self.room_as_appended.restype = [ctypes.c_ssize_t], ctypes.c_ssize_t
        self.pointer = ctypes.sizeof(ctypes.c_void_p)


layouts = Layouts()
needs_layouts = pytest.mark.skipif(not layouts.known, reason="this build reads no tables (portable profile)")


@needs_layouts
@pytest.mark.no_leak_hunt  # a sweep of a million sizes; it allocates nothing of the module's
def test_every_size_insertion_makes_is_known():
    empty_list = sys.getsizeof([])
    built, appended = {}, []
    assert layouts.copies_as_built(built) and layouts.room_as_appended(0) == 0
    for n in range(1, 2**20 + 2):
        built[f"k{n}"] = n
        appended.append(n)
        assert layouts.copies_as_built(built), n
        # (The free-threaded build leaves a list's room to appending: 0.)
        room = 0 if FREE_THREADED else (sys.getsizeof(appended) - empty_list) // layouts.pointer
        assert layouts.room_as_appended(n) == room, n


@needs_layouts
@pytest.mark.parametrize("make", [lambda: {1: 1}, lambda: {"a": 1, Text("b"): 2}, popped_item, deleted_entry,
                                  instance_dict],
                         ids=["int key", "str subclass key", "popped", "deleted", "instance dict"])
def test_tables_insertion_would_not_make_are_refused(make):
    assert not layouts.copies_as_built(make())


# A list too big to copy within the child's address-space limit: the copy's
# room (reserved at once where appending's is known) cannot be had.
OUT_OF_MEMORY = """
    import gc, resource
    import model_pattern, reference

    ITEMS = 4_000_000  # 32 MB of item pointers on a 64-bit machine
    item = float("0.5")
    schema = {"properties": {"_id": {}}, "data": [item] * ITEMS}

    def mapped():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    def attempt(module):
        gc.collect()
        before = sys.getrefcount(item)
        try:
            module.regularize_json_schema(schema)
            outcome = "copied"
        except MemoryError as exc:
            outcome = "MemoryError: " + str(exc)
        except Exception as exc:
            outcome = type(exc).__name__ + ": " + str(exc)
        gc.collect()
        return [outcome, sys.getrefcount(item) - before, len(schema["data"]),
                module.regularize_json_schema({"properties": {"_id": {"type": "object"}}})]

    # Room for half a copy of the list on top of what is mapped now.
    limit = mapped() + ITEMS * 4
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        bytearray(ITEMS * 8)  # a whole copy's room: more than the limit leaves
    except MemoryError:
        report([attempt(model_pattern), attempt(reference)])
    else:
        report(None)  # the limit does not bind (an emulator maps the guest's memory itself)
"""


def address_space_limit_applies():
    """Whether RLIMIT_AS bounds this interpreter's memory: not under a
    sanitizer, which maps its shadow memory beyond any such limit, nor where
    /proc does not tell what is mapped."""
    import os

    sanitized = "san" in os.environ.get("LD_PRELOAD", "") or THREAD_SANITIZER
    return sys.platform.startswith("linux") and os.path.exists("/proc/self/statm") and not sanitized


@pytest.mark.skipif(FREE_THREADED, reason="the free-threaded build leaves a list's room to appending")
@pytest.mark.skipif(not address_space_limit_applies(), reason="no address-space limit applies here")
def test_a_copy_whose_list_cannot_be_made_fails_with_memory_error_as_python_does(fresh):
    """The copy's empty list, with the room appending would make, cannot be
    had: the call ends with MemoryError, as the Python code's appends do, and
    leaves nothing behind (no reference kept on the input's items, the input
    as it was, the next call regularises as ever)."""
    result = fresh([f"sys.path.insert(0, {str(Path(__file__).parent)!r})\n", OUT_OF_MEMORY])
    if result is None:
        pytest.skip("the address-space limit does not bind allocations here")
    ours, theirs = result
    assert ours == theirs
    assert ours == ["MemoryError: ", 0, 4_000_000, {"properties": {"id": {"$ref": "#/definitions/id"}},
                                                     "definitions": {"id": {"type": "object"}}}]


@pytest.mark.no_leak_hunt  # big inputs; the same paths are leak-checked above
def test_real_world_schemas_copy_exactly():
    found = schemas.real_world()
    if not found:
        pytest.skip(f"{schemas.REAL_WORLD_SOURCE} not installed")
    for schema in found:
        with FastCopyCounter() as counter:
            ours = fingerprint(model_pattern.regularize_json_schema, schema)
        assert counter.made == FAST
        assert ours == fingerprint(reference.regularize_json_schema, schema)


# --- the recursion limit ---------------------------------------------------------------


def nested(levels):
    """`levels` containers, each inside the next, dicts and lists in turn."""
    inner = {}
    for i in range(levels - 2):
        inner = [inner] if i % 2 else {"a": inner}
    return {"properties": {}, "x": inner}


def at_depth(depth, call):
    return call() if depth == 0 else at_depth(depth - 1, call)


def frames_on_stack():
    frame, count = sys._getframe(1), 0
    while frame is not None:
        frame, count = frame.f_back, count + 1
    return count


def flat(nested_tuples):
    """Nested tuples as one list of their atoms, with a mark where each tuple
    opens and closes: compared without the C-level recursion that comparing
    deep tuples takes (a debug build limits it below these depths)."""
    out, todo = [], [nested_tuples]
    while todo:
        item = todo.pop()
        if isinstance(item, tuple):
            todo.append(")")
            todo.extend(reversed(item))
            out.append("(")
        else:
            out.append(item)
    return out


@pytest.mark.no_leak_hunt  # sweeps; nothing here allocates differently from the tables
@pytest.mark.skipif(stable_abi(), reason="the stable ABI cannot count a Python frame: a call is guarded as C calls are")
@pytest.mark.parametrize("limit", [300, 1000])
@pytest.mark.parametrize("depth", [0, 37, 100])
def test_recursion_error_comes_at_the_same_nesting_as_with_python(limit, depth):
    """Around the deepest nesting the real copy manages at this depth and
    limit, the outcome is Python's: the same copy, or the same RecursionError."""
    saved = sys.getrecursionlimit()
    boundary = (limit - depth - frames_on_stack()) // 2  # two frames per level in the real copy
    outcomes = []
    try:
        for levels in range(max(1, boundary - 40), boundary + 6):
            schema = nested(levels)
            sys.setrecursionlimit(limit)
            try:
                with FastCopyCounter() as counter:
                    ours = fingerprint(lambda s: at_depth(depth, lambda: model_pattern.regularize_json_schema(s)),
                                       schema)
                theirs = fingerprint(lambda s: at_depth(depth, lambda: reference.regularize_json_schema(s)), schema)
            finally:
                sys.setrecursionlimit(saved)
            outcomes.append(counter.made)
            assert flat(ours) == flat(theirs), levels
    finally:
        sys.setrecursionlimit(saved)
    assert outcomes[0] == 1 and outcomes[-1] == 0 if FAST else not any(outcomes)  # both ways were taken


# --- the interpreter's own work during a long copy ------------------------------------

LONG = {"properties": {}, "data": [{"k": [i, str(i), {"x": None}]} for i in range(100_000)]}


class Interrupted(Exception):
    pass


def copy_frames(tb):
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == copy.__file__:
            return True
        tb = tb.tb_next
    return False


@needs_fast_copy
@pytest.mark.no_leak_hunt  # timers and threads
def test_a_signal_during_the_copy_is_handled_inside_python_code():
    if not hasattr(signal, "setitimer"):
        pytest.skip("no interval timer here")

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(20):  # the timer may fire before or after the copy on a loaded machine
            counter = FastCopyCounter()
            try:
                # (Inside the try: on a loaded machine the timer can fire
                # before the call starts.)
                signal.setitimer(signal.ITIMER_REAL, 0.002)
                with counter:
                    model_pattern.regularize_json_schema(LONG)
                signal.setitimer(signal.ITIMER_REAL, 0)
            except Interrupted as exc:
                # (Fired before the count began, it counts for nothing.)
                if getattr(counter, "abandoned", 0) == 1 and copy_frames(exc.__traceback__):
                    return
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    pytest.fail("the signal never arrived during a copy")


@needs_fast_copy
@pytest.mark.no_leak_hunt  # threads
def test_an_asynchronous_exception_during_the_copy_arrives_inside_python_code():
    import ctypes

    main = threading.get_ident()
    started = threading.Event()

    def interrupt():
        started.wait()
        time.sleep(0.001)
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(main), ctypes.py_object(Interrupted))

    for _ in range(20):
        thread = threading.Thread(target=interrupt)
        thread.start()
        gc.disable()  # else the exception may land in a collector callback, which ignores it
        try:
            with FastCopyCounter() as counter:
                started.set()
                model_pattern.regularize_json_schema(LONG)
                time.sleep(0.05)  # the exception arrives here at the latest
        except Interrupted as exc:
            if counter.abandoned == 1 and copy_frames(exc.__traceback__):
                return
        finally:
            gc.enable()
            thread.join()
            started.clear()
    pytest.fail("the exception never arrived during a copy")


@needs_fast_copy
@pytest.mark.no_leak_hunt  # threads
@pytest.mark.large  # a copy of 100,000 items, over and over
def test_a_busy_thread_gets_its_turns_during_a_long_copy():
    progress, stop = [0], threading.Event()

    def spin():
        while not stop.is_set():
            progress[0] += 1

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        time.sleep(0.01)
        before = progress[0]
        with FastCopyCounter() as counter:
            result = model_pattern.regularize_json_schema(LONG)
        during = progress[0] - before
    finally:
        stop.set()
        thread.join()
    # With the interpreter lock the copy gives way, and the real one hands the
    # lock over; without it, the thread runs alongside the copy.
    assert counter.abandoned == (0 if FREE_THREADED else 1) and during > 0
    assert result["data"] == LONG["data"]


def marking_dict_copier(x, memo, deepcopy=copy.deepcopy):
    return {"marked": True}


@pytest.mark.no_leak_hunt  # threads
def test_a_change_another_thread_makes_to_the_copy_module_during_a_copy_is_seen_by_what_it_copies_after():
    """While a call copies a schema (a long list, then `late`: a list `flag`
    and a dict), another thread sends dicts to a copier that marks its copies
    and then appends to `flag`. Python's copy looks up the copier of the dict
    after it has read `flag`: a copy whose `flag` holds the item must hold the
    marked dict. (With the GIL the other thread runs only where the copy
    gives way to it, and then Python's copy goes on.)"""
    # Without the GIL, a copy long enough for the other thread to act within
    # it even where the two share a core. (With the GIL the copy gives way at
    # once, and Python's slow copy runs; ThreadSanitizer makes every step
    # some 80 times slower.)
    length, rounds = (20000, 100) if FREE_THREADED and not THREAD_SANITIZER else (2000, 30)
    schema_of = lambda flag: {"properties": {}, "big": [[i] for i in range(length)], "late": [flag, {"payload": 1}]}
    start = time.perf_counter()
    model_pattern.regularize_json_schema(schema_of([]))
    window = 1.5 * (time.perf_counter() - start)
    standard, rng, seen = copy._deepcopy_dispatch[dict], random.Random(1), []
    try:
        for _ in range(rounds):
            flag, started = [], threading.Event()

            def meddle(delay=rng.random() * window):
                started.wait()
                until = time.perf_counter() + delay
                while time.perf_counter() < until:
                    pass
                copy._deepcopy_dispatch[dict] = marking_dict_copier
                flag.append("after")

            meddler = threading.Thread(target=meddle)
            meddler.start()
            schema = schema_of(flag)
            started.set()
            result = outcome(lambda: model_pattern.regularize_json_schema(schema))
            meddler.join()
            copy._deepcopy_dispatch[dict] = standard
            if result[0] == "ok":
                seen.append(result[1]["late"])
    finally:
        copy._deepcopy_dispatch[dict] = standard
    assert [late for late in seen if late[0] == ["after"] and late[1] != {"marked": True}] == []


@pytest.mark.no_leak_hunt  # threads
def test_threads_rebinding_and_regularising_at_once_see_only_pythons_results():
    schema = json_schema()

    # The results alone: the other threads' calls move reference counts and
    # make garbage while one call runs.
    places = places_of(objects_of(schema))

    def result_of(function):
        return outcome(lambda: shape(function(schema), places=places))

    expected = result_of(reference.regularize_json_schema)
    errors, stop = [], threading.Event()
    switch = sys.getswitchinterval()

    def regularise():
        try:
            for _ in range(300):
                assert result_of(model_pattern.regularize_json_schema) == expected
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def meddle():
        standard, other = copy.deepcopy, wrapper(copy.deepcopy)
        while not stop.is_set():
            vars(model_pattern)["deepcopy"] = other
            copy._deepcopy_dispatch[bytearray] = copy_bytearray
            vars(model_pattern)["deepcopy"] = standard
            del copy._deepcopy_dispatch[bytearray]

    sys.setswitchinterval(1e-6)
    workers = [threading.Thread(target=regularise) for _ in range(3)]
    meddler = threading.Thread(target=meddle)
    try:
        meddler.start()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        stop.set()
        meddler.join()
        sys.setswitchinterval(switch)
        vars(model_pattern)["deepcopy"] = copy.deepcopy
        copy._deepcopy_dispatch.pop(bytearray, None)
    assert errors == []

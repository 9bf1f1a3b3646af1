"""The module's function objects behave like Python functions."""

import builtins
import copy
import ctypes
import gc
import inspect
import pickle
import re
import sys
import types
import weakref
from pathlib import Path

import pytest

import model_pattern
import reference
from model_pattern import VokModelPattern, regularize_json_schema
from support import outcome, rebound, stable_abi

FUNCTIONS = {
    "regularize_json_schema": (regularize_json_schema, "regularize_json_schema", "(json_schema: dict) -> dict"),
    "regularize": (VokModelPattern.regularize, "VokModelPattern.regularize", "(self, node_name: str, node_value)"),
    "render_template_dir": (
        VokModelPattern.render_template_dir, "VokModelPattern.render_template_dir",
        "(self, runtime_content: dict) -> dict",
    ),
}


@pytest.mark.parametrize("function, qualname, signature", FUNCTIONS.values(), ids=FUNCTIONS.keys())
def test_attributes_and_signature(function, qualname, signature):
    assert function.__name__ == qualname.rpartition(".")[2]
    assert function.__qualname__ == qualname
    assert function.__doc__ is None and function.__defaults__ is None and function.__kwdefaults__ is None
    assert function.__module__ == "model_pattern"
    assert function.__globals__ is vars(model_pattern)
    assert str(inspect.signature(function)) == signature
    assert re.fullmatch(rf"<function {re.escape(qualname)} at 0x[0-9a-f]+>", repr(function))
    assert pickle.loads(pickle.dumps(function)) is function
    assert copy.deepcopy(function) is function
    assert weakref.ref(function)() is function
    assert gc.is_tracked(function)


def test_closure_holds_the_class_cell_only_for_regularize():
    assert regularize_json_schema.__closure__ is None
    assert VokModelPattern.render_template_dir.__closure__ is None
    (cell,) = VokModelPattern.regularize.__closure__
    assert cell.cell_contents is VokModelPattern
    assert VokModelPattern.regularize.__code__.co_freevars == ("__class__",)


def test_annotations_are_own_mutable_dicts():
    assert list(regularize_json_schema.__annotations__.items()) == [("json_schema", dict), ("return", dict)]
    regularize_json_schema.__annotations__["extra"] = int
    try:
        assert "extra" not in VokModelPattern.render_template_dir.__annotations__
        assert "extra" not in VokModelPattern.regularize.__annotations__
    finally:
        del regularize_json_schema.__annotations__["extra"]


def test_binds_as_a_method():
    pattern = VokModelPattern({})
    bound = pattern.regularize
    assert bound.__func__ is VokModelPattern.regularize and bound.__self__ is pattern
    assert VokModelPattern.__dict__["regularize"].__get__(None, VokModelPattern) is VokModelPattern.regularize
    assert str(inspect.signature(bound)) == "(node_name: str, node_value)"


def test_writable_attributes_behave_as_on_functions():
    f = regularize_json_schema
    f.__doc__ = "documented"
    f.custom = 1
    try:
        assert f.__doc__ == "documented"
        assert f.__dict__ == {"custom": 1}
    finally:
        f.__doc__ = None
        del f.custom
    for attribute, value, message in [
        ("__name__", 1, "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", 1, "__kwdefaults__ must be set to a dict object"),
        ("__annotations__", 1, "__annotations__ must be set to a dict object"),
    ]:
        with pytest.raises(TypeError, match=re.escape(message)):
            setattr(f, attribute, value)
    with pytest.raises(AttributeError):
        f.__globals__ = {}


def test_defaults_take_part_in_binding():
    regularize_json_schema.__defaults__ = ({"properties": {"_id": {}}},)
    try:
        assert regularize_json_schema() == {"properties": {"id": {}}}
        with pytest.raises(TypeError) as info:
            regularize_json_schema(1, 2)
    finally:
        regularize_json_schema.__defaults__ = None
    assert str(info.value) == "regularize_json_schema() takes from 0 to 1 positional arguments but 2 were given"


pattern = VokModelPattern({})
rjs = regularize_json_schema
reg = VokModelPattern.regularize
render = VokModelPattern.render_template_dir

BAD_CALLS = {
    "too-many": (rjs, (1, 2), {}, "regularize_json_schema() takes 1 positional argument but 2 were given"),
    "none": (rjs, (), {}, "regularize_json_schema() missing 1 required positional argument: 'json_schema'"),
    "unexpected": (rjs, (), {"x": 1}, "regularize_json_schema() got an unexpected keyword argument 'x'"),
    "unexpected-first": (rjs, (1, 2), {"x": 1}, "regularize_json_schema() got an unexpected keyword argument 'x'"),
    "multiple": (rjs, ({},), {"json_schema": {}}, "regularize_json_schema() got multiple values for argument 'json_schema'"),
    "bound-missing-two": (pattern.regularize, (), {},
                          "VokModelPattern.regularize() missing 2 required positional arguments: 'node_name' and 'node_value'"),
    "missing-three": (reg, (), {},
                      "VokModelPattern.regularize() missing 3 required positional arguments: 'self', 'node_name', and 'node_value'"),
    "bound-too-many": (pattern.regularize, (1, 2, 3), {}, "VokModelPattern.regularize() takes 3 positional arguments but 4 were given"),
    "render-too-many": (render, (1, 2, 3), {}, "VokModelPattern.render_template_dir() takes 2 positional arguments but 3 were given"),
    "self-by-keyword": (pattern.render_template_dir, (), {"self": 1},
                        "VokModelPattern.render_template_dir() got multiple values for argument 'self'"),
    "non-str-keyword": (rjs, (), {1: 2}, "keywords must be strings"),
}


@pytest.mark.parametrize("function, args, kwargs, message", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_calls_raise_the_interpreters_messages(function, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == message


def python_twin(function):
    """A Python function with the same qualified name, parameters and
    defaults (bound alike when `function` is bound), run by this interpreter."""
    target = getattr(function, "__func__", function)
    namespace = {}
    exec(f"def twin({', '.join(inspect.signature(target).parameters)}): pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__, twin.__defaults__ = target.__qualname__, target.__defaults__
    return types.MethodType(twin, function.__self__) if hasattr(function, "__self__") else twin


NEAR_MISSES = {  # keywords close to a parameter name: 3.13 suggests it
    "rjs-typo": (rjs, (), {"jsn_schema": {}}),
    "rjs-case": (rjs, (), {"JSON_SCHEMA": {}}),
    "bound-typo": (pattern.regularize, ("n",), {"node_valeu": 1}),
    "unbound-typo": (reg, (pattern, "n"), {"nod_value": 1}),
    "render-typo": (pattern.render_template_dir, (), {"runtime_contnet": {}}),
    "far": (rjs, (), {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz": 1}),
    "str-subclass-keyword": (rjs, (), {type("S", (str,), {})("jsonschema"): 1}),
}


@pytest.mark.parametrize("function, args, kwargs", [*NEAR_MISSES.values(), *(c[:3] for c in BAD_CALLS.values())],
                         ids=[*NEAR_MISSES, *BAD_CALLS])
def test_bad_calls_raise_what_a_python_function_raises_here(function, args, kwargs):
    with pytest.raises(TypeError) as ours:
        function(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        python_twin(function)(*args, **kwargs)
    assert str(ours.value) == str(theirs.value)


class RaisingOnComparison(str):
    def __eq__(self, other):
        raise LookupError(f"compared with {other}")

    __hash__ = str.__hash__


def vectorcall(function, args, kwnames):
    """`function` called from C with these keyword names (the interpreter's
    own calls let only str through)."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    return call(function, (ctypes.py_object * len(args))(*args), len(args) - len(kwnames), kwnames)


# keyword names as a caller passes them -> bound as a Python function binds them
KEYWORD_NAMES = {
    "equal to the first parameter's, another object": ("".join(["json_", "schema"]),),
    "a str subclass whose comparison raises": (RaisingOnComparison("json_schema"),),
    "not a str": (1,),
}


@pytest.mark.parametrize("kwnames", KEYWORD_NAMES.values(), ids=KEYWORD_NAMES.keys())
def test_keyword_names_are_matched_as_a_python_function_matches_them(kwnames):
    schema = {"properties": {}}
    ours = outcome(lambda: vectorcall(rjs, [schema], kwnames))
    theirs = outcome(lambda: vectorcall(python_twin(rjs), [schema], kwnames))
    assert ours[0] == theirs[0] and (ours[0] == "ok" or ours == theirs)


def test_the_collector_is_shown_what_each_function_holds():
    for function in rjs, reg, render:
        referents = gc.get_referents(function)
        for held in function.__globals__, function.__annotations__, function.__qualname__:
            assert any(r is held for r in referents)


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__", "__doc__", "__module__"])
def test_an_attribute_read_back_comes_with_a_reference_of_its_own(attribute):
    """A str made at run time (neither interned nor immortal) stored and read
    back again and again: each read is the caller's own reference."""
    value = "".join(["made_at", "_run_time"])
    saved = getattr(rjs, attribute)
    setattr(rjs, attribute, value)
    try:
        count = sys.getrefcount(value)
        for _ in range(3):
            assert getattr(rjs, attribute) is value
        assert sys.getrefcount(value) == count
    finally:
        setattr(rjs, attribute, saved)


def test_arguments_by_keyword_and_position_bind_alike():
    schema = {"properties": {"_id": {"type": "string"}}}
    assert regularize_json_schema(json_schema=schema) == regularize_json_schema(schema)
    assert pattern.regularize(node_value=1, node_name="n") == (1, "")
    assert VokModelPattern.regularize(pattern, "n", node_value=2) == (2, "")


# Each writable attribute: a run of stores, deletions and reads, played on the
# module's function and on the same function written in Python, outcome by
# outcome. A read also says whether it gave back the very object last stored
# and whether a second read gives the same object again.
class Text(str):
    pass


ATTRIBUTE_RUNS = {
    "annotations": ("__annotations__", [("set", {"a": int}), "get", "del", "get", "del", "get",
                                         ("set", None), "get", ("set", 1), ("set", "x"), ("set", []), "get"]),
    "module": ("__module__", [("set", "elsewhere"), "get", ("set", 1), "get", "del", "get", "del", "get",
                               ("set", None), "get"]),
    "dict": ("__dict__", [("set", {"k": 1}), "get", ("set", 1), ("set", None), ("set", []), "del", "get",
                          ("set", {}), "get"]),
    "qualname": ("__qualname__", [("set", "Elsewhere.f"), "get", ("set", Text("t")), "get", ("set", 1),
                                   ("set", None), ("set", b"x"), "del", "get"]),
    "name": ("__name__", [("set", "f"), "get", ("set", Text("t")), "get", ("set", 1), ("set", None), "del",
                           "get"]),
    "defaults": ("__defaults__", [("set", (1,)), "get", ("set", ()), "get", ("set", [1]), ("set", 1), "get",
                                   ("set", None), "get", ("set", (2,)), "del", "get", "del", "get"]),
    "kwdefaults": ("__kwdefaults__", [("set", {"k": 1}), "get", ("set", {}), "get", ("set", 1),
                                       ("set", ()), "get", ("set", None), "get", ("set", {}), "del", "get",
                                       "del", "get"]),
    "doc": ("__doc__", [("set", "text"), "get", ("set", 1), "get", "del", "get", "del", "get", ("set", None),
                        "get"]),
}
RESTORED = ("__annotations__", "__module__", "__dict__", "__qualname__", "__name__", "__defaults__",
            "__kwdefaults__", "__doc__")
TWINS = {
    "regularize_json_schema": (regularize_json_schema, reference.regularize_json_schema),
    "regularize": (VokModelPattern.regularize, reference.PyModelPattern.regularize),
    "render_template_dir": (VokModelPattern.render_template_dir, reference.PyModelPattern.render_template_dir),
}


def play(function, attribute, steps):
    saved = {name: getattr(function, name) for name in RESTORED}
    log, stored = [], None
    try:
        for step in steps:
            if step == "get":
                read = outcome(lambda: getattr(function, attribute))
                again = getattr(function, attribute, None)
                log.append(read + (read[0] == "ok" and read[1] is stored, read[0] == "ok" and again is read[1]))
            elif step == "del":
                log.append(outcome(lambda: delattr(function, attribute)))
            else:
                stored = step[1]
                log.append(outcome(lambda: setattr(function, attribute, stored)))
    finally:
        for name, value in saved.items():
            setattr(function, name, value)
    return log


@pytest.mark.parametrize("attribute, steps", ATTRIBUTE_RUNS.values(), ids=ATTRIBUTE_RUNS.keys())
@pytest.mark.parametrize("ours, theirs", TWINS.values(), ids=TWINS.keys())
def test_writable_attributes_store_delete_and_read_back_as_pythons(ours, theirs, attribute, steps):
    before = {name: getattr(ours, name) for name in RESTORED}
    assert play(ours, attribute, steps) == play(theirs, attribute, steps)
    assert all(getattr(ours, name) is value for name, value in before.items())


def test_a_freed_function_releases_what_its_attributes_hold(fresh):
    # Functions of a second module made by the entry point, freed with it:
    # each value stored on them loses that one reference, however long it
    # lives on (an interned name would show nothing, so the names are fresh).
    result = fresh(
        """
        import ctypes, gc, importlib.util, weakref
        import model_pattern
        entry_point = ctypes.PyDLL(importlib.util.find_spec("model_pattern").origin).PyInit_model_pattern
        entry_point.restype = ctypes.py_object
        other = entry_point()
        sys.modules["model_pattern"] = model_pattern
        class Text(str):
            pass
        functions = [other.regularize_json_schema, other.VokModelPattern.regularize,
                     other.VokModelPattern.render_template_dir]
        values = []
        for function in functions:
            for attribute in ["__name__", "__qualname__", "__module__", "__doc__"]:
                values.append(Text(attribute))
                setattr(function, attribute, values[-1])
            for attribute, value in [("__defaults__", (object(),)), ("__kwdefaults__", {}), ("__annotations__", {}),
                                     ("__dict__", {})]:
                values.append(value)
                setattr(function, attribute, value)
        del value
        refs = [weakref.ref(function) for function in functions]
        def counts():
            return [sys.getrefcount(value) for value in values]
        before = counts()
        del other, functions, function
        gc.collect()
        report([[ref() is None for ref in refs], [now - then for now, then in zip(counts(), before)]])
        """
    )
    assert result == [[True] * 3, [-1] * 24]


def test_attribute_stores_and_deletions_are_audited_as_on_functions(fresh):
    """An audit hook sees the same events for the module's functions as for
    Python's (the interpreter audits __defaults__ and __kwdefaults__: reads,
    stores, and deletions, which storing None is)."""
    tests = str(Path(__file__).resolve().parent)
    result = fresh(
        """
        import sys
        sys.path.insert(0, %r)
        import model_pattern, reference
        log = []
        def hook(event, args):
            if event.startswith("object.__") and args[0] in functions:
                log.append([event, *map(repr, args[1:])])
        runs = []
        for functions in [(model_pattern.regularize_json_schema, reference.regularize_json_schema),
                          (model_pattern.VokModelPattern.regularize, reference.PyModelPattern.regularize)]:
            pair = []
            for f in functions:
                log = []
                if not runs and not pair:
                    sys.addaudithook(hook)
                for attribute, value in [("__defaults__", (1,)), ("__defaults__", None),
                                         ("__kwdefaults__", {"k": 1}), ("__kwdefaults__", None),
                                         ("__annotations__", {}), ("__doc__", "d"), ("__module__", "m"),
                                         ("__dict__", {})]:
                    setattr(f, attribute, value)
                    getattr(f, attribute)
                for attribute in ["__defaults__", "__kwdefaults__", "__annotations__", "__doc__", "__module__"]:
                    delattr(f, attribute)
                    getattr(f, attribute)
                for attribute, value in [("__defaults__", [1]), ("__kwdefaults__", 1)]:
                    try:
                        setattr(f, attribute, value)
                    except TypeError:
                        pass
                pair.append(log)
            runs.append(pair)
        report(runs)
        """ % tests
    )
    for ours, theirs in result:
        assert ours == theirs
    assert ["object.__delattr__", "'__defaults__'"] in result[0][0]


# A global each function reads, unbound in its module and in builtins: the
# NameError carries the name, as the interpreter's does.
DESIGN = {"design/general/data_model_list": [["M", ""]], "design/model/schemas/M": {"properties": {}}}
UNBOUND_GLOBALS = {
    "deepcopy": ("deepcopy", lambda module: module.regularize_json_schema({"properties": {}})),
    "regularize_json_schema": ("regularize_json_schema",
                               lambda module: pattern_of(module)(DESIGN).regularize("design/model/schemas/M", {"properties": {}})),
    "super": ("super", lambda module: pattern_of(module)({}).regularize("n", 0)),
    "Parser": ("Parser", lambda module: pattern_of(module)(DESIGN).render_template_dir({})),
    "PythonCompiler": ("PythonCompiler", lambda module: pattern_of(module)(DESIGN).render_template_dir({})),
}


def pattern_of(module):
    return module.VokModelPattern if module is model_pattern else module.PyModelPattern


def name_error(module, name, call):
    with rebound(module, name, KeyError), rebound(builtins, name, KeyError):
        try:
            call(module)
        except NameError as exc:
            return [type(exc).__name__, str(exc), exc.name]
    return "no error"


@pytest.mark.parametrize("name, call", UNBOUND_GLOBALS.values(), ids=UNBOUND_GLOBALS.keys())
def test_an_unbound_global_raises_the_name_error_a_python_function_raises(name, call):
    ours = name_error(model_pattern, name, call)
    assert ours == name_error(reference, name, call)
    assert ours == ["NameError", f"name '{name}' is not defined", name]


def at_depth(depth, call):
    return call() if depth == 0 else at_depth(depth - 1, call)


def frames_left(n=0):
    try:
        return frames_left(n + 1)
    except RecursionError:
        return n


def recursion_outcomes(function):
    """The outcome of `function({})` called ever deeper, across the depth
    where its own frame is the last the recursion limit allows."""
    outcomes = []
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(saved - frames_left() + 50)  # 50 frames more than this one's depth
    try:
        top = frames_left()
        for depth in range(top - 6, top + 2):
            outcomes.append(outcome(lambda: at_depth(depth, lambda: function({}))))
    finally:
        sys.setrecursionlimit(saved)
    return outcomes


@pytest.mark.skipif(stable_abi(), reason="the stable ABI cannot count a Python frame: a call is guarded as C calls are")
def test_a_call_takes_one_frame_of_the_recursion_limit_as_a_python_functions_does():
    """With `deepcopy` rebound to a C callable, the Python function's call
    takes its own frame and no other before it raises KeyError: at each depth
    the module's call must fail the same way, the last frame included."""
    with rebound(model_pattern, "deepcopy", dict), rebound(reference, "deepcopy", dict):
        ours = recursion_outcomes(regularize_json_schema)
        theirs = recursion_outcomes(reference.regularize_json_schema)
    assert ours == theirs
    assert ("error", "KeyError", "'properties'") in ours
    assert ("error", "RecursionError", "maximum recursion depth exceeded") in ours

"""The module's function objects behave like Python functions."""

import copy
import gc
import inspect
import pickle
import re
import types
import weakref

import pytest

import model_pattern
from model_pattern import VokModelPattern, regularize_json_schema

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


def test_arguments_by_keyword_and_position_bind_alike():
    schema = {"properties": {"_id": {"type": "string"}}}
    assert regularize_json_schema(json_schema=schema) == regularize_json_schema(schema)
    assert pattern.regularize(node_value=1, node_name="n") == (1, "")
    assert VokModelPattern.regularize(pattern, "n", node_value=2) == (2, "")

"""regularize_json_schema: the regularised deep copy, its errors, and the
calls it makes on user objects, compared with the same function in Python."""

import builtins
import gc
import copy
import sys
from types import FunctionType
from collections import OrderedDict
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import model_pattern
import reference
from model_pattern import regularize_json_schema
from support import FREE_THREADED, FailingOnDraw, examples, fingerprint, is_interned, non_iterator, outcome, rebound, shape, stable_abi


class Text(str):
    pass


# An "object" of its own, not the interned constant: the calls' reference
# counts of it are compared.
OBJECT_MADE = "".join(["obj", "ect"])


OBJ = {"type": "object", "properties": {"_id": {"type": "string"}, "inner": {"type": "object"}}}
STR = {"type": "string"}

# input schema -> expected result
CASES = {
    "empty-properties": ({"properties": {}}, {"properties": {}}),
    "id-renamed": (
        {"properties": {"_id": STR, "name": STR}},
        {"properties": {"id": STR, "name": STR}},
    ),
    "id-then-_id": (
        {"properties": {"id": {"type": "integer"}, "x": STR, "_id": STR}},
        {"properties": {"id": STR, "x": STR}},
    ),
    "_id-then-id": (
        {"properties": {"_id": STR, "x": STR, "id": {"type": "integer"}}},
        {"properties": {"id": {"type": "integer"}, "x": STR}},
    ),
    "one-embedded": (
        {"title": "T", "properties": {"a": STR, "p": OBJ}, "required": ["a"]},
        {"title": "T", "properties": {"a": STR, "p": {"$ref": "#/definitions/p"}}, "required": ["a"],
         "definitions": {"p": OBJ}},
    ),
    "several-embedded-keep-order": (
        {"properties": {"b": OBJ, "a": STR, "c": {"type": "object"}}},
        {"properties": {"b": {"$ref": "#/definitions/b"}, "a": STR, "c": {"$ref": "#/definitions/c"}},
         "definitions": {"b": OBJ, "c": {"type": "object"}}},
    ),
    "existing-definitions-extended": (
        {"definitions": {"old": STR, "p": {"type": "null"}}, "properties": {"p": OBJ, "q": {"type": "object"}}},
        {"definitions": {"old": STR, "p": OBJ, "q": {"type": "object"}},
         "properties": {"p": {"$ref": "#/definitions/p"}, "q": {"$ref": "#/definitions/q"}}},
    ),
    "definitions-of-any-kind-untouched": (
        {"properties": {"a": STR}, "definitions": [1, 2]},
        {"properties": {"a": STR}, "definitions": [1, 2]},
    ),
    "embedded-_id": (
        {"properties": {"_id": {"type": "object"}}},
        {"properties": {"id": {"$ref": "#/definitions/id"}}, "definitions": {"id": {"type": "object"}}},
    ),
    "type-list-or-missing-not-embedded": (
        {"properties": {"a": {"type": ["object", "null"]}, "b": {}, "c": {"type": "Object"}}},
        {"properties": {"a": {"type": ["object", "null"]}, "b": {}, "c": {"type": "Object"}}},
    ),
    "slash-in-name-unescaped": (
        {"properties": {"a/b~c": {"type": "object"}}},
        {"properties": {"a/b~c": {"$ref": "#/definitions/a/b~c"}}, "definitions": {"a/b~c": {"type": "object"}}},
    ),
    "non-str-name": (
        {"properties": {7: {"type": "object"}, None: STR}},
        {"properties": {7: {"$ref": "#/definitions/7"}, None: STR}, "definitions": {7: {"type": "object"}}},
    ),
    # Dicts holding a key other than an exact str: the interpreter's general
    # tables, found by the general lookup (no str-only shortcut applies).
    "non-str-keys-at-the-top": (
        {1: 1.5, "properties": {"p": {"type": "object"}}, None: [2.5], 2.5: {False: 0}},
        {1: 1.5, "properties": {"p": {"$ref": "#/definitions/p"}}, None: [2.5], 2.5: {False: 0},
         "definitions": {"p": {"type": "object"}}},
    ),
    "names-of-every-kind": (
        {"properties": {True: {"type": "object"}, 2: STR, 2.5: {"type": "object"}, ("t", 1): {"type": "object"},
                        None: {"type": "object"}, "_id": STR, "id": {"type": "object"}}},
        {"properties": {True: {"$ref": "#/definitions/True"}, 2: STR, 2.5: {"$ref": "#/definitions/2.5"},
                        ("t", 1): {"$ref": "#/definitions/('t', 1)"}, None: {"$ref": "#/definitions/None"},
                        "id": {"$ref": "#/definitions/id"}},
         "definitions": {True: {"type": "object"}, 2.5: {"type": "object"}, ("t", 1): {"type": "object"},
                         None: {"type": "object"}, "id": {"type": "object"}}},
    ),
    "non-str-key-in-property-schemas": (
        {"properties": {"p": {1: 0, "type": OBJECT_MADE}, "q": {None: 0, "type": "string"}, "r": {2.5: "object"},
                        "s": {("type",): "object"}, "t": {True: 0, "type": ["object"]}}},
        {"properties": {"p": {"$ref": "#/definitions/p"}, "q": {None: 0, "type": "string"}, "r": {2.5: "object"},
                        "s": {("type",): "object"}, "t": {True: 0, "type": ["object"]}},
         "definitions": {"p": {1: 0, "type": "object"}}},
    ),
    "non-str-keys-in-definitions": (
        {"definitions": {1: STR, "p": {"type": "null"}, None: {2: 3}}, "properties": {"q": {"type": "object"}, "p": OBJ}},
        {"definitions": {1: STR, "p": OBJ, None: {2: 3}, "q": {"type": "object"}},
         "properties": {"q": {"$ref": "#/definitions/q"}, "p": {"$ref": "#/definitions/p"}}},
    ),
    "non-str-keys-nested": (
        {"properties": {"p": {"type": "object", "properties": {2: {"type": "object", 3: [{4: None, "_id": 5}]}}},
                        "q": {"items": {0: {"type": "object"}}}}},
        {"properties": {"p": {"$ref": "#/definitions/p"}, "q": {"items": {0: {"type": "object"}}}},
         "definitions": {"p": {"type": "object", "properties": {2: {"type": "object", 3: [{4: None, "_id": 5}]}}}}},
    ),
    # Keys that are str subclasses equal to the names the function looks up:
    # found by them, as `==` finds them, and kept (the stores replace values).
    "str-subclass-keys-named-as-looked-up": (
        {Text("properties"): {Text("_id"): {Text("type"): "object"}, "a": {Text("type"): "object"}},
         Text("definitions"): {Text("a"): STR}},
        {Text("properties"): {"id": {"$ref": "#/definitions/id"}, "a": {"$ref": "#/definitions/a"}},
         Text("definitions"): {Text("a"): {Text("type"): "object"}, "id": {Text("type"): "object"}}},
    ),
}


@pytest.mark.parametrize("schema, expected", CASES.values(), ids=CASES.keys())
def test_regularised_copy(schema, expected):
    snapshot = copy.deepcopy(schema)
    result = regularize_json_schema(schema)
    assert result == expected
    assert list(result) == list(expected)  # key order, "definitions" appended last when new
    assert list(result["properties"]) == list(expected["properties"])
    assert result is not schema and schema == snapshot
    assert fingerprint(regularize_json_schema, schema) == fingerprint(reference.regularize_json_schema, schema)


def test_the_strings_written_are_made_as_pythons_constants():
    """"id", "definitions" and "$ref": one object on every call, interned
    only where the compiler interns the same literal."""
    def written(function):
        result = function({"properties": {"_id": {"type": "object"}}})
        return [next(iter(result["properties"])), list(result)[-1], next(iter(result["properties"]["id"]))]

    def described(function):
        first, again = written(function), written(function)
        return [(text, text is later, is_interned(text)) for text, later in zip(first, again)]

    # (The free-threaded build's compiler interns every str constant.)
    assert described(regularize_json_schema) == described(reference.regularize_json_schema) == [
        ("id", True, True), ("definitions", True, True), ("$ref", True, FREE_THREADED)]


def test_the_strings_written_keep_their_reference_counts():
    """Each result holds its own reference to each key it was given: calls
    whose results are dropped leave the counts as they found them."""
    schema = {"properties": {"_id": {"type": "object"}}}
    keys = [next(iter(regularize_json_schema(schema)["properties"])), "definitions", "$ref"]
    counts = [sys.getrefcount(key) for key in keys]
    for _ in range(5):
        regularize_json_schema(schema)
    assert [sys.getrefcount(key) for key in keys] == counts


def test_rebuilt_properties_used_as_namespaces_are_read_by_their_own_layout():
    """The interpreter remembers where a global was found by the table's
    version: two rebuilt dicts of other layouts must not share one."""
    namespace = {}
    exec("def read():\n    return n\n", namespace)
    code = namespace["read"].__code__
    first = regularize_json_schema({"properties": {"_id": {}, "n": {"v": 1}, "m": {"v": 2}}})["properties"]
    second = regularize_json_schema({"properties": {"_id": {}, "m": {"v": 3}, "n": {"v": 4}}})["properties"]
    reads = [FunctionType(code, globals)()["v"] for globals in [first] * 100 + [second] * 3]
    assert reads == [1] * 100 + [4] * 3


def test_id_and_underscore_id_both_present_where_id_probes_first_to_the_first_slot(fresh, monkeypatch):
    """"_id" renamed where "id" is already a key: the first slot of the table's
    index holds "id" in child interpreters whose string hashing (PYTHONHASHSEED)
    puts it there (values found by trying; siphash13 puts it there under each
    of these)."""
    applied = []
    for hashing in 2, 9, 11:
        monkeypatch.setenv("PYTHONHASHSEED", str(hashing))
        report = fresh(
            """
            sys.path.insert(0, %r)
            import model_pattern, reference
            schema = {"properties": {"_id": {"type": "string"}, "id": {"type": "integer"}}}
            results = [list(f(schema)["properties"].items()) for f in (model_pattern.regularize_json_schema,
                                                                       reference.regularize_json_schema)]
            report([hash("id") & 7 == 0 and hash("_id") & 7 != 0, results])
            """ % str(Path(__file__).parent)
        )
        applied.append(report[0])
        assert report[1][0] == report[1][1]
    assert any(applied)


def test_moved_schemas_are_the_objects_of_the_copy():
    shared = {"type": "object"}
    schema = {"properties": {"a": shared, "b": shared, "c": STR, "d": STR}}
    schema["self"] = schema
    result = regularize_json_schema(schema)
    assert result["self"] is result  # cycles keep their shape
    assert result["definitions"]["a"] is result["definitions"]["b"] is not shared
    assert result["properties"]["c"] is result["properties"]["d"] is not STR
    result["definitions"]["a"]["type"] = "changed"
    assert shared == {"type": "object"}


def test_new_definitions_dict_is_stored_itself_and_existing_mappings_keep_their_type():
    class Defs(dict):
        pass

    result = regularize_json_schema({"properties": OrderedDict(p={"type": "object"}), "definitions": Defs()})
    assert type(result["properties"]) is dict and type(result["definitions"]) is Defs
    assert result["definitions"] == {"p": {"type": "object"}}


class Items:
    """A "properties" mapping whose items() returns what `make` makes, anew each call."""

    def __init__(self, make):
        self.make = make

    def items(self):
        return self.make()

    def __deepcopy__(self, memo):
        return self


class BadIter:
    def __iter__(self):
        return 3


def three_items():
    yield from ("a", {}, "extra")


class Unreadable(dict):
    """A schema that holds "definitions" but raises when it is read."""

    def __getitem__(self, key):
        if key == "definitions":
            raise LookupError("definitions unreadable")
        return super().__getitem__(key)


ERRORS = {
    "no-properties": ({"title": "x"}, "KeyError", "'properties'"),
    "properties-list": ({"properties": [1]}, "AttributeError", "'list' object has no attribute 'items'"),
    "properties-none": ({"properties": None}, "AttributeError", "'NoneType' object has no attribute 'items'"),
    "items-not-iterable": ({"properties": Items(lambda: 5)}, "TypeError", "'int' object is not iterable"),
    "item-not-iterable": ({"properties": Items(lambda: [3])}, "TypeError", "cannot unpack non-iterable int object"),
    "item-empty": ({"properties": Items(lambda: [()])}, "ValueError", "not enough values to unpack (expected 2, got 0)"),
    "item-single": ({"properties": Items(lambda: [("a",)])}, "ValueError", "not enough values to unpack (expected 2, got 1)"),
    "item-three": ({"properties": Items(lambda: [three_items()])}, "ValueError", "too many values to unpack (expected 2)"),
    "item-bad-iter": ({"properties": Items(lambda: [BadIter()])}, "TypeError", non_iterator(BadIter)),
    "item-third-draw-raises": ({"properties": Items(lambda: [("a", STR), FailingOnDraw("b", STR)])},
                               "LookupError", "draw 3"),
    "items-second-draw-raises": ({"properties": Items(lambda: FailingOnDraw(("a", {"type": "object"})))},
                                 "LookupError", "draw 2"),
    "boolean-schema": ({"properties": {"a": STR, "b": True, "c": "x"}}, "AttributeError", "'bool' object has no attribute 'get'"),
    "string-schema": ({"properties": {"a": "x"}}, "AttributeError", "'str' object has no attribute 'get'"),
    "list-schema": ({"properties": {"a": []}}, "AttributeError", "'list' object has no attribute 'get'"),
    "definitions-without-update": (
        {"properties": {"a": {"type": "object"}}, "definitions": []},
        "AttributeError", "'list' object has no attribute 'update'",
    ),
    "definitions-unreadable": (
        Unreadable(properties={"a": {"type": "object"}}, definitions={}), "LookupError", "definitions unreadable",
    ),
}


@pytest.mark.parametrize("schema, kind, message", ERRORS.values(), ids=ERRORS.keys())
def test_errors_are_the_interpreters_own_and_match_python(schema, kind, message):
    snapshot = copy.deepcopy(schema)
    ours = fingerprint(regularize_json_schema, schema)
    assert ours[0] == ("error", kind, message)
    assert ours == fingerprint(reference.regularize_json_schema, schema)
    assert schema == snapshot


# --- the calls made on user objects -------------------------------------------

def recording_objects(log):
    class Name:
        def __init__(self, text):
            self.text = text

        def __eq__(self, other):
            log.append(("eq", self.text, other))
            return self.text == other

        def __hash__(self):
            return hash(self.text)

        def __format__(self, format_spec):
            log.append(("format", self.text, format_spec))
            return f"<{self.text}>"

        def __deepcopy__(self, memo):
            return self

    class Kind:
        def __init__(self, text):
            self.text = text

        def __eq__(self, other):
            log.append(("type-eq", self.text, other))
            return self.text == other

        __hash__ = None

    class Schema:
        def __init__(self, kind):
            self.kind = kind

        def get(self, *args):
            log.append(("get",) + args)
            return Kind(self.kind)

        def __deepcopy__(self, memo):
            return self

    class Definitions(dict):
        def update(self, other):
            log.append(("update", list(other)))
            super().update(other)

    return Name, Schema, Definitions


def recorded_run(function):
    log = []
    Name, Schema, Definitions = recording_objects(log)
    schema = {
        "definitions": Definitions(),
        "properties": {Name("_id"): Schema("object"), Name("x"): Schema("string"), Name("y"): Schema("object")},
    }
    result = function(schema)
    shape = {repr(k) if not hasattr(k, "text") else k.text: (v if isinstance(v, dict) else v.kind)
             for k, v in result["properties"].items()}
    return [entry if not hasattr(entry, "text") else entry.text for entry in log], shape, list(result["definitions"])


def test_calls_on_user_objects_match_python():
    ours = recorded_run(regularize_json_schema)
    theirs = recorded_run(reference.regularize_json_schema)
    assert ours == theirs
    log = ours[0]
    assert log[:3] == [("eq", "_id", "_id"), ("eq", "x", "_id"), ("eq", "y", "_id")]
    assert ("format", "y", "") in log and ("get", "type", None) in log
    assert log[-1][0] == "update"


class Comparing:
    """A dict key hashed as the str `text` is, whose own `__eq__` and
    `__hash__` act once keys are armed (after the schema is built and
    copied): each call is logged, a comparison with `text` answers equal or
    raises, and the hash may raise at its n-th call, as `answer` says.
    Unarmed, a key equals itself alone and hashes quietly."""

    armed = False
    log = []

    def __eq__(self, other):
        if not Comparing.armed:
            return other is self
        Comparing.log.append(("eq", self.text, other if type(other) is str else repr(other)))
        if other is self or type(other) is not str or other != self.text:
            return other is self
        if self.answer == "eq raises":
            raise LookupError(f"{self.text} compared")
        return True

    def __hash__(self):
        if Comparing.armed:
            self.hashes += 1
            Comparing.log.append(("hash", self.text, self.hashes))
            if self.answer == f"hash {self.hashes} raises":
                raise LookupError(f"{self.text} hashed")
        return hash(self.text)

    def __deepcopy__(self, memo):
        return self

    def __repr__(self):
        return f"{type(self).__name__}({self.text!r})"


class Key(Comparing):
    def __init__(self, text, answer="equal"):
        self.text, self.answer, self.hashes = text, answer, 0


class TextKey(Comparing, str):
    def __new__(cls, text, answer="equal"):
        self = str.__new__(cls, text)
        self.text, self.answer, self.hashes = text, answer, 0
        return self


def unarmed_copy(value):
    Comparing.armed = False
    try:
        return copy.deepcopy(value)
    finally:
        Comparing.armed = True


def armed(function):
    def call(schema):
        Comparing.armed = True
        try:
            return function(schema)
        finally:
            Comparing.armed = False

    return call


# keys that run code of their own where the function looks a name up (made
# with K, a plain object or a str subclass) -> outcome
KEYED_BY_THEIR_OWN_EQ = {
    "type-says-equal": (
        lambda K: {"properties": {"p": {K("type"): "object", "type": "string"}, "q": {1: 0, K("type"): "object"},
                                  "r": {K("type"): "string"}}},
        "ok"),
    "type-eq-raises": (
        lambda K: {"properties": {"p": STR, "q": {K("type", "eq raises"): 0, "type": "object"}, "r": STR}},
        ("error", "LookupError", "type compared")),
    "_id-name-says-equal": (lambda K: {"properties": {"x": STR, K("_id"): {"type": "object"}}}, "ok"),
    "_id-name-eq-raises": (
        lambda K: {"properties": {"x": STR, K("_id", "eq raises"): STR}}, ("error", "LookupError", "_id compared")),
    "name-equal-to-an-earlier-one": (lambda K: {"properties": {"a": STR, K("a"): {"type": "object"}}}, "ok"),
    # An object-typed name is hashed by each pass: the key pass's store, the
    # embed pass's, the definition pass's lookup and its store.
    "name-hash-raises-in-the-key-pass": (
        lambda K: {"properties": {"a": STR, K("b", "hash 1 raises"): STR}}, ("error", "LookupError", "b hashed")),
    "name-hash-raises-in-the-embed-pass": (
        lambda K: {"properties": {K("b", "hash 2 raises"): {"type": "object"}, "c": OBJ}},
        ("error", "LookupError", "b hashed")),
    "name-hash-raises-looked-up-in-the-definition-pass": (
        lambda K: {"properties": {"a": OBJ, K("b", "hash 3 raises"): {"type": "object"}}},
        ("error", "LookupError", "b hashed")),
    "name-hash-raises-stored-in-the-definition-pass": (
        lambda K: {"properties": {K("b", "hash 4 raises"): {"type": "object"}, "c": OBJ}},
        ("error", "LookupError", "b hashed")),
    "properties-says-equal": (lambda K: {K("properties"): {"_id": STR, "o": {"type": "object"}}, 2: 3}, "ok"),
    "properties-eq-raises": (
        lambda K: {"title": "x", K("properties", "eq raises"): {}}, ("error", "LookupError", "properties compared")),
    "definitions-says-equal": (
        lambda K: {"properties": {"o": {"type": "object"}}, K("definitions"): {"old": STR}, None: 0}, "ok"),
    "definitions-eq-raises": (
        lambda K: {"properties": {"o": {"type": "object"}}, K("definitions", "eq raises"): {}},
        ("error", "LookupError", "definitions compared")),
    "definitions-unread-without-embeds": (
        lambda K: {"properties": {"a": STR}, K("definitions", "eq raises"): {}}, "ok"),
}


@pytest.mark.parametrize("key_type", [Key, TextKey], ids=["object-key", "str-subclass-key"])
@pytest.mark.parametrize("make, expected", KEYED_BY_THEIR_OWN_EQ.values(), ids=KEYED_BY_THEIR_OWN_EQ.keys())
def test_keys_with_their_own_eq_and_hash_are_met_as_python_meets_them(make, expected, key_type):
    """Where a dict holds such a key, "type", "_id", "properties" and
    "definitions" are found by the general lookup, which calls the key's
    `__eq__` (and a store its `__hash__`): the same calls, in the same order,
    as the Python makes, and the same result or exception."""
    def met_by(function):
        schema = make(key_type)
        Comparing.log = []
        with rebound(model_pattern, "deepcopy", unarmed_copy), rebound(reference, "deepcopy", unarmed_copy):
            printed = fingerprint(armed(function), schema)
        return printed, Comparing.log

    ours = met_by(regularize_json_schema)
    assert ours == met_by(reference.regularize_json_schema)
    assert (ours[0][0][0] if expected == "ok" else ours[0][0]) == expected


def test_deepcopy_is_resolved_on_every_call():
    calls = []

    def shallow(value):
        calls.append(value)
        return dict(value)

    schema = {"properties": {"_id": STR}}
    with rebound(model_pattern, "deepcopy", shallow):
        assert regularize_json_schema(schema) == {"properties": {"id": STR}}
    assert calls == [schema]
    with rebound(model_pattern, "deepcopy", KeyError):
        assert outcome(lambda: regularize_json_schema(schema)) == ("error", "NameError", "name 'deepcopy' is not defined")
        with rebound(builtins, "deepcopy", shallow):
            assert regularize_json_schema(schema) == {"properties": {"id": STR}}
    assert regularize_json_schema(schema)["properties"]["id"] is not STR


def test_a_global_rebound_while_it_is_being_looked_up_is_seen_at_the_next_use():
    """The lookup itself can run code: here the __eq__ of a builtins key that
    collides with "deepcopy" binds the module global. Python code sees that
    binding at its next use, and so must the module."""
    def by(name):
        return lambda value: {"properties": {}, "by": name}

    def two_calls(module):
        class Colliding(str):
            def __eq__(self, other):
                if other == "deepcopy" and "deepcopy" not in vars(module):
                    vars(module)["deepcopy"] = by("module")
                return str.__eq__(self, other)

            __hash__ = str.__hash__

        with rebound(module, "deepcopy", KeyError), rebound(builtins, Colliding("deepcopy"), by("builtins")):
            return [module.regularize_json_schema({"properties": {}})["by"] for _ in range(2)]

    # What a fresh interpreter gives the Python function too; once that
    # function is hot, the interpreter may read the builtin from its own
    # specialised cache without comparing keys at all, so it is not rerun here.
    assert two_calls(model_pattern) == ["builtins", "module"]


def test_a_cycle_of_calls_through_c_ends_in_recursion_error():
    with rebound(model_pattern, "deepcopy", regularize_json_schema):
        result = outcome(lambda: regularize_json_schema({"properties": {}}))
    if stable_abi():
        # Guarded as C calls are: the error is the C stack's (its text is the version's).
        assert result[:2] == ("error", "RecursionError")
    else:
        assert result == ("error", "RecursionError", "maximum recursion depth exceeded")


# --- properties over generated schemas ------------------------------------------

names = st.one_of(st.sampled_from(["_id", "id", "a", "b/c", "x~y"]), st.text(max_size=4))
types = st.sampled_from(["object", "string", "integer", "array", ["object", "null"], None])
leaf = st.builds(lambda t: {} if t is None else {"type": t}, types)
property_schema = st.recursive(
    leaf,
    lambda children: st.builds(
        lambda t, props: {"type": t, "properties": props}, types, st.dictionaries(names, children, max_size=3)
    ),
    max_leaves=6,
)
schemas = st.builds(
    lambda props, defs, extra: {"properties": props, **({"definitions": defs} if defs is not None else {}), **extra},
    st.dictionaries(names, property_schema, max_size=6),
    st.one_of(st.none(), st.dictionaries(names, leaf, max_size=3)),
    st.dictionaries(st.sampled_from(["title", "required", "$schema"]), st.text(max_size=3), max_size=2),
)


@pytest.mark.no_leak_hunt  # hypothesis keeps growing caches; the table tests cover these paths
@settings(max_examples=examples(300), deadline=None)
@given(schemas)
def test_invariants_hold_for_any_schema(schema):
    snapshot = copy.deepcopy(schema)
    result = regularize_json_schema(schema)
    assert schema == snapshot  # the argument never changes
    assert fingerprint(regularize_json_schema, schema) == fingerprint(reference.regularize_json_schema, schema)
    renamed = {("id" if k == "_id" else k): v for k, v in schema["properties"].items()}
    assert list(result["properties"]) == list(renamed)
    embedded = [k for k, v in renamed.items() if v.get("type") == "object"]
    for name, value in renamed.items():
        if name in embedded:
            assert result["properties"][name] == {"$ref": f"#/definitions/{name}"}
            assert result["definitions"][name] == value
        else:
            assert result["properties"][name] == value
    if not embedded:
        assert ("definitions" in result) == ("definitions" in schema)
    assert {k: v for k, v in result.items() if k not in ("properties", "definitions")} == {
        k: v for k, v in schema.items() if k not in ("properties", "definitions")
    }
    result["properties"]["new"] = 1
    assert "new" not in schema["properties"]


@pytest.mark.parametrize("size", [1, 2, 5, 6, 10, 11, 21, 22, 43, 86, 200, 1366])
@pytest.mark.parametrize("where", ["none", "first", "middle", "last", "with-id"])
def test_rebuilt_properties_are_laid_out_as_python_builds_them(size, where):
    """The rebuilt "properties" dict: same keys, order, sizes and tracking as
    the comprehension's, and every key found again by lookup."""
    names = [f"p{i}" for i in range(size)]
    if where != "none":
        names[{"first": 0, "middle": size // 2, "last": size - 1, "with-id": 0}[where]] = "_id"
    if where == "with-id" and size > 1:
        names[-1] = "id"
    properties = {}
    for i, name in enumerate(names):  # by insertion, as json.load builds it
        properties[name] = {"type": "object" if i % 7 == 3 else "string"}
    schema = {"properties": properties}
    assert fingerprint(regularize_json_schema, schema) == fingerprint(reference.regularize_json_schema, schema)
    ours, theirs = regularize_json_schema(schema), reference.regularize_json_schema(schema)
    rebuilt = ours["properties"]
    assert all(rebuilt[k] is v for k, v in list(rebuilt.items()))
    assert "_id" not in rebuilt
    rebuilt["later"] = 1  # the table stays sound as it grows
    assert rebuilt["later"] == 1 and all(k in rebuilt for k in theirs["properties"])


def mutating_schema(change):
    """A property schema whose `get` changes the dict the embed pass walks:
    the rebuilt "properties", found as the referrer that holds it under "id"."""

    class Schema:
        def get(self, *args):
            for holder in gc.get_referrers(self):
                if isinstance(holder, dict) and holder.get("id") is self:
                    change(holder)
            return None

        def __deepcopy__(self, memo):
            return self

    return Schema()


MUTATIONS = {
    "key added": lambda d: d.__setitem__("new", {}),
    "later key deleted": lambda d: d.pop("z"),
    "later key deleted, another added": lambda d: (d.pop("z"), d.__setitem__("new", {"type": "object"})),
    "later value replaced": lambda d: d.__setitem__("z", {"type": "object"}),
}


@pytest.mark.parametrize("change", MUTATIONS.values(), ids=MUTATIONS.keys())
def test_a_dict_changed_while_a_pass_walks_it_fails_or_goes_on_as_in_python(change):
    def run(function):
        schema = {"properties": {"a": {"type": "string"}, "_id": mutating_schema(change), "z": {"type": "string"}}}
        result = outcome(lambda: function(schema))
        return result if result[0] == "error" else ("ok", sorted(result[1]["properties"]), result[1].get("definitions"))

    assert run(regularize_json_schema) == run(reference.regularize_json_schema)

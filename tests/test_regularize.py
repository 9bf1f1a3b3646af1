"""VokModelPattern.regularize: the base result, the schema-node rule, errors."""

import builtins
import contextlib
import copy
from pathlib import Path

import pytest

import model_pattern
import reference
from model_pattern import VokModelPattern
from support import Counting, FailingOnDraw, IterReturnsInt, non_iterator, outcome, rebound, too_many_values
from vok_composer import Pattern

SCHEMA = {"properties": {"_id": {"type": "string"}, "a": {"type": "object"}}}
REGULARISED = {"properties": {"id": {"type": "string"}, "a": {"$ref": "#/definitions/a"}},
               "definitions": {"a": {"type": "object"}}}


class Base(Pattern):
    """The next class after VokModelPattern in the MRO: returns what it is told to."""

    result = None
    calls = None

    def regularize(self, node_name, node_value):
        self.calls.append((node_name, node_value))
        return self.result(node_value) if callable(self.result) else self.result


class Subject(VokModelPattern, Base):
    pass


class PySubject(reference.PyModelPattern, Base):
    pass


def run(cls, result, node_name, node_value):
    pattern = cls({})
    pattern.result = result
    pattern.calls = []
    return pattern, outcome(lambda: pattern.regularize(node_name, node_value))


class SubDict(dict):
    pass


class SchemaByItsOwnWord(str):
    def startswith(self, prefix):
        return prefix == "design/model/schemas/"


OUTCOMES = {
    "schema-no-error": ((SCHEMA, None), "design/model/schemas/M", (REGULARISED, None)),
    "schema-with-error": ((SCHEMA, "bad"), "design/model/schemas/M", (SCHEMA, "bad")),
    "schema-empty-error": ((SCHEMA, ""), "design/model/schemas/M", (REGULARISED, "")),
    "prefix-alone": ((SCHEMA, 0), "design/model/schemas/", (REGULARISED, 0)),
    "prefix-without-slash": ((SCHEMA, None), "design/model/schemas", (SCHEMA, None)),
    "model-list": (([["M", "d"]], None), "design/general/data_model_list", ([["M", "d"]], None)),
    "schema-node-list-value": (([1], None), "design/model/schemas/M", ([1], None)),
    "schema-node-none-value": ((None, None), "design/model/schemas/M", (None, None)),
    "dict-subclass": ((SubDict(SCHEMA), None), "design/model/schemas/M", (REGULARISED, None)),
    "list-result": ([SCHEMA, None], "design/model/schemas/M", (REGULARISED, None)),
    "none-name-with-error": ((SCHEMA, "bad"), None, (SCHEMA, "bad")),
    "str-subclass-own-startswith": ((SCHEMA, None), SchemaByItsOwnWord("other"), (REGULARISED, None)),
}


@pytest.mark.parametrize("base_result, node_name, expected", OUTCOMES.values(), ids=OUTCOMES.keys())
def test_outcomes(base_result, node_name, expected):
    pattern, result = run(Subject, base_result, node_name, "given")
    assert result == ("ok", expected)
    assert type(result[1]) is tuple and result[1] is not base_result
    assert result[1][1] is (base_result[1])
    assert pattern.calls == [(node_name, "given")]
    assert result == run(PySubject, base_result, node_name, "given")[1]


class Raising:
    def __bool__(self):
        raise ZeroDivisionError("truth")


class NoisyName(str):
    def startswith(self, prefix):
        raise AssertionError("startswith must not be called")


ERRORS = {
    "none-result": (None, "n", ("TypeError", "cannot unpack non-iterable NoneType object")),
    "int-result": (5, "n", ("TypeError", "cannot unpack non-iterable int object")),
    "non-iterator": (IterReturnsInt(), "n", ("TypeError", non_iterator(IterReturnsInt))),
    "one-item": ((1,), "n", ("ValueError", "not enough values to unpack (expected 2, got 1)")),
    "no-item": ([], "n", ("ValueError", "not enough values to unpack (expected 2, got 0)")),
    "three-items": ((1, 2, 3), "n", ("ValueError", too_many_values(3))),
    "third-draw-raises": (FailingOnDraw(1, 2), "n", ("LookupError", "draw 3")),
    "second-draw-raises": (FailingOnDraw(1), "n", ("LookupError", "draw 2")),
    "truth-raises": ((SCHEMA, Raising()), NoisyName("design/model/schemas/M"), ("ZeroDivisionError", "truth")),
    "none-name-no-error": ((SCHEMA, None), None, ("AttributeError", "'NoneType' object has no attribute 'startswith'")),
    "schema-error-propagates": (({"no": "properties"}, None), "design/model/schemas/M", ("KeyError", "'properties'")),
}


@pytest.mark.parametrize("base_result, node_name, expected", ERRORS.values(), ids=ERRORS.keys())
def test_errors(base_result, node_name, expected):
    _, result = run(Subject, base_result, node_name, "given")
    assert result == ("error",) + expected
    assert result == run(PySubject, base_result, node_name, "given")[1]


def test_unpacking_draws_at_most_three_items():
    many = Counting(10)
    assert run(Subject, many, "n", 1)[1] == ("error", "ValueError", "too many values to unpack (expected 2)")
    assert many.drawn == 3
    two = Counting(2)
    assert run(Subject, two, "n", 1)[1] == ("ok", (0, 1))
    assert two.drawn == 2


def test_super_reaches_the_next_class_in_the_mro():
    seen = []

    class Left(VokModelPattern):
        def regularize(self, node_name, node_value):
            seen.append("Left")
            return super().regularize(node_name, node_value)

    class Right(Base):
        def regularize(self, node_name, node_value):
            seen.append("Right")
            return node_value, "from Right"

    class Diamond(Left, Right):
        pass

    assert Diamond({}).regularize("design/model/schemas/M", SCHEMA) == (SCHEMA, "from Right")
    assert seen == ["Left", "Right"]
    assert [c.__name__ for c in Diamond.__mro__[:4]] == ["Diamond", "Left", "VokModelPattern", "Right"]


def test_module_globals_are_resolved_at_each_call():
    pattern = Subject({})
    pattern.result, pattern.calls = (SCHEMA, None), []
    calls = []

    def replacement(value):
        calls.append(value)
        return "replaced"

    with rebound(model_pattern, "regularize_json_schema", replacement):
        assert pattern.regularize("design/model/schemas/M", 0) == ("replaced", None)
    assert calls == [SCHEMA]
    with rebound(model_pattern, "regularize_json_schema", KeyError):
        assert outcome(lambda: pattern.regularize("design/model/schemas/M", 0)) == (
            "error", "NameError", "name 'regularize_json_schema' is not defined")
    assert pattern.regularize("design/model/schemas/M", 0) == (REGULARISED, None)

    def fake_super(cls, obj):
        calls.append((cls, obj))
        return super(VokModelPattern, obj)

    with rebound(model_pattern, "super", fake_super):
        pattern.regularize("n", 0)
    assert calls[-1] == (VokModelPattern, pattern)
    with rebound(builtins, "super", KeyError), rebound(model_pattern, "super", KeyError):
        assert outcome(lambda: pattern.regularize("n", 0)) == ("error", "NameError", "name 'super' is not defined")


# The child's entry point, called directly: each call makes the module anew,
# taking the builtins of the code that calls it.
ENTRY_POINT = """
    import ctypes, importlib.util
    entry_point = ctypes.PyDLL(importlib.util.find_spec("model_pattern").origin).PyInit_model_pattern
    entry_point.restype = ctypes.py_object
"""

# The module made by its entry point, called from code whose `__builtins__`
# is a dict subclass that logs its item reads (and has `deepcopy`, so that a
# function whose module lacks it finds it there); the Python code made the
# same way, by running its source with such globals. Functions take those
# builtins when they are made, and Python code reads them through the
# subclass's `__getitem__` at every use. Only the names the module resolves
# at run time are compared (its `isinstance(node_value, dict)` is the
# built-in's, docs/behaviour.md): the logs of three calls of each function,
# the second and third with `deepcopy` gone from the function's module.
LOGGING_BUILTINS = """
    import builtins, copy

    class LoggingBuiltins(dict):
        def __getitem__(self, key):
            log.append(key)
            if key == "deepcopy":
                return copy.deepcopy
            return dict.__getitem__(self, key)

    log = []
    ours = {"__builtins__": LoggingBuiltins(vars(builtins)), "entry_point": entry_point}
    exec("module = entry_point()", ours)
    theirs = {"__builtins__": LoggingBuiltins(vars(builtins)), "__name__": "reference"}
    exec(REFERENCE, theirs)
    schema = {"properties": {"_id": {"type": "object"}}}
    logs = []
    for functions, pattern_class in [(vars(ours["module"]), ours["module"].VokModelPattern),
                                     (theirs, theirs["PyModelPattern"])]:
        pattern = pattern_class()
        calls = []
        for _ in range(3):
            log.clear()
            result = [pattern.regularize("n", 1), pattern.regularize("design/model/schemas/M", schema),
                      functions["regularize_json_schema"](schema)]
            calls.append([repr(result), [name for name in log if name not in ("isinstance", "dict")]])
            functions.pop("deepcopy", None)
        logs.append(calls)
    report(logs)
"""


def test_builtins_of_a_dict_subclass_are_read_through_it_at_every_use(fresh):
    source = (Path(__file__).parent / "reference.py").read_text()
    ours, theirs = fresh([ENTRY_POINT, LOGGING_BUILTINS.replace("REFERENCE", repr(source))])
    assert ours == theirs
    assert [names for _, names in ours] == [["super", "super"]] + [["super", "super", "deepcopy", "deepcopy"]] * 2


def test_each_of_many_namespaces_made_and_freed_in_turn_is_followed(fresh):
    """Modules made by the entry point one after another, each from code with
    builtins of its own, used, changed and dropped. Builtins freed by their
    last reference (no collector's clearing first) let the next ones take
    their address: what the module learnt of the old must not pass for the
    new."""
    seen = fresh([
        ENTRY_POINT,
        """
        import builtins, copy, gc
        seen, addresses = [], set()
        for round in range(20):
            names = dict(vars(builtins), deepcopy=copy.deepcopy)
            namespace = {"__builtins__": names, "entry_point": entry_point}
            exec("module = entry_point()", namespace)
            module = namespace.pop("module")
            del module.deepcopy  # found in the builtins
            module.regularize_json_schema({"properties": {}})
            names["deepcopy"] = lambda x: {"properties": {}, "by": round}
            seen.append(module.regularize_json_schema({"properties": {}}).get("by"))
            addresses.add(id(names))
            del module, namespace, names
            gc.collect()
        report([seen, len(addresses)])
        """,
    ])
    assert seen[0] == list(range(20))
    if seen[1] == 20:  # (the sanitizers' allocator, the free-threaded build's)
        pytest.skip("every dict took a new address: no builtins took freed ones' place")


def test_the_namespaces_a_function_was_made_with_live_as_long_as_it(fresh):
    """A function of a module made from code with builtins of its own, kept
    when the module and those builtins are dropped: it still finds `deepcopy`
    in its module's namespace, or, gone from there, in those builtins (the
    memory of anything freed taken by new dicts meanwhile)."""
    found = fresh([
        ENTRY_POINT,
        """
        import builtins, gc

        def found_in(where):
            return lambda x: {"properties": {}, "found in": where}

        def kept_function(in_module):
            names = dict(vars(builtins), deepcopy=found_in("builtins"))
            namespace = {"__builtins__": names, "entry_point": entry_point}
            exec("module = entry_point()", namespace)
            module = namespace.pop("module")
            module.deepcopy = found_in("the module")
            if not in_module:
                del module.deepcopy
            function = module.regularize_json_schema
            del module, namespace, names, sys.modules["model_pattern"]
            gc.collect()
            return function

        found = []
        for in_module in True, False:
            function = kept_function(in_module)
            taking_freed_memory = [{"n": i} for i in range(1000)]
            found.append(function({"properties": {}}).get("found in"))
        report(found)
        """,
    ])
    assert found == ["the module", "builtins"]


class CollidingKey:
    """A namespace key hashed as the str `name` is, equal to nothing else, that
    logs every comparison a lookup makes with it."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.log.append(other)
        return False


def compared_in_globals(module, log):
    """`super`, missing from the module, is searched past the colliding key."""
    return rebound(module, CollidingKey("super", log), "colliding")


@contextlib.contextmanager
def compared_in_builtins(module, log):
    """`deepcopy`, gone from the module, is found in the builtins after the colliding key."""
    with rebound(module, "deepcopy", KeyError), rebound(builtins, CollidingKey("deepcopy", log), "colliding"), \
            rebound(builtins, "deepcopy", copy.deepcopy):
        yield


LOOKUPS_PAST_A_KEY = {
    "module": (compared_in_globals, lambda module: module_pattern(module).regularize("n", 1)),
    "builtins": (compared_in_builtins, lambda module: module.regularize_json_schema({"properties": {}})),
}


def module_pattern(module):
    cls = module.VokModelPattern if module is model_pattern else module.PyModelPattern
    return type("Sub", (cls, Base), {"result": (1, ""), "calls": []})({})


@pytest.mark.filterwarnings("ignore:non-string key:RuntimeWarning")
@pytest.mark.parametrize("where, call", LOOKUPS_PAST_A_KEY.values(), ids=LOOKUPS_PAST_A_KEY.keys())
def test_a_global_lookup_that_meets_a_key_of_another_type_is_made_at_every_use(where, call):
    """A key that is not a str compares by its own `__eq__`: every lookup of
    a name with its hash runs it, and the module remembers no such lookup,
    as Python code remembers none."""
    logs = []
    for module in (model_pattern, reference):
        log = []
        with where(module, log):
            for _ in range(3):
                call(module)
        logs.append(log)
    ours, python = logs
    # A lookup at every use: a comparison in each of the three calls at least
    # (a remembered lookup would show one in all). Python code's count can be
    # higher while the specialising interpreter warms up to the code (3.14's
    # debug build, repeated by the leak hunt, showed two a call at times).
    assert set(ours) == set(python) != set() and 3 <= len(ours) <= len(python), logs


class Recorded:
    """A callable without __get__: super hands it over as it is."""

    def __init__(self, log):
        self.log = log

    def __call__(self, *args):
        self.log.append(len(args))
        return args[-1], ""


class RaisingGet:
    """A descriptor whose binding fails: super's lookup finds it, then its __get__ raises."""

    def __init__(self, log):
        self.log = log

    def __get__(self, instance, owner=None):
        self.log.append(("get", type(instance).__name__, owner.__name__))
        raise LookupError("not bound")


def next_in_mro(kind, log):
    """A class whose `regularize` is of the given kind, to follow VokModelPattern in an MRO."""
    if kind == "function":
        def regularize(self, node_name, node_value):
            log.append(type(self).__name__)
            return node_value, ""
    elif kind == "staticmethod":
        regularize = staticmethod(lambda node_name, node_value: (log.append("static") or node_value, ""))
    elif kind == "classmethod":
        regularize = classmethod(lambda cls, node_name, node_value: (log.append(cls.__name__) or node_value, ""))
    elif kind == "property":
        regularize = property(lambda self: log.append("property") or (lambda n, v: (v, "")))
    elif kind == "callable object":
        regularize = Recorded(log)
    elif kind == "builtin method":
        regularize = dict.get  # a method descriptor of another type: super binds it, the call fails alike
    elif kind == "descriptor whose __get__ raises":
        regularize = RaisingGet(log)
    else:  # "absent", "nowhere": only the host's Pattern follows ("nowhere" without it), then object
        return type("Next", (Pattern,), {})
    # A subclass of the host's Pattern, so that it comes before Pattern in the MRO.
    return type("Next", (Pattern,), {"regularize": regularize})


@pytest.mark.parametrize("kind", ["function", "staticmethod", "classmethod", "property", "callable object",
                                  "builtin method", "descriptor whose __get__ raises", "absent", "nowhere"])
def test_super_finds_and_binds_each_kind_of_attribute_as_python_does(kind):
    """The built-in super's lookup is made without the proxy: whatever the
    next class holds, the calls and the outcome are Python's, at the first
    call and at the next, which may reuse what the first one found."""
    results = []
    saved = Pattern.__dict__["regularize"]
    if kind == "nowhere":
        del Pattern.regularize
    try:
        for pattern_class in (VokModelPattern, reference.PyModelPattern):
            log = []
            Next = next_in_mro(kind, log)
            Sub = type("Sub", (pattern_class, Next), {})
            instance = Sub.__new__(Sub)
            results.append(([outcome(lambda: instance.regularize("n", 1)) for _ in range(2)], log))
    finally:
        Pattern.regularize = saved
    assert results[0] == results[1]


def test_super_of_an_object_that_is_not_an_instance_fails_as_python_does():
    ours = outcome(lambda: VokModelPattern.regularize(object(), "n", 1))
    theirs = outcome(lambda: reference.PyModelPattern.regularize(object(), "n", 1))
    assert ours == tuple(part.replace("PyModelPattern", "VokModelPattern") for part in theirs)
    assert ours[1] == "TypeError"


# Classes whose metaclass derives from the pattern class: a class is then an
# instance of it, and super() takes a class for the class itself when it
# derives from the pattern class too, else for an instance of its metaclass.
CLASS_AS_SELF = {
    "instance-of-the-metaclass": lambda pattern_class, meta: meta("C", (), {}),
    "also-a-subclass": lambda pattern_class, meta: meta("C", (pattern_class,), {}),
    "subclass-with-its-own-regularize": lambda pattern_class, meta: meta("C", (pattern_class, Returning), {}),
}


@pytest.mark.parametrize("make", CLASS_AS_SELF.values(), ids=CLASS_AS_SELF.keys())
def test_unbound_call_with_a_class_whose_metaclass_derives_from_the_pattern_class(make):
    results = []
    for pattern_class in (VokModelPattern, reference.PyModelPattern):
        meta = type("Meta", (type, pattern_class), {})
        cls = make(pattern_class, meta)
        results.append([outcome(lambda: pattern_class.regularize(cls, node_name, value))
                         for node_name, value in [("n", 1), ("design/model/schemas/M", SCHEMA)] * 2])
    assert results[0] == results[1]


class Returning(Pattern):
    def regularize(self, node_name, node_value):
        return node_value, "first"


def second(self, node_name, node_value):
    return node_value, "second"


def give_regularize(cls):
    cls.regularize = second


# what changes after a call -> what the next call's super() finds
CHANGES = {
    "next class's method replaced": (lambda sub, mid: setattr(Returning, "regularize", second), "second"),
    "class in between gains it": (lambda sub, mid: give_regularize(mid), "second"),
    "next class's method deleted": (lambda sub, mid: delattr(Returning, "regularize"), "pattern"),
    "bases reassigned": (lambda sub, mid: setattr(mid, "__bases__", (type("Other", (Pattern,), {
        "regularize": second}),)), "second"),
}


@pytest.mark.parametrize("change, found", CHANGES.values(), ids=CHANGES.keys())
def test_super_sees_every_change_made_between_calls(change, found):
    """super() is looked up anew when anything it depends on has changed,
    however often the same class called it before."""
    saved = Returning.__dict__["regularize"]
    try:
        Mid = type("Mid", (Returning,), {})
        Sub = type("Sub", (VokModelPattern, Mid), {})
        pattern = Sub({})
        for _ in range(3):
            assert pattern.regularize("n", 1) == (1, "first")
        change(Sub, Mid)
        expected = (1, "") if found == "pattern" else (1, found)
        assert pattern.regularize("n", 1) == expected
    finally:
        Returning.regularize = saved


class Colliding:
    """A namespace key that collides with "regularize" and counts the
    comparisons a lookup of that name makes with it."""

    def __init__(self, log):
        self.log = log

    def __hash__(self):
        return hash("regularize")

    def __eq__(self, other):
        self.log.append(other)
        return False


@pytest.mark.filterwarnings("ignore:non-string key:RuntimeWarning")
def test_a_namespace_whose_keys_run_code_is_searched_at_every_call():
    counts = []
    for pattern_class in (VokModelPattern, reference.PyModelPattern):
        log = []
        Mid = type("Mid", (Returning,), {Colliding(log): None})
        pattern = type("Sub", (pattern_class, Mid), {})({})
        for _ in range(3):
            assert pattern.regularize("n", 1) == (1, "first")
        counts.append(len(log))
    assert counts[0] == counts[1] > 0


class RaisingOnComparison(Colliding):
    def __eq__(self, other):
        self.log.append(other)
        raise LookupError("compared")

    __hash__ = Colliding.__hash__


@pytest.mark.filterwarnings("ignore:non-string key:RuntimeWarning")
def test_a_namespace_key_whose_comparison_raises_ends_super_as_in_python():
    """super()'s walk meets a key whose `__eq__` raises: the call fails with
    that error, the key compared as often as Python's walk compares it."""
    results = []
    for pattern_class in (VokModelPattern, reference.PyModelPattern):
        log = []
        Mid = type("Mid", (Returning,), {RaisingOnComparison(log): None})
        pattern = type("Sub", (pattern_class, Mid), {})({})
        results.append([outcome(lambda: pattern.regularize("n", 1)), len(log)])
    assert results[0] == results[1]
    assert results[0][0][:2] == ("error", "LookupError")


@pytest.mark.filterwarnings("ignore:non-string key:RuntimeWarning")
def test_a_name_no_class_after_cls_has_is_searched_for_once_as_in_python():
    """super()'s walk finds the name nowhere after the class (the host's
    Pattern without it, a namespace key compared on the way): the proxy's own
    attributes are read then, without walking the classes again."""
    results = []
    saved = Pattern.__dict__["regularize"]
    del Pattern.regularize
    try:
        for pattern_class in (VokModelPattern, reference.PyModelPattern):
            log = []
            Mid = type("Mid", (Pattern,), {Colliding(log): None})
            pattern = type("Sub", (pattern_class, Mid), {})({})
            results.append([outcome(lambda: pattern.regularize("n", 1)), len(log)])
    finally:
        Pattern.regularize = saved
    assert results[0] == results[1]
    assert results[0][0][:2] == ("error", "AttributeError")

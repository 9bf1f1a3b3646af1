"""VokModelPattern.render_template_dir: the calls made on the host, in order,
compared with the same method written in Python, and its errors."""

import weakref

import pytest

import model_pattern
import reference
from model_pattern import VokModelPattern
from support import Counting, FailingOnDraw, IterReturnsInt, non_iterator, outcome, rebound, shape, too_many_values

WATCHED = {"models", "_knowledge_class", "target", "name", "_knowledge_class_prepare", "pattern_type"}


class Recording:
    """Logs every read of the attributes the method uses."""

    def __getattribute__(self, attribute):
        if attribute in WATCHED:
            object.__getattribute__(self, "log").append(("read", attribute))
        return object.__getattribute__(self, attribute)


class Ours(Recording, VokModelPattern):
    pass


class Theirs(Recording, reference.PyModelPattern):
    pass


class Node:
    def __init__(self, value):
        self.value = value


class HostError(Exception):
    pass


class Host:
    """Recording doubles of the knowledge classes, Parser and PythonCompiler.
    `fail` = (call, model name) makes that call raise a HostError for that
    model: "generate_python", "prepare" (the prepare document's constructor)
    or "save". Every prepare document made is watched by a weak reference."""

    def __init__(self, log, nodes, fail=None):
        self.log, self.nodes, self.fail = log, nodes, fail
        self.raised, self.documents = None, []
        host = self

        class Knowledge:
            @staticmethod
            def load(*args, **kwargs):
                host.log.append(("load", args, list(kwargs.items())))
                return host.nodes.get(kwargs["key"])

        class Document:
            def __init__(self, *args, **kwargs):
                host.documents.append(weakref.ref(self))
                host.log.append(("prepare", args, list(kwargs.items())))
                self.key = kwargs["key"]
                host.fails("prepare", self.model())

            def model(self):
                return self.key.rsplit("/", 1)[1].removesuffix(".py")

            def save(self, *args):
                host.log.append(("save", args))
                host.fails("save", self.model())
                return ("saved", self.key)

        class Parser:
            @staticmethod
            def parse_output(*args, **kwargs):
                host.log.append(("parse_output", args, kwargs))
                return ("parsed", args[0])

        class PythonCompiler:
            @staticmethod
            def generate_python(*args, **kwargs):
                host.log.append(("generate_python", args, {k: list(v) for k, v in kwargs.items()}))
                host.fails("generate_python", args[0])
                kwargs["key_fields"].append("mutated")
                return "code of %s" % (args[0],)  # str(), not format(): leaves the count alone

        self.knowledge, self.document, self.parser, self.compiler = Knowledge, Document, Parser, PythonCompiler

    def fails(self, call, model):
        if (call, model) == self.fail:
            self.raised = HostError(f"{call} fails for {model}")
            raise self.raised


def render(cls, models, nodes, pattern_type=None, fail=None, runtime_content=None):
    """Runs render_template_dir on `cls`; returns (log, outcome). A host
    failure must reach the caller as the very exception raised, with nothing
    chained to it; once it is dropped, no prepare document is left alive."""
    log = []
    host = Host(log, nodes, fail)
    pattern = cls({}, target="T", name="V1")
    vars(pattern).update(log=log, models=models, _knowledge_class=host.knowledge,
                         _knowledge_class_prepare=host.document)
    if pattern_type is not None:
        pattern.pattern_type = pattern_type
    with rebound(model_pattern, "Parser", host.parser), rebound(model_pattern, "PythonCompiler", host.compiler), \
            rebound(reference, "Parser", host.parser), rebound(reference, "PythonCompiler", host.compiler):
        caught = []

        def call():
            try:
                return pattern.render_template_dir(runtime_content)
            except Exception as exc:
                caught.append(exc)
                raise

        result = outcome(call)
    if host.raised is not None:
        assert len(caught) == 1 and caught[0] is host.raised
        assert (caught[0].__cause__, caught[0].__context__) == (None, None)
    caught.clear()
    host.raised = None  # and with the exception its traceback, which holds the frames that raised
    assert [document for document in host.documents if document() is not None] == []
    return log, result


def both(*args, **kwargs):
    ours, theirs = render(Ours, *args, **kwargs), render(Theirs, *args, **kwargs)
    assert ours == theirs
    if ours[1][0] == "ok":  # the same objects too: new keys, "prepare" as Python's constant
        assert shape(ours[1][1], args) == shape(theirs[1][1], args)
    return ours


def model_calls(name, processed, pattern_type="vok_model"):
    calls = [("read", "_knowledge_class"), ("read", "target"), ("read", "name"),
             ("load", (), [("target", "T"), ("version", "V1"), ("key", f"design/model/schemas/{name}")])]
    if processed:
        calls += [
            ("parse_output", ({"schema": name},), {}),
            ("generate_python", (name, ("parsed", {"schema": name})), {"key_fields": ["_id"]}),
            ("read", "_knowledge_class_prepare"), ("read", "target"), ("read", "name"), ("read", "pattern_type"),
            ("prepare", (), [("target", "T"), ("version", "V1"),
                             ("key", f"prepare/{pattern_type}/models/{name}.py"), ("value", f"code of {name}")]),
            ("save", ()),
        ]
    return calls


def nodes_for(*names):
    return {f"design/model/schemas/{n}": Node({"schema": n}) for n in names}


def test_main_path_calls_and_result():
    models = [("Customer", "a customer"), ["Missing", "no schema"], ("Order", "an order")]
    log, result = both(models, nodes_for("Customer", "Order"), runtime_content={"any": "thing"})
    assert log == [("read", "models")] + model_calls("Customer", True) + model_calls("Missing", False) \
        + model_calls("Order", True)
    assert result == ("ok", {
        "models/Customer.py": {"prepare": ("saved", "prepare/vok_model/models/Customer.py")},
        "models/Order.py": {"prepare": ("saved", "prepare/vok_model/models/Order.py")},
    })


def test_empty_model_list():
    assert both([], {}) == ([("read", "models")], ("ok", {}))


class FalseByBool:
    def __bool__(self):
        return False


class FalseByLen:
    def __len__(self):
        return 0


@pytest.mark.parametrize("node", [None, False, 0, "", [], {}, FalseByBool(), FalseByLen()],
                         ids=["None", "False", "0", "empty-str", "empty-list", "empty-dict", "bool", "len"])
def test_a_false_schema_node_skips_the_model(node):
    nodes = {"design/model/schemas/A": node, **nodes_for("B")}
    log, result = both([("A", ""), ("B", "")], nodes)
    assert log == [("read", "models")] + model_calls("A", False) + model_calls("B", True)
    assert list(result[1]) == ["models/B.py"]


def test_duplicate_names_replace_the_value_at_the_first_position():
    log, result = both([("A", "1"), ("B", ""), ("A", "2")], nodes_for("A", "B"))
    assert [entry[0] for entry in log].count("save") == 3
    assert list(result[1]) == ["models/A.py", "models/B.py"]


def test_pattern_type_changes_only_prepare_keys():
    log, _ = both([("A", "")], nodes_for("A"), pattern_type="custom")
    assert log == [("read", "models")] + model_calls("A", True, pattern_type="custom")


# (pattern type, model name): texts of every width, an empty one among them
# (a str of the narrowest kind, copied into a wider key).
TEXTS = {
    "empty-type-ucs2-name": ("", "模型"),
    "empty-type-astral-name": ("", "𝓜odel"),
    "empty-type-latin1-name": ("", "Café"),
    "latin1-type-ucs2-name": ("é", "Ωmega"),
    "ucs2-type-ascii-name": ("型", "A"),
    "astral-type-empty-name": ("𝔗", ""),
}


@pytest.mark.parametrize("pattern_type, name", TEXTS.values(), ids=TEXTS.keys())
def test_keys_of_any_text_width(pattern_type, name):
    log, result = both([(name, "")], nodes_for(name), pattern_type=pattern_type)
    assert log == [("read", "models")] + model_calls(name, True, pattern_type=pattern_type)
    assert result == ("ok", {f"models/{name}.py": {"prepare": ("saved", f"prepare/{pattern_type}/models/{name}.py")}})


class Name:
    """A model name that is not a str, counting its renderings."""

    def __init__(self, text):
        self.text, self.formats = text, 0

    def __format__(self, format_spec):
        assert format_spec == ""
        self.formats += 1
        return self.text

    def __eq__(self, other):
        return isinstance(other, Name) and other.text == self.text

    __hash__ = None


def test_non_str_names_are_rendered_afresh_for_each_path():
    processed, skipped = Name("P"), Name("S")
    for cls in (Ours, Theirs):
        processed.formats = skipped.formats = 0
        log, result = render(cls, [(processed, ""), (skipped, "")], nodes_for("P"))
        assert (processed.formats, skipped.formats) == (3, 1)
        generate = [entry for entry in log if entry[0] == "generate_python"]
        assert generate[0][1][0] is processed  # the object itself, not its text
        assert list(result[1]) == ["models/P.py"]
    assert render(Ours, [(7, "")], nodes_for(7))[1] == ("ok", {"models/7.py": {"prepare": ("saved", "prepare/vok_model/models/7.py")}})


def generator_entry():
    yield from Counting(5)


ENTRY_ERRORS = {
    "models-not-iterable": (5, ("TypeError", "'int' object is not iterable")),
    "models-iter-not-iterator": (IterReturnsInt(), ("TypeError", non_iterator(IterReturnsInt))),
    "entry-not-iterable": ([3], ("TypeError", "cannot unpack non-iterable int object")),
    "entry-empty": ([()], ("ValueError", "not enough values to unpack (expected 2, got 0)")),
    "entry-single": ([("A",)], ("ValueError", "not enough values to unpack (expected 2, got 1)")),
    "entry-three": ([("A", "b", "c")], ("ValueError", too_many_values(3))),
    "entry-bad-iter": ([IterReturnsInt()], ("TypeError", non_iterator(IterReturnsInt))),
}


@pytest.mark.parametrize("models, error", ENTRY_ERRORS.values(), ids=ENTRY_ERRORS.keys())
def test_model_list_errors(models, error):
    assert both(models, {}) == ([("read", "models")], ("error",) + error)


def test_entries_of_any_two_item_kind_and_three_draws_at_most():
    log, result = both(["ab", ["C", "d"]], nodes_for("a", "C"))
    assert list(result[1]) == ["models/a.py", "models/C.py"]
    entry = Counting(5)
    assert render(Ours, [entry], {})[1] == ("error", "ValueError", "too many values to unpack (expected 2)")
    assert entry.drawn == 3


# An iteration that fails part way: the model list's, or an entry's.
DRAW_FAILURES = {
    "entry-third-draw": ([("A", ""), FailingOnDraw("B", "b")], "draw 3", ["A"]),
    "entry-second-draw": ([FailingOnDraw("A")], "draw 2", []),
    "model-list-second-draw": (FailingOnDraw(("A", "")), "draw 2", ["A"]),
}


@pytest.mark.parametrize("models, error, rendered", DRAW_FAILURES.values(), ids=DRAW_FAILURES.keys())
def test_an_iteration_failing_part_way_ends_the_call_with_its_error(models, error, rendered):
    log, result = both(models, nodes_for("A", "B"))
    assert result == ("error", "LookupError", error)
    assert log == [("read", "models")] + [entry for m in rendered for entry in model_calls(m, True)]


# The host call that raises, for the first, a middle or the last model.
HOST_FAILURES = {f"{call}-{where}": (call, model) for call in ("generate_python", "prepare", "save")
                 for where, model in (("first", "A"), ("middle", "B"), ("last", "C"))}


@pytest.mark.parametrize("call, model", HOST_FAILURES.values(), ids=HOST_FAILURES.keys())
def test_a_host_failure_ends_the_call_and_earlier_saves_stay_made(call, model):
    """The caller gets the host's exception itself and nothing else: no
    result, no later model loaded; the models before keep their saves."""
    log, result = both([("A", ""), ("B", ""), ("C", "")], nodes_for("A", "B", "C"), fail=(call, model))
    assert result == ("error", "HostError", f"{call} fails for {model}")
    calls = model_calls(model, True)
    failing = next(i for i, entry in enumerate(calls) if entry[0] == call)
    before = "ABC"[:"ABC".index(model)]
    assert log == [("read", "models")] + [entry for m in before for entry in model_calls(m, True)] + calls[:failing + 1]


def test_key_fields_is_a_new_list_for_every_call():
    log, _ = both([("A", ""), ("B", "")], nodes_for("A", "B"))
    assert [entry[2] for entry in log if entry[0] == "generate_python"] == [{"key_fields": ["_id"]}] * 2


def test_parser_is_resolved_at_each_use():
    log = []
    host = Host(log, nodes_for("A", "B"))
    pattern = Ours({}, target="T", name="V1")
    vars(pattern).update(log=log, models=[("A", ""), ("B", "")], _knowledge_class=host.knowledge,
                         _knowledge_class_prepare=host.document)

    class Swapped:
        @staticmethod
        def parse_output(value):
            log.append(("swapped", value))
            return value

    class Swapping:
        @staticmethod
        def generate_python(name, schema, key_fields):
            model_pattern.Parser = Swapped  # takes effect at the next model
            return "code"

    with rebound(model_pattern, "Parser", host.parser), rebound(model_pattern, "PythonCompiler", Swapping):
        pattern.render_template_dir(None)
    assert [entry[0] for entry in log if entry[0] in ("parse_output", "swapped")] == ["parse_output", "swapped"]
    with rebound(model_pattern, "Parser", KeyError), rebound(model_pattern, "PythonCompiler", host.compiler):
        assert outcome(lambda: pattern.render_template_dir(None)) == ("error", "NameError", "name 'Parser' is not defined")
    with rebound(model_pattern, "Parser", host.parser), rebound(model_pattern, "PythonCompiler", KeyError):
        assert outcome(lambda: pattern.render_template_dir(None)) == (
            "error", "NameError", "name 'PythonCompiler' is not defined")

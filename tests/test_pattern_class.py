"""Creation of VokModelPattern, each case in a fresh interpreter with its own host."""

import textwrap
from pathlib import Path

import pytest

from support import FREE_THREADED

PATTERN_FIELD = "\nclass PatternField:\n    def __init__(self, **kwargs):\n        self.kwargs = kwargs\n"

DOC = (
    "Python data model Structure\n"
    "\n"
    "    Input Design Nodes:\n"
    "        * model list: List of (model name, model description)\n"
    "            * each data model is saved in design/model/schemas/<model_name>\n"
    "\n"
    "    Output:\n"
    "        * models/<model_name>.py\n"
    "    "
)


def test_class_with_a_plain_pattern_base(fresh):
    result = fresh(
        """
        import model_pattern as m, vok_composer
        C = m.VokModelPattern
        report({
            "bases": C.__bases__ == (vok_composer.Pattern,), "meta": type(C) is type,
            "names": [C.__name__, C.__qualname__, C.__module__],
            "dict": [k for k in vars(C) if k not in ("__dict__", "__weakref__")],
            "annotations": repr(C.__annotations__), "type_value": C._type_value, "doc": C.__doc__,
            "fields": [C.pattern_type.args, C.pattern_type.kwargs, C.models.args, C.models.kwargs],
            "methods": [repr(C.regularize.__annotations__), repr(C.render_template_dir.__annotations__)],
            "cell": C.regularize.__closure__[0].cell_contents is C,
        })
        """
    )
    assert result["bases"] and result["meta"]
    assert result["names"] == ["VokModelPattern", "VokModelPattern", "model_pattern"]
    assert result["dict"] == ["__module__", "__doc__", "__annotations__", "_type_value", "pattern_type",
                              "models", "regularize", "render_template_dir"]
    assert result["annotations"] == "{'models': <class 'list'>}"
    assert result["type_value"] == "vok_model"
    assert result["doc"] == DOC and len(DOC) == 241
    assert result["fields"] == [
        [], [["description", "Pattern Type"], ["default", "vok_model"]],
        [], [["description", "Python Data Models"], ["node_path", "design/general/data_model_list"]],
    ]
    assert result["methods"] == [
        "{'node_name': <class 'str'>}",
        "{'runtime_content': <class 'dict'>, 'return': <class 'dict'>}",
    ]
    assert result["cell"]



def test_the_strings_of_the_class_are_made_as_pythons(fresh):
    """The field arguments, docstring and method names: interned exactly where
    the compiler interns the same literal or qualified name (the latter from
    3.13 on), compared with the same class written in Python."""
    tests = str(Path(__file__).resolve().parent)
    result = fresh(
        """
        import sys
        sys.path.insert(0, %r)
        import model_pattern as m
        from support import is_interned
        from vok_composer import Pattern, PatternField
        from vok_fields import StringField

        # Compiled as importing a module compiles it (the free-threaded
        # build's compiler interns every str constant there, not in -c code).
        source = "\\n".join([
            "class VokModelPattern(Pattern):",
            "    " + repr(m.VokModelPattern.__doc__),  # the class's documented text
            '    _type_value = "vok_model"',
            '    pattern_type = StringField(description="Pattern Type", default="vok_model")',
            '    models: list = PatternField(description="Python Data Models", node_path="design/general/data_model_list")',
            "    def regularize(self, node_name: str, node_value):",
            "        pass",
            "    def render_template_dir(self, runtime_content: dict) -> dict:",
            "        pass",
        ])
        exec(compile(source, "vok_model_pattern", "exec"))

        def strings(C):
            texts = [C._type_value] + [v for field in (C.pattern_type, C.models) for _, v in field.kwargs]
            texts += [C.__doc__, C.__qualname__, C.regularize.__qualname__, C.render_template_dir.__qualname__]
            return [[text if text is not C.__doc__ else "doc", is_interned(text)] for text in texts]

        report([strings(m.VokModelPattern), strings(VokModelPattern)])
        """ % tests
    )
    ours, theirs = result
    assert ours == theirs
    # (The free-threaded build's compiler interns them all.)
    assert [interned for _, interned in ours][:6] == ([True] * 6 if FREE_THREADED else [True, False, True, False, False, False])


# A metaclass whose __prepare__ returns a recording mapping, which logs the
# type of what is stored (the first sight Python code has of the function
# objects); PRESET entries are in the namespace before the class body runs.
RECORDING_META = """
    log = []
    class Recorder(dict):
        def __setitem__(self, key, value):
            log.append(["set", key, type(value).__name__])
            super().__setitem__(key, value)
        def __getitem__(self, key):
            log.append(["get", key])
            return super().__getitem__(key)
    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kwargs):
            log.append(["prepare", name, [b.__name__ for b in bases], kwargs])
            ns = Recorder()
            dict.update(ns, PRESET)
            return ns
        def __new__(mcls, name, bases, ns, **kwargs):
            log.append(["new", name, type(ns).__name__, "__classcell__" in ns, kwargs])
            return super().__new__(mcls, name, bases, dict(ns))
    class Pattern(metaclass=Meta):
        def regularize(self, node_name, node_value):
            return node_value, None
    log.clear()
"""


def composer_with(preamble, preset="{}"):
    return {"vok_composer/__init__.py": textwrap.dedent(preamble).replace("PRESET", preset) + PATTERN_FIELD}


def test_recording_namespace_sees_body_in_source_order(fresh):
    result = fresh("import model_pattern, vok_composer\nreport(vok_composer.log)\n", composer_with(RECORDING_META))
    assert result == [
        ["prepare", "VokModelPattern", ["Pattern"], {}],
        ["set", "__module__", "str"], ["set", "__doc__", "str"], ["set", "__qualname__", "str"],
        ["set", "__annotations__", "dict"], ["set", "_type_value", "str"],
        ["get", "StringField"], ["set", "pattern_type", "StringField"],
        ["get", "PatternField"], ["set", "models", "PatternField"],
        ["get", "list"], ["get", "__annotations__"],
        ["get", "str"], ["set", "regularize", "function"],
        ["get", "dict"], ["get", "dict"], ["set", "render_template_dir", "function"],
        ["new", "VokModelPattern", "Recorder", False, {}],
    ]


def test_prepared_namespace_entries_shadow_globals_and_builtin_types(fresh):
    preset = "{'StringField': lambda **kw: ('own field', sorted(kw)), 'list': 'L', 'str': 'S', 'dict': 'D'}"
    result = fresh(
        """
        import model_pattern as m
        C = m.VokModelPattern
        report([list(C.pattern_type), C.__annotations__, C.regularize.__annotations__,
                C.render_template_dir.__annotations__])
        """,
        composer_with(RECORDING_META, preset),
    )
    assert result == [
        ["own field", ["default", "description"]],
        {"models": "L"}, {"node_name": "S"}, {"runtime_content": "D", "return": "D"},
    ]


def test_mro_entries_base_sets_orig_bases(fresh):
    result = fresh(
        """
        import model_pattern as m, vok_composer
        C = m.VokModelPattern
        report([C.__bases__ == (vok_composer.Real,), C.__orig_bases__ == (vok_composer.Pattern,),
                vok_composer.seen == [(vok_composer.Pattern,)], C().regularize("x", 1)])
        """,
        {
            "vok_composer/__init__.py": """
                seen = []
                class Real:
                    def regularize(self, node_name, node_value):
                        return node_value, None
                class Alias:
                    def __mro_entries__(self, bases):
                        seen.append(bases)
                        return (Real,)
                Pattern = Alias()
                class PatternField:
                    def __init__(self, **kwargs):
                        pass
            """
        },
    )
    assert result == [True, True, True, [1, None]]


# Each case: the vok_composer package source, and the exception the import raises.
CLASS_FAILURES = {
    "prepare-returns-non-mapping": (
        """
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return 42 if name == "VokModelPattern" else {}
        class Pattern(metaclass=Meta):
            pass
        """,
        "TypeError: Meta.__prepare__() must return a mapping, not int",
    ),
    "prepare-non-mapping-nameless-metaclass": (
        """
        class MetaMeta(type):
            @property
            def __name__(cls):
                raise AttributeError("no name")
        class Meta(type, metaclass=MetaMeta):
            @classmethod
            def __prepare__(mcls, name, bases):
                return object() if name == "VokModelPattern" else {}
        class Pattern(metaclass=Meta):
            pass
        """,
        "TypeError: <metaclass>.__prepare__() must return a mapping, not object",
    ),
    "metaclass-conflict": (
        """
        class M1(type): pass
        class M2(type): pass
        class A(metaclass=M1): pass
        class B(metaclass=M2): pass
        class Both:
            def __mro_entries__(self, bases):
                return (A, B)
        Pattern = Both()
        """,
        "TypeError: metaclass conflict: the metaclass of a derived class must be a (non-strict) "
        "subclass of the metaclasses of all its bases",
    ),
    "mro-entries-raises": (
        """
        class Broken:
            def __mro_entries__(self, bases):
                raise LookupError("entries")
        Pattern = Broken()
        """,
        "LookupError: entries",
    ),
    "mro-entries-not-iterable": (
        """
        class Broken:
            def __mro_entries__(self, bases):
                return 3
        Pattern = Broken()
        """,
        "TypeError: 'int' object is not iterable",
    ),
    "prepare-raises": (
        """
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                if name == "VokModelPattern":
                    raise RuntimeError("prepare")
                return {}
        class Pattern(metaclass=Meta):
            pass
        """,
        "RuntimeError: prepare",
    ),
    "annotations-missing": (
        """
        class Forgetful(dict):
            def __setitem__(self, key, value):
                if key != "__annotations__":
                    super().__setitem__(key, value)
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Forgetful()
        class Pattern(metaclass=Meta):
            pass
        """,
        "NameError: name '__annotations__' is not defined",
    ),
    "annotations-immutable": (
        """
        class Frozen(dict):
            def __setitem__(self, key, value):
                super().__setitem__(key, () if key == "__annotations__" else value)
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Frozen()
        class Pattern(metaclass=Meta):
            pass
        """,
        "TypeError: 'tuple' object does not support item assignment",
    ),
    "namespace-write-raises": (
        """
        class Picky(dict):
            def __setitem__(self, key, value):
                if key == "models":
                    raise KeyError("no models here")
                super().__setitem__(key, value)
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Picky()
        class Pattern(metaclass=Meta):
            pass
        """,
        "KeyError: 'no models here'",
    ),
    "bases-comparison-raises": (
        """
        class Meta(type):
            def __eq__(cls, other):
                raise ArithmeticError("compare")
            __hash__ = type.__hash__
        class Real(metaclass=Meta):
            pass
        class Alias:
            def __mro_entries__(self, bases):
                return (Real,)
        Pattern = Alias()
        """,
        "ArithmeticError: compare",
    ),
    "metaclass-call-raises": (
        """
        class Meta(type):
            def __new__(mcls, name, bases, ns):
                if name == "VokModelPattern":
                    raise OSError("new")
                return super().__new__(mcls, name, bases, ns)
        class Pattern(metaclass=Meta):
            pass
        """,
        "OSError: new",
    ),
    "regularize-called-during-creation": (
        """
        class Pattern:
            def __init_subclass__(cls):
                cls().regularize("design/model/schemas/x", {})
        """,
        "NameError: cannot access free variable '__class__' where it is not associated with a value "
        "in enclosing scope",
    ),
}


@pytest.mark.parametrize("composer, expected", CLASS_FAILURES.values(), ids=CLASS_FAILURES.keys())
def test_class_creation_failures(fresh, composer, expected):
    composer = textwrap.dedent(composer) + PATTERN_FIELD
    result = fresh(
        """
        try:
            import model_pattern
            report("imported")
        except BaseException as exc:
            report([f"{type(exc).__name__}: {exc}", "model_pattern" in sys.modules])
        """,
        {"vok_composer/__init__.py": composer},
    )
    assert result == [expected, False]


def test_field_class_that_raises_stops_before_the_next_field(fresh):
    result = fresh(
        """
        import vok_composer
        try:
            import model_pattern
        except ValueError as exc:
            report([str(exc), vok_composer.calls, "model_pattern" in sys.modules])
        """,
        {
            "vok_fields/__init__.py": "def StringField(**kwargs):\n    raise ValueError('bad field')\n",
            "vok_composer/__init__.py": """
                calls = []
                def PatternField(**kwargs):
                    calls.append(kwargs)
                class Pattern:
                    pass
            """,
        },
    )
    assert result == ["bad field", [], False]


def test_regularize_works_once_the_class_exists(fresh):
    # The metaclass catches the early call's NameError, then the class works.
    result = fresh(
        """
        import model_pattern as m, vok_composer
        report([vok_composer.early, m.VokModelPattern().regularize("n", 5)])
        """,
        {
            "vok_composer/__init__.py": """
                early = []
                class Meta(type):
                    def __new__(mcls, name, bases, ns):
                        cls = super().__new__(mcls, name, bases, ns)
                        if name == "VokModelPattern":
                            try:
                                cls().regularize("n", 1)
                            except NameError as exc:
                                early.append(str(exc))
                        return cls
                class Pattern(metaclass=Meta):
                    def regularize(self, node_name, node_value):
                        return node_value, ""
                class PatternField:
                    def __init__(self, **kwargs):
                        pass
            """
        },
    )
    assert result == [
        ["cannot access free variable '__class__' where it is not associated with a value in enclosing scope"],
        [5, ""],
    ]


# Bases that __mro_entries__ gives: classes whose metaclasses derive from one
# another (M2 from M1; MX apart), a plain class, and an object that is no
# class. Both metaclasses log the calls they get for VokModelPattern.
RESOLVED_BASES_HOST = """
    log = []
    def names(bases):
        return [getattr(b, "__name__", type(b).__name__ + "()") for b in bases]
    class M1(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kwargs):
            if name == "VokModelPattern":
                log.append(["prepare", mcls.__name__, names(bases), kwargs])
            return {}
        def __new__(mcls, name, bases, ns, **kwargs):
            if name == "VokModelPattern":
                log.append(["new", mcls.__name__, names(bases), ns.get("__orig_bases__") == (Pattern,), kwargs])
            return super().__new__(mcls, name, bases, ns)
    class M2(M1):
        pass
    class MX(type):
        pass
    class A(metaclass=M1):
        pass
    class B(metaclass=M2):
        pass
    class X(metaclass=MX):
        pass
    class P:
        pass
    class Plain:
        def __init__(self, *args):
            self.args = args
    item = Plain()
    class Alias:
        def __mro_entries__(self, bases):
            log.append(["entries", names(bases)])
            return ENTRIES
    Pattern = Alias()
"""

# The same class statement in Python, for comparison (its regularize makes no
# use of super(), which would add __classcell__ to the namespace).
PYTHON_CLASS_STATEMENT = '''
class VokModelPattern(Pattern):
    """doc"""
    _type_value = "vok_model"
    pattern_type = StringField(description="Pattern Type", default="vok_model")
    models: list = PatternField(description="Python Data Models", node_path="design/general/data_model_list")
    def regularize(self, node_name: str, node_value):
        pass
    def render_template_dir(self, runtime_content: dict) -> dict:
        pass
'''

RESOLVED_BASES = {
    "derived-metaclass-second": ("(A, B)", "M2"),
    "derived-metaclass-first": ("(B, A)", "M2"),
    "plain-class-then-each-metaclass": ("(P, A, B)", "M2"),
    "derived-then-plain-class": ("(B, P)", "M2"),
    "one-metaclass": ("(A, P)", "M1"),
    "conflict-after-the-winner-moved": ("(A, B, X)", "conflict"),
    "conflict-with-the-first": ("(X, B)", "conflict"),
    "empty": ("()", "type"),
    "non-class-item-alone": ("(item,)", "Plain"),
    "non-class-item-among-classes": ("(A, item)", "conflict"),
}


@pytest.mark.parametrize("entries, metaclass", RESOLVED_BASES.values(), ids=RESOLVED_BASES.keys())
def test_resolved_bases_choose_the_metaclass_as_a_class_statement_does(fresh, entries, metaclass):
    result = fresh(
        """
        import vok_composer
        from vok_composer import Pattern, PatternField
        from vok_fields import StringField

        def made(create):
            try:
                C = create()
            except Exception as exc:
                return [type(exc).__name__, str(exc)]
            if not isinstance(C, type):  # what a metaclass that is no type made of it
                return [type(C).__name__, C.args[0], vok_composer.names(C.args[1]),
                        C.args[2]["__orig_bases__"] == (Pattern,)]
            return [type(C).__name__, vok_composer.names(C.__bases__), C.__orig_bases__ == (Pattern,),
                    C.__annotations__ == {"models": list}, C._type_value]

        def ours():
            import model_pattern
            return model_pattern.VokModelPattern

        def theirs():
            namespace = {"Pattern": Pattern, "PatternField": PatternField, "StringField": StringField}
            exec(%r, namespace)
            return namespace["VokModelPattern"]

        runs = []
        for create in (ours, theirs):
            runs.append([made(create), list(vok_composer.log)])
            vok_composer.log.clear()
        report(runs + ["model_pattern" in sys.modules])
        """ % PYTHON_CLASS_STATEMENT,
        {"vok_composer/__init__.py": textwrap.dedent(RESOLVED_BASES_HOST).replace("ENTRIES", entries)
         + PATTERN_FIELD},
    )
    ours, theirs, imported = result
    assert ours == theirs
    made, log = ours
    assert imported == (made[0] != "TypeError")
    if metaclass == "conflict":
        assert made == ["TypeError", "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                                     "subclass of the metaclasses of all its bases"]
        assert log == [["entries", ["Alias()"]]]
    else:
        assert made[0] == metaclass


# A namespace that refuses one store or one lookup (a non-KeyError, which a
# class body's name lookup never takes for "absent"): the very exception it
# raises reaches the importer, nothing after it runs (no further lookup, no
# metaclass call), and the `__class__` cell of a regularize already stored
# stays empty.
REFUSING_HOST = """
    log, namespaces = [], []
    REFUSED = LookupError("refused")
    class Refusing(dict):
        def __setitem__(self, key, value):
            log.append(["set", key])
            if ["set", key] == REFUSED_ENTRY:
                raise REFUSED
            super().__setitem__(key, value)
        def __getitem__(self, key):
            log.append(["get", key])
            if ["get", key] == REFUSED_ENTRY:
                raise REFUSED
            return super().__getitem__(key)
    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kwargs):
            namespaces.append(Refusing() if name == "VokModelPattern" else {})
            return namespaces[-1]
        def __new__(mcls, name, bases, ns, **kwargs):
            if name == "VokModelPattern":
                log.append(["new"])
            return super().__new__(mcls, name, bases, dict(ns))
    class Real(metaclass=Meta):
        pass
    class Alias:  # a declared base that is no class: __orig_bases__ is stored too
        def __mro_entries__(self, bases):
            return (Real,)
    Pattern = Alias()
"""

CLASS_BODY_LOG = [
    ["set", "__module__"], ["set", "__doc__"], ["set", "__qualname__"], ["set", "__annotations__"],
    ["set", "_type_value"], ["get", "StringField"], ["set", "pattern_type"], ["get", "PatternField"],
    ["set", "models"], ["get", "list"], ["get", "__annotations__"], ["get", "str"], ["set", "regularize"],
    ["get", "dict"], ["get", "dict"], ["set", "render_template_dir"], ["set", "__orig_bases__"], ["new"],
]
REFUSALS = {"-".join(entry): entry for entry in CLASS_BODY_LOG if entry != ["new"]}


@pytest.mark.parametrize("refused", [*REFUSALS.values(), "nothing"], ids=[*REFUSALS, "nothing"])
def test_a_namespace_that_refuses_a_store_or_a_lookup_stops_the_class_there(fresh, refused):
    result = fresh(
        """
        import vok_composer
        try:
            import model_pattern
            outcome = "imported"
        except BaseException as exc:
            outcome = [exc is vok_composer.REFUSED, type(exc).__name__, str(exc), exc.__context__]
        regularize = dict.get(vok_composer.namespaces[-1], "regularize")  # read past the log
        cell = "no regularize"
        if regularize is not None:
            try:
                cell = regularize.__closure__[0].cell_contents.__name__
            except ValueError as exc:
                cell = str(exc)
        report([outcome, vok_composer.log, cell, "model_pattern" in sys.modules])
        """,
        {"vok_composer/__init__.py": textwrap.dedent(REFUSING_HOST).replace("REFUSED_ENTRY", repr(refused))
         + PATTERN_FIELD},
    )
    outcome, log, cell, imported = result
    if refused == "nothing":
        assert [outcome, log, cell, imported] == ["imported", CLASS_BODY_LOG, "VokModelPattern", True]
        return
    assert outcome == [True, "LookupError", "refused", None]
    at = CLASS_BODY_LOG.index(refused)
    assert log == CLASS_BODY_LOG[:at + 1]
    assert not imported
    assert cell == ("no regularize" if at <= CLASS_BODY_LOG.index(["set", "regularize"]) else "Cell is empty")

"""Module initialisation, each case in a fresh interpreter with its own host packages."""

import shutil
import sys
from pathlib import Path

import pytest

import model_pattern
from support import accelerated

# A recording __import__: logs the calls made on behalf of model_pattern, with
# the names already bound in its namespace at the time of each call.
RECORD_IMPORTS = """
    import builtins
    calls = []
    real_import = builtins.__import__
    def recording_import(*args, **kwargs):
        globals_ = args[1] if len(args) > 1 else kwargs.get("globals")
        if isinstance(globals_, dict) and globals_.get("__name__") == "model_pattern":
            module = sys.modules.get("model_pattern")
            calls.append({
                "args": [args[0], None if args[2] is None else "?", list(args[3]), args[4]],
                "nargs": len(args), "kwargs": sorted(kwargs),
                "globals_is_module_dict": module is not None and globals_ is vars(module),
                "bound": [k for k in globals_ if not k.startswith("__")],
            })
        return real_import(*args, **kwargs)
    builtins.__import__ = recording_import
"""


def test_namespace_contents_and_order(fresh):
    result = fresh(
        """
        import copy
        import model_pattern as m
        import vok_fields, vok_composer, vok_composer.parser, vok_compiler_python
        report({
            "names": list(vars(m)),
            "doc": m.__doc__,
            "same": [m.deepcopy is copy.deepcopy, m.StringField is vok_fields.StringField,
                     m.Parser is vok_composer.parser.Parser, m.PatternField is vok_composer.PatternField,
                     m.Pattern is vok_composer.Pattern, m.PythonCompiler is vok_compiler_python.PythonCompiler],
            "in_sys_modules": sys.modules["model_pattern"] is m,
        })
        """
    )
    assert result["names"] == [
        "__name__", "__doc__", "__package__", "__loader__", "__spec__",
        "deepcopy", "StringField", "Parser", "PatternField", "Pattern", "PythonCompiler",
        "regularize_json_schema", "VokModelPattern", "__file__",
    ]
    assert result["doc"] is None
    assert result["same"] == [True] * 6
    assert result["in_sys_modules"]


def test_imports_go_through_builtins_import_in_order(fresh):
    result = fresh([RECORD_IMPORTS, "import model_pattern\nreport(calls)\n"])
    expected = [
        ("copy", ["deepcopy"], []),
        ("vok_fields", ["StringField"], ["deepcopy"]),
        ("vok_composer.parser", ["Parser"], ["deepcopy", "StringField"]),
        ("vok_composer", ["PatternField"], ["deepcopy", "StringField", "Parser"]),
        ("vok_composer", ["Pattern"], ["deepcopy", "StringField", "Parser", "PatternField"]),
        ("vok_compiler_python", ["PythonCompiler"], ["deepcopy", "StringField", "Parser", "PatternField", "Pattern"]),
    ]
    assert [(c["args"][0], c["args"][2], c["bound"]) for c in result] == expected
    for call in result:
        assert call["args"][1] is None and call["args"][3] == 0  # locals None, level 0
        assert call["nargs"] == 5 and call["kwargs"] == []
        assert call["globals_is_module_dict"]  # registered in sys.modules before the imports


FAILURES = {
    "missing-package": (
        {"vok_fields/__init__.py": None},
        "ModuleNotFoundError", "No module named 'vok_fields'",
    ),
    "missing-name": (
        {"vok_composer/__init__.py": "class Pattern: pass\n"},
        "ImportError", "cannot import name 'PatternField' from 'vok_composer' ({path})",
    ),
    "field-raises": (
        {"vok_fields/__init__.py": "def StringField(**kwargs):\n    raise ValueError('no field')\n"},
        "ValueError", "no field",
    ),
    "pattern-deleted-by-a-later-import": (
        {"vok_compiler_python/__init__.py": "import model_pattern\ndel model_pattern.Pattern\nclass PythonCompiler: pass\n"},
        "NameError", "name 'Pattern' is not defined",
    ),
}


@pytest.mark.parametrize("files, error, message", FAILURES.values(), ids=FAILURES.keys())
def test_failed_import_leaves_no_module_behind(fresh, files, error, message):
    result = fresh(
        [RECORD_IMPORTS,
        """
        import gc
        try:
            import model_pattern
        except BaseException as exc:
            failure = [type(exc).__name__, str(exc), getattr(exc, "name", None)]
        gc.collect()
        import vok_composer
        report({
            "failure": failure,
            "in_sys_modules": "model_pattern" in sys.modules,
            "imports": [(c["args"][0], c["args"][2]) for c in calls],
            "compiler_imported": "vok_compiler_python" in sys.modules,
            "composer_file": getattr(vok_composer, "__file__", None) if "vok_composer" in sys.modules else None,
        })
        """],
        files,
    )
    kind, text, _ = result["failure"]
    assert kind == error
    assert text == message.format(path=result["composer_file"])
    assert not result["in_sys_modules"]
    if error == "ImportError":
        # Pattern and PythonCompiler are never imported after the failure.
        assert result["imports"][-1] == ["vok_composer", ["PatternField"]]
        assert not result["compiler_imported"]


def test_failed_import_discards_partial_module_and_retry_succeeds(fresh):
    result = fresh(
        """
        import builtins, gc, weakref
        import vok_composer
        field = vok_composer.PatternField
        del vok_composer.PatternField
        refs = []
        real_import = builtins.__import__
        def watching_import(name, *args):
            if name == "vok_composer" and "model_pattern" in sys.modules:
                module = sys.modules["model_pattern"]
                refs.append((weakref.ref(module), sorted(k for k in vars(module) if not k.startswith("__"))))
            return real_import(name, *args)
        builtins.__import__ = watching_import
        try:
            import model_pattern
        except ImportError as exc:
            first = [str(exc), exc.name, exc.path == vok_composer.__file__]
        builtins.__import__ = real_import
        gc.collect()
        ref, bound = refs[0]
        discarded = ref() is None
        vok_composer.PatternField = field
        import model_pattern
        report({"first": first, "bound_before_failure": bound, "discarded": discarded,
                "retry": [model_pattern.VokModelPattern.__name__, "model_pattern" in sys.modules]})
        """
    )
    assert result["first"][1:] == ["vok_composer", True]
    assert result["bound_before_failure"] == ["Parser", "StringField", "deepcopy"]
    assert result["discarded"]
    assert result["retry"] == ["VokModelPattern", True]


def test_host_module_importing_model_pattern_sees_partial_module(fresh):
    result = fresh(
        """
        import model_pattern, vok_composer.parser as parser
        report({"same": parser.SEEN[0] is model_pattern, "names": parser.SEEN[1]})
        """,
        {
            "vok_composer/parser.py": """
                import model_pattern
                SEEN = (model_pattern, [k for k in vars(model_pattern) if not k.startswith("__")])
                class Parser:
                    pass
            """
        },
    )
    assert result == {"same": True, "names": ["deepcopy", "StringField"]}


def test_import_as_submodule_of_a_package(fresh, tmp_path):
    package = tmp_path / "packages" / "pkg"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    shutil.copy(model_pattern.__file__, package)
    result = fresh(
        """
        import pkg.model_pattern as m
        report([m.__name__, "pkg.model_pattern" in sys.modules, "model_pattern" in sys.modules,
                m.VokModelPattern.__module__, m.regularize_json_schema.__module__])
        """
    )
    assert result == ["pkg.model_pattern", True, False, "pkg.model_pattern", "pkg.model_pattern"]


FROM_IMPORT_CASES = {
    # A module without the attribute: its submodule of that name is imported.
    "submodule-fallback": (
        {"vok_composer/parser.py": None, "vok_composer/parser/__init__.py": "",
         "vok_composer/parser/Parser.py": "KIND = 'submodule'\n"},
        "type(model_pattern.Parser).__name__ + ':' + model_pattern.Parser.KIND",
        "module:submodule",
    ),
    # Not a module: plain attribute access.
    "non-module-attribute": (
        {"vok_composer/parser.py": "import sys\nclass _P:\n    Parser = 'attr'\nsys.modules[__name__] = _P()\n"},
        "model_pattern.Parser",
        "attr",
    ),
    # The submodule's own code raises a ModuleNotFoundError whose `name` cannot
    # be read: not the import system's "no such submodule", so it stays.
    "submodule-raising-an-unreadable-name": (
        {"vok_composer/parser.py": None, "vok_composer/parser/__init__.py": "",
         "vok_composer/parser/Parser.py": (
             "class Odd(ModuleNotFoundError):\n    name = property(lambda self: 1 / 0)\nraise Odd('odd')\n")},
        None,
        "odd",
    ),
    # Not a module and no such attribute: the from-import error with its fallbacks.
    "non-module-missing": (
        {"vok_composer/parser.py": "import sys\nsys.modules[__name__] = object()\n"},
        None,
        "cannot import name 'Parser' from '<unknown module name>' (unknown location)",
    ),
}


@pytest.mark.parametrize("files, expression, expected", FROM_IMPORT_CASES.values(), ids=FROM_IMPORT_CASES.keys())
def test_from_import_rule(fresh, files, expression, expected):
    # An __import__ that ignores the from-list, so that the module's own rule decides.
    script = """
        import builtins, importlib
        real_import = builtins.__import__
        def plain_import(name, globals=None, locals=None, fromlist=(), level=0):
            if isinstance(globals, dict) and globals.get("__name__") == "model_pattern":
                importlib.import_module(name)
                return sys.modules[name]
            return real_import(name, globals, locals, fromlist, level)
        builtins.__import__ = plain_import
        try:
            import model_pattern
            report(eval(EXPR))
        except ImportError as exc:
            report(str(exc))
    """.replace("EXPR", repr(expression))
    assert fresh(script, files) == expected


def test_a_submodule_not_found_from_its_own_code_leaves_nothing_of_it_alive(fresh):
    """The from-list's submodule runs and raises ModuleNotFoundError naming
    itself, which the import swallows: its traceback, and the module's frame
    and globals it holds, go with it, as they go in Python code."""
    files = {"vok_composer/parser.py": None, "vok_composer/parser/__init__.py": "",
             "vok_composer/parser/Parser.py": (
                 "import builtins, weakref\nclass Marker:\n    pass\nmarker = Marker()\n"
                 "builtins.markers.append(weakref.ref(marker))\nraise ModuleNotFoundError('gone', name=__name__)\n")}
    script = """
        import builtins, gc
        builtins.markers = []
        try:
            import model_pattern
            failed = None
        except ImportError as exc:
            failed = type(exc).__name__
        gc.collect()
        report([failed, len(builtins.markers) > 0, [ref() is None for ref in builtins.markers]])
    """
    failed, ran, freed = fresh(script, files)
    assert failed == "ImportError" and ran and all(freed)


# --- the import in an unusual environment -----------------------------------------

# Helpers of the child: a key that makes a namespace lookup raise, met ahead
# of the name it shadows (the same hash, compared before the name is found).
UNUSUAL_PRELUDE = """
    import builtins, copy, importlib, types
    sys.path.insert(0, TESTS)
    import vok_fields, vok_composer, vok_composer.parser, vok_compiler_python
    from support import FastCopyCounter, fingerprint, outcome

    def wrapper(function):
        return lambda *args, **kwargs: function(*args, **kwargs)

    class Raising:
        armed = False
        def __init__(self, name):
            self.hash = hash(name)
        def __hash__(self):
            return self.hash
        def __eq__(self, other):
            if Raising.armed:
                raise LookupError("compared")
            return False

    def shadow(namespace, name):
        # Removed and put back, so that the raising key comes first in the
        # name's probe sequence.
        value = namespace.pop(name)
        namespace[Raising(name)] = None
        namespace[name] = value
        Raising.armed = True

    def unshadow(namespace):
        Raising.armed = False
        for key in [k for k in namespace if type(k) is Raising]:
            del namespace[key]

    class Module(types.ModuleType):
        pass

    saved = {"copy": dict(vars(copy)), "builtins": dict(vars(builtins))}
    # The same imports in Python code: the reference module's, run as a
    # module runs (importing it anew would itself need `__import__`).
    with open(TESTS + "/reference.py") as source:
        reference_code = compile(source.read(), "reference.py", "exec")
    reference = types.ModuleType("reference")
"""

# Puts the copy module and the builtins back as they were, before the calls
# (which need `id` and `__import__` whatever the import met).
UNUSUAL_RUN = """
    def imported(load):
        result = outcome(load)
        return ["ok"] if result[0] == "ok" else list(result)
    ours = imported(lambda: importlib.import_module("model_pattern"))
    theirs = imported(lambda: exec(reference_code, vars(reference)))
    unshadow(vars(builtins))
    unshadow(vars(copy))
    copy.__class__ = types.ModuleType
    for namespace, names in (vars(copy), saved["copy"]), (vars(builtins), saved["builtins"]):
        for name in [name for name in namespace if name not in names]:
            del namespace[name]
        namespace.update(names)
    calls = None
    if ours == theirs == ["ok"]:
        import model_pattern
        schema = lambda: {"properties": {"_id": {"type": "string"}, "a": {"type": "object", "k": [1, 2.5]}}}
        with FastCopyCounter() as counter:
            first = fingerprint(model_pattern.regularize_json_schema, schema())
        calls = [first, fingerprint(reference.regularize_json_schema, schema()), [counter.made, counter.abandoned]]
    report([ours, theirs, calls])
"""

# Python code that reads the atomic types from the dispatch table (to 3.13)
# or from a set of them (3.14 on).
ATOMIC = "_deepcopy_atomic" if sys.version_info < (3, 14) else "_atomic_types"

# what the import meets -> does the module copy by itself afterwards?
UNUSUAL = {
    "as it is": ("", True),
    "copy without deepcopy": ("del copy.deepcopy", False),
    "copy without _deepcopy_dict": ("del copy._deepcopy_dict", False),
    "copy without _deepcopy_list": ("del copy._deepcopy_list", False),
    f"copy without {ATOMIC}": (f"del copy.{ATOMIC}", False),
    "copy without _keep_alive": ("del copy._keep_alive", False),
    "copy without _deepcopy_dispatch": ("del copy._deepcopy_dispatch", False),
    "_deepcopy_dict a wrapper": ("copy._deepcopy_dict = wrapper(copy._deepcopy_dict)", False),
    "_deepcopy_list copying items through a wrapper": (
        "copy._deepcopy_list.__defaults__ = (wrapper(copy.deepcopy),)", False),
    "_deepcopy_dispatch a dict subclass": (
        "copy._deepcopy_dispatch = type('D', (dict,), {})(copy._deepcopy_dispatch)", False),
    "lookup of _deepcopy_dict in copy raises": ("shadow(vars(copy), '_deepcopy_dict')", False),
    "copy.deepcopy from the module's __getattr__": (
        "f = copy.deepcopy\ndel copy.deepcopy\ncopy.__getattr__ = lambda name: f", False),
    "copy's __getattr__ raising for deepcopy": (
        "del copy.deepcopy\ndef fail(name):\n    raise (LookupError if name == 'deepcopy' else AttributeError)(name)\n"
        "copy.__getattr__ = fail", False),
    "copy.deepcopy a property giving the standard one": (
        "f = copy.deepcopy\nModule.deepcopy = property(lambda self: f)\ncopy.__class__ = Module", True),
    "copy.deepcopy a property giving a wrapper": (
        "f = wrapper(copy.deepcopy)\nModule.deepcopy = property(lambda self: f)\ncopy.__class__ = Module", False),
    "copy.deepcopy a property raising": (
        "def fail(self):\n    raise LookupError('property')\nModule.deepcopy = property(fail)\ncopy.__class__ = Module",
        False),
    "builtins without id": ("del builtins.id", False),
    "builtins id a wrapper": ("builtins.id = wrapper(id)", False),
    "lookup of id in builtins raises": ("shadow(vars(builtins), 'id')", False),
    "builtins without __import__": ("del builtins.__import__", False),
    "lookup of __import__ in builtins raises": ("shadow(vars(builtins), '__import__')", False),
    # What a host module that deletes the name from model_pattern does.
    "deepcopy deleted from the module by a later import": (
        "real_import = builtins.__import__\n"
        "def deleting(name, globals=None, *args):\n"
        "    if name == 'vok_fields' and isinstance(globals, dict):\n"
        "        globals.pop('deepcopy', None)\n"
        "    return real_import(name, globals, *args)\n"
        "builtins.__import__ = deleting", False),
}


# `id` in the builtins replaced before the first import and left so: the
# copy module's deepcopy calls the replacement (one that cannot take a dict
# here), and so must the module's calls.
@pytest.mark.parametrize("replacement", ["hash", "lambda x: hash(x)"],
                         ids=["another built-in function", "a Python function"])
def test_a_builtin_id_replaced_before_the_import_is_met_by_every_copy(fresh, replacement):
    ours, theirs = fresh(f"""
        import builtins
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import vok_fields, vok_composer, vok_composer.parser, vok_compiler_python, reference
        from support import outcome
        real_id, builtins.id = builtins.id, {replacement}
        import model_pattern
        calls = [outcome(lambda: f({{"properties": {{"a": {{"type": "string"}}}}}}))
                 for f in (model_pattern.regularize_json_schema, reference.regularize_json_schema)]
        builtins.id = real_id
        report([list(call) if call[0] == "error" else ["ok"] for call in calls])
    """)
    assert ours == theirs and ours[0] == "error"


@pytest.mark.parametrize("change, fast", UNUSUAL.values(), ids=UNUSUAL.keys())
def test_import_in_an_unusual_environment(fresh, change, fast):
    # The import succeeds where `from copy import deepcopy` in Python code
    # does and fails as it fails; the fast copy stays off unless the copy
    # module it met was the standard one; the calls give Python's results.
    ours, theirs, calls = fresh(
        [f"TESTS = {str(Path(__file__).parent)!r}\n", UNUSUAL_PRELUDE, change + "\n", UNUSUAL_RUN])
    assert ours == theirs
    if ours == ["ok"]:
        first, expected, counts = calls
        assert first == expected
        assert counts == [1 if fast and accelerated("fast_copy") else 0, 0]

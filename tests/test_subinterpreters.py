"""The module in subinterpreters.

It is single-phase: an interpreter that shares the main one's lock gets, on
`import model_pattern`, a module object holding a copy of the namespace,
while the functions and the class stay the first import's, their globals the
first module's namespace. Every call must resolve its globals from that
namespace as it is at the moment of use, whichever interpreter rebound or
deleted a name there. Interpreters with a lock of their own (and every
subinterpreter of the free-threaded build) refuse the module.

Each case runs in a fresh interpreter process. The subinterpreters write what
they see to a file, which the process reports. Cases that the Python
reference can play (each interpreter then has its own copy of it) run for
both. Where a case stands for the shared namespace itself, the expectation
is what the Python code gives with its namespace in the same state.
"""

import sys
import sysconfig

import pytest

import interruptions
from support import accelerated

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
TESTS = str(__import__("pathlib").Path(__file__).resolve().parent)

pytestmark = [
    pytest.mark.skipif(sys.version_info < (3, 11), reason="3.11 on"),
]

# Starting, running and ending subinterpreters with the private modules each
# version has (3.11, 3.12: _xxsubinterpreters; 3.13 on: _interpreters). A
# legacy interpreter shares the main one's lock; an isolated one has its own.
# run() raises RuntimeError with the failure's type and text.
PRELUDE = """
import json, os, sys
OUT = os.path.abspath("seen.jsonl")
try:
    import _interpreters as _i

    def create(kind="legacy"):
        return _i.create(kind)

    def run(interp, code):
        failed = _i.run_string(interp, code)
        if failed is not None:
            raise RuntimeError(f"{failed.type.__name__}: {failed.msg}")
except ImportError:
    import _xxsubinterpreters as _i

    def create(kind="legacy"):
        return _i.create(isolated=kind == "isolated")

    def run(interp, code):
        try:
            _i.run_string(interp, code)
        except _i.RunFailedError as exc:
            kind, _, text = str(exc).partition(": ")
            raise RuntimeError(kind.split("'")[1].rpartition(".")[2] + ": " + text) from None

destroy = _i.destroy

def seen():
    with open(OUT) as f:
        return [json.loads(line) for line in f]

# What a subinterpreter runs first: `target` is the module or the Python
# reference, `note(...)` appends to what the process reports.
SUB = f'''
import json, sys
sys.path.insert(0, {TESTS!r})
def note(*value):
    with open({OUT!r}, "a") as f:
        f.write(json.dumps(value) + "\\\\n")
def outcome(call):
    try:
        return ["ok", call()]
    except Exception as exc:
        return ["error", type(exc).__name__, str(exc)]
'''

def sub_target(target):
    if target == "module":
        return SUB + "import model_pattern as target\\n"
    return SUB + "import reference as target\\n"

def outcome(call):
    try:
        return ["ok", call()]
    except Exception as exc:
        return ["error", type(exc).__name__, str(exc)]

sys.path.insert(0, TESTS)
"""

SCHEMA = {"properties": {"_id": {"type": "string"}, "a": {"type": "object"}}}
REGULARISED = {
    "properties": {"id": {"type": "string"}, "a": {"$ref": "#/definitions/a"}},
    "definitions": {"a": {"type": "object"}},
}
NAME_ERROR = ["error", "NameError", "name 'deepcopy' is not defined"]

needs_shared_lock = pytest.mark.skipif(
    FREE_THREADED, reason="every subinterpreter of the free-threaded build refuses the module (tested below)"
)


def script(target, body):
    """The child's source: the prelude, then `target` (the module, the Python
    reference, or None for neither) imported in the main interpreter."""
    imports = {"module": "import model_pattern as target\n", "reference": "import reference as target\n", None: ""}
    return [f"TESTS = {TESTS!r}\nSCHEMA = {SCHEMA!r}\n", PRELUDE, imports[target], body]


@needs_shared_lock
@pytest.mark.parametrize("target", ["module", "reference"])
def test_used_in_a_subinterpreter_after_the_main_one(fresh, target):
    body = f"""
    main = target.regularize_json_schema(SCHEMA)
    sub = create()
    run(sub, sub_target({target!r}) + f"note(target.regularize_json_schema({{SCHEMA!r}}))")
    destroy(sub)
    report([main] + seen())
    """
    assert fresh(script(target, body)) == [REGULARISED, [REGULARISED]]


@needs_shared_lock
def test_imported_first_in_a_subinterpreter(fresh):
    body = """
    first = create()
    run(first, sub_target("module") + f"note(target.regularize_json_schema({SCHEMA!r}))")
    import model_pattern
    note_main = model_pattern.regularize_json_schema(SCHEMA)
    destroy(first)
    del model_pattern.regularize_json_schema.__globals__["deepcopy"]
    report([note_main, outcome(lambda: model_pattern.regularize_json_schema(SCHEMA))] + seen())
    """
    assert fresh(script(None, body)) == [REGULARISED, NAME_ERROR, [REGULARISED]]


@needs_shared_lock
@pytest.mark.parametrize("target", ["module", "reference"])
def test_a_rebinding_made_in_a_subinterpreter_is_seen_there(fresh, target):
    code = """
    fn = target.regularize_json_schema
    standard = fn.__globals__["deepcopy"]
    note(outcome(lambda: fn(SCHEMA)))
    calls = []
    def spy(x):
        calls.append(x)
        return {"properties": {}}
    fn.__globals__["deepcopy"] = spy
    note(outcome(lambda: fn(SCHEMA)), len(calls))
    del fn.__globals__["deepcopy"]
    note(outcome(lambda: fn(SCHEMA)))
    fn.__globals__["deepcopy"] = standard
    note(outcome(lambda: fn(SCHEMA)))
    """
    body = f"""
    target.regularize_json_schema(SCHEMA)
    sub = create()
    run(sub, sub_target({target!r}) + f"SCHEMA = {{SCHEMA!r}}\\n" + {code!r}.replace("\\n    ", "\\n"))
    destroy(sub)
    report(seen())
    """
    assert fresh(script(target, body)) == [
        [["ok", REGULARISED]],
        [["ok", {"properties": {}}], 1],
        [NAME_ERROR],
        [["ok", REGULARISED]],
    ]


@needs_shared_lock
def test_the_shared_namespace_changed_by_either_interpreter_is_seen_by_the_other(fresh):
    # The functions' namespace is the first module's in every interpreter:
    # a name deleted or rebound in one is gone or rebound for the other's
    # next call. (Rebound to a built-in of the interpreter that runs the
    # call, so that no interpreter runs another's Python code.)
    body = """
    fn = target.regularize_json_schema
    ns = fn.__globals__
    standard = ns["deepcopy"]
    fn(SCHEMA)
    sub = create()
    sub_code = sub_target("module") + "fn = target.regularize_json_schema\\n"
    run(sub, sub_code + f"note(outcome(lambda: fn({SCHEMA!r})))")
    del ns["deepcopy"]
    run(sub, "note(outcome(lambda: fn({'properties': {}})))")
    ns["deepcopy"] = standard
    run(sub, "note(outcome(lambda: fn({'properties': {}})))")
    run(sub, "del fn.__globals__['deepcopy']")
    main_after_sub_deleted = outcome(lambda: fn(SCHEMA))
    run(sub, "fn.__globals__['deepcopy'] = len")
    main_after_sub_rebound = outcome(lambda: fn(SCHEMA))
    ns["deepcopy"] = standard
    main_restored = outcome(lambda: fn(SCHEMA))
    destroy(sub)
    report([seen(), main_after_sub_deleted, main_after_sub_rebound, main_restored])
    """
    assert fresh(script("module", body)) == [
        [[["ok", REGULARISED]], [NAME_ERROR], [["ok", {"properties": {}}]]],
        NAME_ERROR,
        ["error", "TypeError", "'int' object is not subscriptable"],
        ["ok", REGULARISED],
    ]


# The interpreter's own hazard, with no module code involved: the main
# interpreter's Python code (copy.deepcopy, reached through the shared
# namespace) run in a subinterpreter that is then destroyed crashes its next
# run (3.12, 3.13: the code's specialised instructions keep objects of the
# destroyed interpreter). The module's own copy stands in for it on JSON data
# and runs no Python code; a build without it calls the real one.
needs_the_copy_made_here = pytest.mark.skipif(
    not accelerated("fast_copy"),
    reason="without the fast copy a subinterpreter runs the main interpreter's copy.deepcopy, "
    "which the interpreter itself cannot run again once that subinterpreter has ended",
)


@needs_shared_lock
@needs_the_copy_made_here
@pytest.mark.parametrize("target", ["module", "reference"])
def test_interpreters_made_used_and_destroyed_in_turn(fresh, target):
    # Each leaves the main interpreter's view sound: a deletion and a
    # rebinding made there afterwards are seen by its next calls.
    body = f"""
    fn = target.regularize_json_schema
    results = [fn(SCHEMA)]
    for _ in range(3):
        sub = create()
        run(sub, sub_target({target!r}) + f"note(target.regularize_json_schema({{SCHEMA!r}}))")
        destroy(sub)
        results.append(fn(SCHEMA))
    standard = fn.__globals__["deepcopy"]
    del fn.__globals__["deepcopy"]
    after_delete = outcome(lambda: fn(SCHEMA))
    fn.__globals__["deepcopy"] = len
    after_rebind = outcome(lambda: fn(SCHEMA))
    fn.__globals__["deepcopy"] = standard
    report([results, seen(), after_delete, after_rebind, outcome(lambda: fn(SCHEMA))])
    """
    assert fresh(script(target, body)) == [
        [REGULARISED] * 4,
        [[REGULARISED]] * 3,
        NAME_ERROR,
        ["error", "TypeError", "'int' object is not subscriptable"],
        ["ok", REGULARISED],
    ]


# The pattern's methods in a subinterpreter, each with the global it reads
# rebound there: stand-ins made in the subinterpreter itself.
METHOD_CODE = """
fn_globals = target.regularize_json_schema.__globals__
cls = [v for k, v in vars(target).items() if k in ("VokModelPattern", "PyModelPattern")][0]
pattern = cls.__new__(cls)
calls = []
def spy(schema):
    calls.append(sorted(schema))
    return "regularised"
fn_globals["regularize_json_schema"] = spy
note("regularize", outcome(lambda: cls.regularize(pattern, "design/model/schemas/m", {"properties": {}})), calls)

class Parser:
    @staticmethod
    def parse_output(value):
        return ["parsed", value]
class PythonCompiler:
    @staticmethod
    def generate_python(name, schema, **kwargs):
        return f"code of {name}: {schema} {kwargs}"
class Saved:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
    def save(self):
        return sorted(self.kwargs.items())
class Node:
    value = {"properties": {}}
class Knowledge:
    @staticmethod
    def load(**kwargs):
        return Node()
fn_globals["Parser"], fn_globals["PythonCompiler"] = Parser, PythonCompiler
pattern.__dict__.update(models=[("m", "a model")], _knowledge_class=Knowledge, _knowledge_class_prepare=Saved,
                        target="t", name="v", pattern_type="vok_model")
note("render", outcome(lambda: cls.render_template_dir(pattern, {})))
"""


@needs_shared_lock
@pytest.mark.parametrize("target", ["module", "reference"])
def test_methods_in_a_subinterpreter_see_their_names_rebound_there(fresh, target):
    body = f"""
    sub = create()
    run(sub, sub_target({target!r}) + {METHOD_CODE!r})
    destroy(sub)
    report(seen())
    """
    result = fresh(script(target, body))
    code = "code of m: ['parsed', {'properties': {}}] {'key_fields': ['_id']}"
    assert result == [
        ["regularize", ["ok", ["regularised", None]], [["properties"]]],
        ["render", ["ok", {"models/m.py": {"prepare": [
            ["key", "prepare/vok_model/models/m.py"], ["target", "t"], ["value", code], ["version", "v"]]}}]],
    ]


REFUSED = "ImportError: module model_pattern does not support loading in subinterpreters"


REFUSING = [
    pytest.param("isolated", True, id="isolated-imported-in-main", marks=pytest.mark.skipif(
        sys.version_info < (3, 12), reason="3.12 on: interpreters with a lock of their own")),
    pytest.param("isolated", False, id="isolated-not-in-main", marks=pytest.mark.skipif(
        sys.version_info < (3, 12), reason="3.12 on: interpreters with a lock of their own")),
    pytest.param("legacy", True, id="free-threaded-legacy", marks=pytest.mark.skipif(
        not FREE_THREADED, reason="the free-threaded build")),
]


@pytest.mark.parametrize(("kind", "imported_in_main"), REFUSING)
def test_the_interpreters_that_refuse_the_module(fresh, kind, imported_in_main):
    """An interpreter with a lock of its own, and every subinterpreter of the
    free-threaded build: the interpreter's ImportError, never a crash."""
    body = f"""
    if {imported_in_main!r}:
        import model_pattern
    sub = create({kind!r})
    try:
        run(sub, "import model_pattern")
        result = "imported"
    except RuntimeError as exc:
        result = str(exc)
    destroy(sub)
    report(result)
    """
    assert fresh(script("reference", body)) == REFUSED


@pytest.mark.skipif(sys.version_info < (3, 12), reason="3.12 on: interpreters with a lock of their own")
@pytest.mark.skipif(
    sys.version_info[:3] == (3, 13, 0),
    reason="3.13.0 itself crashes (double free) when a single-phase init fails in an isolated interpreter",
)
def test_a_failing_init_in_an_isolated_interpreter_raises(fresh):
    # The host framework is missing: whichever error the interpreter gives,
    # the import fails with an ImportError and nothing crashes.
    body = """
    sub = create("isolated")
    try:
        run(sub, "import model_pattern")
        result = "imported"
    except RuntimeError as exc:
        result = str(exc).partition(":")[0]
    destroy(sub)
    report(result)
    """
    assert fresh(script(None, body), files={"vok_fields/__init__.py": None}) in ("ImportError", "ModuleNotFoundError")


@needs_shared_lock
@pytest.mark.skipif(sys.version_info < (3, 12), reason="3.12 on: dict watchers")
def test_a_watcher_registered_later_is_told_nothing_of_the_modules_dicts(fresh):
    # The module used first in a subinterpreter, which then ends; a watcher
    # registered in the main interpreter afterwards (the test C API's, which
    # records what it is told) must not be told of changes to the dicts the
    # module watches, which it never asked to watch.
    pytest.importorskip("_testcapi")
    body = """
    import _testcapi
    sub = create()
    # (A shallow copy there: no Python code of the main interpreter's runs in
    # an interpreter that then ends.)
    run(sub, sub_target("module") + "\\n".join([
        "ns = target.regularize_json_schema.__globals__",
        "standard, ns['deepcopy'] = ns['deepcopy'], dict",
        f"target.regularize_json_schema({SCHEMA!r})",
        "ns['deepcopy'] = standard",
    ]))
    destroy(sub)
    import model_pattern
    model_pattern.regularize_json_schema(SCHEMA)
    watcher = _testcapi.add_dict_watcher(0)
    ns = model_pattern.regularize_json_schema.__globals__
    standard = ns["deepcopy"]
    ns["deepcopy"] = len
    ns["deepcopy"] = standard
    vars(__import__("builtins"))["len"] = abs
    vars(__import__("builtins"))["len"] = len
    vars(sys.modules["copy"])["deepcopy"] = len
    vars(sys.modules["copy"])["deepcopy"] = standard
    told = _testcapi.get_dict_watcher_events()
    _testcapi.clear_dict_watcher(watcher)
    report(told)
    """
    assert fresh(script(None, body)) == []


# Calls interrupted by an exception set for their thread, in a subinterpreter:
# on the thread that runs the interpreter's code and on one started there
# (tests/interruptions.py runs them; `thread` is its choice of thread). On
# neither may the module leave what it made to the main interpreter's
# pending calls: it is freed there and then, before the caller has the
# exception; what the Python frames hold (the real copy's, the reference's)
# is freed as the caller's `except` block ends. Every finalizer runs on the
# calling thread, in the subinterpreter.
def interrupted_log(case, target):
    copies = {"fast copy": 0, "render loop": 1}.get(case, interruptions.COPIES)
    freed = ["freed here"] * copies
    at_once = target == "module" and case in ("key pass", "embed pass", "render loop")
    return (freed + ["caught"] if at_once else ["caught"] + freed) + ["settled", "references kept: 0"]


@needs_shared_lock
@pytest.mark.parametrize("thread", ["this", "new"], ids=["its-first-thread", "a-thread-it-started"])
@pytest.mark.parametrize("target", ["module", "reference"])
@pytest.mark.parametrize("case", interruptions.CASES)
def test_a_call_interrupted_in_a_subinterpreter_frees_what_it_made_there_at_once(fresh, case, target, thread):
    body = f"""
    sub = create()
    run(sub, sub_target({target!r}) + "import interruptions\\n" +
        "note(interruptions.interrupted(target, {case!r}, {thread!r}))")
    destroy(sub)
    report(seen())
    """
    assert fresh(script(None, body)) == [[interrupted_log(case, target)]]

"""The demo end to end, its handling of broken design input, and the stand-in
host's refusal to write outside its output and prepare directories."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from vok_composer.knowledge import DesignError, PrepareStore, write_template_dir

ROOT = Path(__file__).resolve().parent.parent
DESIGN = ROOT / "examples" / "design"

pytestmark = pytest.mark.no_leak_hunt  # writes files; runs the demo in a child process


def run_demo(design, output, cwd=None):
    return subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--design", str(design),
                           "--output", str(output)], capture_output=True, text=True, timeout=120, cwd=cwd)


def test_demo_generates_importable_modules(tmp_path):
    done = run_demo(DESIGN, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "3 models, 9 classes, 31 fields, 3 files written"
    assert sorted(p.name for p in (tmp_path / "out" / "models").iterdir()) == ["Customer.py", "Order.py", "Product.py"]
    namespace = {}
    exec((tmp_path / "out" / "models" / "Order.py").read_text(), namespace)
    order = namespace["Order"](id="o1", customer_id="c1", lines=[namespace["OrderLine"]("p1", 2)])
    assert order.__key_fields__ == ("id",) and order.total is None


def test_demo_takes_relative_folders(tmp_path):
    shutil.copytree(DESIGN, tmp_path / "design")
    done = run_demo("design", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "  models/Order.py: OrderLine, Money, Shipping, Order" in done.stdout.splitlines()


def broken_design(tmp_path, change):
    design = tmp_path / "design"
    shutil.copytree(DESIGN, design)
    change(design)
    return design


def add_model(name):
    def change(design):
        models = json.loads((design / "data_model_list.json").read_text())
        (design / "data_model_list.json").write_text(json.dumps(models + [[name, "bad"]]))
    return change


def edit_schema(model, edit):
    def change(design):
        path = design / "schemas" / f"{model}.json"
        schema = json.loads(path.read_text())
        edit(schema)
        path.write_text(json.dumps(schema))
    return change


def nested_property(model, levels):
    """A property of `levels` nested arrays, written as text: encoding it
    would meet the C stack's limit before the demo's reader does."""
    def change(design):
        path = design / "schemas" / f"{model}.json"
        schema = json.loads(path.read_text())
        schema["properties"]["a"] = "NESTED"
        nested = '{"type": "array", "items": ' + "[" * levels + "]" * levels + "}"
        path.write_text(json.dumps(schema).replace('"NESTED"', nested))
    return change


def list_twice(design):
    models = json.loads((design / "data_model_list.json").read_text())
    (design / "data_model_list.json").write_text(json.dumps(models + [models[0]]))


BROKEN = {
    "missing-schema": (lambda d: (d / "schemas" / "Order.json").unlink(), "Order.json: file not found"),
    "invalid-json": (lambda d: (d / "schemas" / "Product.json").write_text("{oops"), "Product.json: invalid JSON"),
    "escaping-name": (add_model("../../escaped"), "model '../../escaped'"),
    "absolute-name": (add_model("/tmp/escaped"), "model '/tmp/escaped'"),
    "bad-schema": (lambda d: (d / "schemas" / "Customer.json").write_text("[]"),
                   "design/model/schemas/Customer: expected a JSON schema object"),
    "property-not-an-object": (edit_schema("Order", lambda s: s["properties"].update(a=5)),
                               "design/model/schemas/Order: property 'a' is not a JSON schema object"),
    "definitions-not-an-object": (edit_schema("Order", lambda s: s.update(definitions=[])),
                                  "design/model/schemas/Order: \"definitions\" is not an object"),
    "required-not-a-list": (edit_schema("Order", lambda s: s.update(required=5)),
                            "design/model/schemas/Order: \"required\" is not a list"),
    # Python's recursion limit stops regularising it; a debug build's tighter
    # C stack limit may stop reading it first: either way, one line.
    "nested-too-deeply": (nested_property("Order", 700), "nested too deeply"),
    "colliding-definitions": (
        edit_schema("Order", lambda s: s["properties"].update({"a b": {"type": "object"}, "a-b": {"type": "object"}})),
        "model 'Order': definitions 'a b' and 'a-b' would both be AB"),
    "definition-colliding-with-model": (
        edit_schema("Order", lambda s: s["properties"].update(order={"type": "object"})),
        "model 'Order': definition 'order' and the model itself would both be Order"),
    "colliding-properties": (edit_schema("Order", lambda s: s["properties"].update({"x-y": {}, "x_y": {}})),
                             "model 'Order': class Order: properties 'x-y' and 'x_y' would both be x_y"),
    "model-listed-twice": (list_twice, "model 'Customer' is listed twice"),
    "empty-model-name": (add_model(""), "entry 4 has an empty model name"),
}


@pytest.mark.parametrize("change, message", BROKEN.values(), ids=BROKEN.keys())
def test_broken_design_fails_cleanly(tmp_path, change, message):
    output = tmp_path / "out"
    done = run_demo(broken_design(tmp_path, change), output)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: ") and message in lines[0], done.stderr
    assert not output.exists()
    assert not (tmp_path / "escaped.py").exists() and not Path("/tmp/escaped.py").exists()


@pytest.mark.parametrize("path", ["models/../../escaped.py", "/tmp/escaped.py", "models/../../../x/../escaped.py"])
def test_writer_refuses_paths_outside_the_output_directory(tmp_path, path):
    store = PrepareStore()
    store.save("k", "code")
    template = {"models/Fine.py": {"prepare": {"key": "k"}}, path: {"prepare": {"key": "k"}}}
    with pytest.raises(DesignError, match="escapes"):
        write_template_dir(template, tmp_path / "out", store)
    assert not (tmp_path / "out").exists()  # checked before anything is written
    assert not (tmp_path / "escaped.py").exists()


def test_prepare_store_refuses_keys_outside_its_directory(tmp_path):
    store = PrepareStore(tmp_path / "prepare")
    assert store.save("prepare/vok_model/models/A.py", "code")["path"].endswith("models/A.py")
    with pytest.raises(DesignError, match="escapes"):
        store.save("prepare/vok_model/models/../../../../escaped.py", "code")
    assert not (tmp_path / "escaped.py").exists()


@pytest.mark.parametrize("output", ["a-file", "a-file/below"])
def test_an_output_path_that_cannot_take_the_files_fails_cleanly(tmp_path, output):
    (tmp_path / "a-file").write_text("keep")
    done = run_demo(DESIGN, tmp_path / output)
    lines = done.stderr.splitlines()
    assert done.returncode == 1 and len(lines) == 1 and "a-file is not a directory" in lines[0], done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a-file"] and (tmp_path / "a-file").read_text() == "keep"


def test_a_file_in_the_way_of_the_models_folder_fails_cleanly(tmp_path):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "models").write_text("keep")
    done = run_demo(DESIGN, tmp_path / "out")
    assert done.returncode == 1 and "models is not a directory" in done.stderr and len(done.stderr.splitlines()) == 1
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["models"]


def test_models_without_a_key_or_with_unicode_names_render_and_import(tmp_path):
    design = tmp_path / "design"
    (design / "schemas").mkdir(parents=True)
    models = [["Plain", "no key"], ["Café", "accented"], ["Заказ", "Cyrillic"], ["Товар", "Cyrillic too"]]
    (design / "data_model_list.json").write_text(json.dumps(models))
    for name, _ in models:
        schema = {"properties": {"név": {"type": "string"}, "адрес": {"type": "object", "properties": {}}}}
        (design / "schemas" / f"{name}.json").write_text(json.dumps(schema))
    done = run_demo(design, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "4 models, 8 classes, 8 fields, 4 files written"
    assert "models/Заказ.py: Адрес, Заказ" in done.stdout and "key (), instance Plain(név=None, адрес=None)" in done.stdout


NAMES = {  # name: (class name, field name)
    "Café": ("Café", "Café"),
    "Cafe\u0301": ("Café", "Café"),  # decomposed: the parser reads it as "Café"
    "ﬁle": ("File", "file"),  # NFKC, as the parser normalises identifiers
    "order line": ("OrderLine", "order_line"),
    "1st": ("M1st", "f_1st"),
    "none": ("None_", "none"),
    "class": ("Class", "class_"),
    "": ("M", "f_"),
    "-": ("M", "_"),
}


@pytest.mark.parametrize("name, expected", NAMES.items(), ids=[repr(n) for n in NAMES])
def test_generated_names_are_the_identifiers_python_reads(name, expected):
    from vok_compiler_python.generator import class_name, field_name

    assert (class_name(name), field_name(name)) == expected
    namespace = {}
    exec(f"class {expected[0]}:\n    {expected[1]} = 1", namespace)
    assert getattr(namespace[expected[0]], expected[1]) == 1

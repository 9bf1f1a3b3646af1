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


def run_demo(design, output):
    return subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--design", str(design),
                           "--output", str(output)], capture_output=True, text=True, timeout=120)


def test_demo_generates_importable_modules(tmp_path):
    done = run_demo(DESIGN, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "3 models, 9 classes, 31 fields, 3 files written"
    assert sorted(p.name for p in (tmp_path / "out" / "models").iterdir()) == ["Customer.py", "Order.py", "Product.py"]
    namespace = {}
    exec((tmp_path / "out" / "models" / "Order.py").read_text(), namespace)
    order = namespace["Order"](id="o1", customer_id="c1", lines=[namespace["OrderLine"]("p1", 2)])
    assert order.__key_fields__ == ("id",) and order.total is None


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


BROKEN = {
    "missing-schema": (lambda d: (d / "schemas" / "Order.json").unlink(), "Order.json: file not found"),
    "invalid-json": (lambda d: (d / "schemas" / "Product.json").write_text("{oops"), "Product.json: invalid JSON"),
    "escaping-name": (add_model("../../escaped"), "model '../../escaped'"),
    "absolute-name": (add_model("/tmp/escaped"), "model '/tmp/escaped'"),
    "bad-schema": (lambda d: (d / "schemas" / "Customer.json").write_text("[]"),
                   "design/model/schemas/Customer: expected a JSON schema object"),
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

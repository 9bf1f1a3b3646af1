"""The type stub against the module, and as type checkers use it: stubtest
compares it with the runtime objects; mypy --strict and basedpyright (strict)
must accept a typed user of the API and reject each marked misuse. In the
plain pass, the module and the stub are those the wheel installed into the
pass's new environment (sys.executable's)."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOST = ROOT / "host"
TYPING = Path(__file__).resolve().parent / "typing"
USER = TYPING / "uses_the_api.py"
MISUSER = TYPING / "misuses_the_api.py"

pytestmark = [pytest.mark.tooling, pytest.mark.no_leak_hunt]


def run(*command, env=None):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=ROOT,
                          env={**os.environ, "MYPYPATH": str(HOST), "PYTHONPATH": str(HOST), **(env or {})})


def marked_lines(path):
    """The lines a checker must report: those whose comment starts with "error"."""
    return {n for n, line in enumerate(path.read_text().splitlines(), 1) if re.search(r"#\s*error\b", line)}


def mypy(path, python=sys.executable):
    pytest.importorskip("mypy")
    return run(sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
               "--python-executable", python, str(path))


def basedpyright(path, tmp_path, python=sys.executable):
    pytest.importorskip("basedpyright")
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({"typeCheckingMode": "strict", "extraPaths": [str(HOST)],
                                  "pythonVersion": "%d.%d" % sys.version_info[:2]}))
    # Run as a module: the plain pass's environment has the package, not
    # its command (tools come from the repository's venv there).
    done = run(sys.executable, "-m", "basedpyright", "--project", str(config), "--pythonpath", python,
               "--outputjson", str(path))
    return done, json.loads(done.stdout)["generalDiagnostics"]


def test_stub_matches_the_module():
    pytest.importorskip("mypy")
    done = run(sys.executable, "-m", "mypy.stubtest", "model_pattern")
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_strict_accepts_a_typed_user():
    done = mypy(USER)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_reports_each_misuse():
    done = mypy(MISUSER)
    reported = {int(n) for n in re.findall(rf"{MISUSER.name}:(\d+): error", done.stdout)}
    assert done.returncode == 1 and reported == marked_lines(MISUSER), done.stdout


def test_basedpyright_accepts_a_typed_user(tmp_path):
    done, diagnostics = basedpyright(USER, tmp_path)
    assert done.returncode == 0 and diagnostics == [], done.stdout


def test_basedpyright_reports_each_misuse(tmp_path):
    done, diagnostics = basedpyright(MISUSER, tmp_path)
    reported = {d["range"]["start"]["line"] + 1 for d in diagnostics if d["severity"] == "error"}
    assert done.returncode == 1 and reported == marked_lines(MISUSER), done.stdout

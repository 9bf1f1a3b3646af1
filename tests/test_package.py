"""The package as a packager and a new user meet it: `python -m build`
makes an sdist and, from it, a wheel; twine finds their metadata sound; the
wheel installs into a new virtual environment, imports, works, and gives
mypy --strict the module's types there."""

import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOST = ROOT / "host"
USER = Path(__file__).resolve().parent / "typing" / "uses_the_api.py"

pytestmark = [pytest.mark.tooling, pytest.mark.no_leak_hunt]


def run(*command, **env):
    done = subprocess.run(command, capture_output=True, text=True, timeout=900, cwd=ROOT,
                          env={"PATH": "/usr/bin:/bin", "HOME": str(Path.home()), **env})
    assert done.returncode == 0, done.stdout + done.stderr
    return done


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    pytest.importorskip("build.__main__")  # the tool, not the repository's build folder
    out = tmp_path_factory.mktemp("dist")
    # The build tools of this environment (scikit-build-core, cmake, ninja)
    # rather than fresh downloads; the wheel is built from the sdist.
    run(sys.executable, "-m", "build", "--no-isolation", "--outdir", str(out), str(ROOT))
    return out


def test_sdist_and_wheel_pass_twine_check(dist):
    pytest.importorskip("twine")
    files = sorted(dist.iterdir())
    assert sorted(f.suffix for f in files) == [".gz", ".whl"]
    run(sys.executable, "-m", "twine", "check", "--strict", *map(str, files))


def test_wheel_holds_the_module_its_stubs_and_licence(dist):
    (wheel,) = dist.glob("*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    tag = "cpython-%d%d" % sys.version_info[:2]
    assert any(n.startswith(f"model_pattern.{tag}") for n in names)
    assert "model_pattern-stubs/__init__.pyi" in names
    assert "model_pattern-1.0.0.dist-info/licenses/LICENSE" in names
    metadata = zipfile.ZipFile(wheel).read("model_pattern-1.0.0.dist-info/METADATA").decode()
    assert "License-Expression: LicenseRef-Proprietary" in metadata
    assert "Classifier: Private :: Do Not Upload" in metadata


def test_wheel_installs_imports_and_is_typed_in_a_new_environment(dist, tmp_path):
    (wheel,) = dist.glob("*.whl")
    env_dir = tmp_path / "env"
    venv.create(env_dir, with_pip=True)
    python = str(env_dir / "bin" / "python")
    run(python, "-m", "pip", "install", "-q", "--no-index", str(wheel))
    done = run(python, "-c", "import model_pattern; print(model_pattern.regularize_json_schema("
                             "{'properties': {'_id': {}}}))", PYTHONPATH=str(HOST))
    assert done.stdout.strip() == "{'properties': {'id': {}}}"
    pytest.importorskip("mypy")
    run(sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
        "--python-executable", python, str(USER), MYPYPATH=str(HOST))

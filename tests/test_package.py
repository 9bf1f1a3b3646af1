"""The package as a user meets it: the sdist, and the wheel that `make
wheels` built from it for this interpreter and auditwheel repaired
(MODEL_PATTERN_WHEEL names it: the plain pass sets it). The plain pass runs
the whole suite in a new virtual environment into which pip installed that
wheel from dist/, binaries only; the demo and the type checkers
(tests/test_demo.py, tests/test_typing.py) use it there. These tests check
what the wheel and the sdist hold, the wheel's tags, and that the module and
stubs imported here are the wheel's files as pip installed them, not a
build. (`make wheels` has twine check each file of dist/.)"""

import os
import platform
import re
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path, PurePosixPath

import pytest

from support import FREE_THREADED

ROOT = Path(__file__).resolve().parent.parent
WHEEL = os.environ.get("MODEL_PATTERN_WHEEL")
# The newest glibc (2.28) whose manylinux tag a wheel may need.
NEWEST_MANYLINUX = 28
# An absolute path to a source, header or object file, as __FILE__ or debug
# information would leave one in the module.
SOURCE_PATH = re.compile(rb"/(?:[\w.+-]+/)*[\w.+-]+\.(?:c|cc|cpp|cxx|h|hh|hpp|inc|o)\b")

pytestmark = [pytest.mark.tooling, pytest.mark.no_leak_hunt]


@pytest.fixture(scope="module")
def wheel():
    if not WHEEL:
        pytest.skip("MODEL_PATTERN_WHEEL names the installed wheel (make test-plain)")
    path = ROOT / WHEEL
    with zipfile.ZipFile(path) as archive:
        yield path, archive


def parts(path):
    """(version, python tag, ABI tag, platform tags) of a wheel's file name."""
    _, version, python_tag, abi_tag, platforms = path.name.removesuffix(".whl").split("-")
    return version, python_tag, abi_tag, platforms.split(".")


def test_wheel_holds_the_module_its_stubs_and_licence_alone(wheel):
    path, archive = wheel
    version = parts(path)[0]
    info = f"model_pattern-{version}.dist-info"
    names = archive.namelist()
    files = [name for name in names if not name.endswith("/")]
    assert sorted(files) == sorted([
        "model_pattern" + sysconfig.get_config_var("EXT_SUFFIX"),
        "model_pattern-stubs/__init__.pyi",
        f"{info}/METADATA",
        f"{info}/WHEEL",
        f"{info}/RECORD",
        f"{info}/licenses/LICENSE",
    ])
    # The folders the archive lists (auditwheel's repair lists them) are
    # those of its files.
    folders = {f"{parent}/" for name in files for parent in list(PurePosixPath(name).parents)[:-1]}
    assert {name for name in names if name.endswith("/")} <= folders
    metadata = archive.read(f"{info}/METADATA").decode()
    assert "License-Expression: LicenseRef-Proprietary" in metadata
    assert "Classifier: Private :: Do Not Upload" in metadata


def test_wheel_is_tagged_for_this_interpreter_and_manylinux_2_28_or_older(wheel):
    path, archive = wheel
    version, python_tag, abi_tag, platforms = parts(path)
    interpreter = "cp%d%d" % sys.version_info[:2]
    assert (python_tag, abi_tag) == (interpreter, interpreter + ("t" if FREE_THREADED else ""))
    for tag in platforms:
        policy = re.fullmatch(rf"manylinux_2_(\d+)_{platform.machine()}", tag)
        assert policy and int(policy[1]) <= NEWEST_MANYLINUX, tag
    lines = archive.read(f"model_pattern-{version}.dist-info/WHEEL").decode().splitlines()
    assert "Root-Is-Purelib: false" in lines
    assert sorted(line.removeprefix("Tag: ") for line in lines if line.startswith("Tag: ")) == sorted(
        f"{python_tag}-{abi_tag}-{tag}" for tag in platforms)


def test_wheel_holds_no_path_of_the_machine_that_built_it(wheel):
    _, archive = wheel
    # The clone (where the sdist was unpacked and built) and the
    # interpreter's headers.
    machine_paths = {str(ROOT), os.path.realpath(ROOT), sysconfig.get_path("include")}
    for name in archive.namelist():
        data = archive.read(name)
        assert not [p for p in machine_paths if p.encode() in data], name
        if name.endswith(".so"):
            assert not SOURCE_PATH.findall(data), name


def test_module_and_stubs_imported_are_the_wheels_as_pip_installed_them(wheel):
    import model_pattern

    path, archive = wheel
    version = parts(path)[0]
    info = f"model_pattern-{version}.dist-info"
    site = Path(sysconfig.get_path("purelib")).resolve()
    assert sys.prefix != sys.base_prefix  # a virtual environment
    module = Path(model_pattern.__file__).resolve()
    assert module.parent == site
    assert module.read_bytes() == archive.read(module.name)
    assert (site / "model_pattern-stubs" / "__init__.pyi").read_bytes() == archive.read("model_pattern-stubs/__init__.pyi")
    # pip copied the wheel's own WHEEL file: a build from the sdist would be
    # tagged linux_x86_64. It was installed by name (from dist/), as a user
    # installs it, not from a path (which direct_url.json would record).
    installed = site / info
    assert (installed / "WHEEL").read_bytes() == archive.read(f"{info}/WHEEL")
    assert (installed / "INSTALLER").read_text().strip() == "pip"
    assert not (installed / "direct_url.json").exists()


def test_sdist_holds_the_sources_and_nothing_else(wheel):
    path, _ = wheel
    version = parts(path)[0]
    top = f"model_pattern-{version}"
    with tarfile.open(path.parent / f"{top}.tar.gz") as sdist:
        names = {name.removeprefix(f"{top}/") for name in sdist.getnames() if name != top}
    sources = {str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*") if p.is_file() and "__pycache__" not in p.parts}
    assert names - {"src", "src/model_pattern", "src/model_pattern-stubs"} == sources | {
        "CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "PKG-INFO"}

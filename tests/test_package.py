"""The package as a user meets it: the sdist, and the wheel that `make
wheels` built from it for this interpreter and auditwheel repaired
(MODEL_PATTERN_WHEEL names it: the plain pass sets it). The plain pass runs
the whole suite in a new virtual environment into which pip installed that
wheel from dist/, binaries only; the demo and the type checkers
(tests/test_demo.py, tests/test_typing.py) use it there. These tests check
what the wheel and the sdist hold, the wheel's tags, and that the module and
stubs imported here are the wheel's files as pip installed them, not a
build; and which wheel of dist/ pip takes for each interpreter. (`make
wheels` has twine check each file of dist/, and abi3audit the stable-ABI
ones.)

The stable-ABI pass (MODEL_PATTERN_EXPECT_PROFILE=limited) names the
stable-ABI wheel instead, tagged cp312-abi3 for every version from 3.12 on,
which pip installed by its path: by name it would take the version's own
wheel."""

import json
import os
import platform
import re
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from importlib import metadata
from pathlib import Path, PurePosixPath
from urllib.parse import unquote, urlparse

import pytest

from support import FREE_THREADED

ROOT = Path(__file__).resolve().parent.parent
WHEEL = os.environ.get("MODEL_PATTERN_WHEEL")
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
# The stable-ABI build, and the version whose stable ABI it is built against:
# its wheel's interpreter tags.
LIMITED = os.environ.get("MODEL_PATTERN_EXPECT_PROFILE") == "limited"
STABLE_ABI_TAGS = ("cp312", "abi3")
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
        "model_pattern" + (".abi3.so" if LIMITED else sysconfig.get_config_var("EXT_SUFFIX")),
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
    assert (python_tag, abi_tag) == (STABLE_ABI_TAGS if LIMITED else (interpreter, interpreter + ("t" if FREE_THREADED else "")))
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
    # installs it, not from a path (which direct_url.json would record); the
    # stable-ABI wheel from its path in dist/.
    installed = site / info
    assert (installed / "WHEEL").read_bytes() == archive.read(f"{info}/WHEEL")
    assert (installed / "INSTALLER").read_text().strip() == "pip"
    direct_url = installed / "direct_url.json"
    if LIMITED:
        url = urlparse(json.loads(direct_url.read_text())["url"])
        assert (url.scheme, Path(unquote(url.path)).resolve()) == ("file", path.resolve())
    else:
        assert not direct_url.exists()


def test_sdist_holds_the_sources_and_nothing_else(wheel):
    path, _ = wheel
    version = parts(path)[0]
    top = f"model_pattern-{version}"
    with tarfile.open(path.parent / f"{top}.tar.gz") as sdist:
        names = {name.removeprefix(f"{top}/") for name in sdist.getnames() if name != top}
    sources = {str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*") if p.is_file() and "__pycache__" not in p.parts}
    assert names - {"src", "src/model_pattern", "src/model_pattern-stubs"} == sources | {
        "CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "PKG-INFO"}


# What pip takes from dist/, by name and binaries only, as `pip install
# --find-links dist model_pattern` would: each supported version its own
# wheel, ranked above the stable-ABI one that also fits 3.12 and later; a
# version with no wheel of its own the stable-ABI one (a newer version; 3.12
# on aarch64); a free-threaded build, which has no stable ABI, no wheel
# unless its version has its own. Each case: pip's target (version, ABI or
# None for the version's default build's, machine; None: this interpreter,
# as it is), then the interpreter tags of the wheel it must take (None:
# none).
PICKS = [
    pytest.param(None, None, id="this interpreter"),
    pytest.param(("3.15", None, "x86_64"), "cp315-cp315", id="3.15"),
    pytest.param(("3.16", None, "x86_64"), "cp312-abi3", id="3.16"),
    pytest.param(("3.16", None, "aarch64"), "cp312-abi3", id="3.16-aarch64"),
    pytest.param(("3.12", None, "aarch64"), "cp312-abi3", id="3.12-aarch64"),
    pytest.param(("3.14", "cp314t", "x86_64"), None, id="3.14t"),
]


def dist_wheel(tags, machine):
    found = sorted((ROOT / "dist").glob(f"model_pattern-{VERSION}-{tags}-*_{machine}.whl"))
    return found[0].name if found else None


@pytest.mark.parametrize("target, takes", PICKS)
def test_pip_takes_the_versions_own_wheel_else_the_stable_abi_one(tmp_path, target, takes):
    machine = target[2] if target else platform.machine()
    if target is None:
        own = "cp%d%d" % sys.version_info[:2]
        takes = f"{own}-{own}{'t' if FREE_THREADED else ''}"
    # The choice shows only with both kinds of wheel in dist/ (`make wheels`).
    needed = {takes, "-".join(STABLE_ABI_TAGS)} - {None}
    missing = [tags for tags in needed if not dist_wheel(tags, machine)]
    if missing:
        pytest.skip(f"dist/ has no {' or '.join(missing)} wheel for {machine} (make wheels)")
    # pip learnt that a free-threaded build has no stable ABI in 24.1 (its
    # packaging 24.0); a free-threaded CPython brings a newer pip than that.
    pip = tuple(int(part) for part in re.findall(r"\d+", metadata.version("pip"))[:2])
    if target and target[1] and target[1].endswith("t") and pip < (24, 1):
        pytest.skip(f"pip {metadata.version('pip')} here predates free-threaded builds (24.1)")
    options = []
    if target:
        version, abi, machine = target
        # The ABI always given: pip would take the running interpreter's
        # build (free-threaded or not) for the target's. A machine with
        # glibc 2.28: every manylinux tag up to 2_28 fits.
        abi = abi or "cp" + version.replace(".", "")
        options = ["--implementation", "cp", "--python-version", version, "--abi", abi]
        options += [option for minor in range(28, 16, -1) for option in ("--platform", f"manylinux_2_{minor}_{machine}")]
    # --isolated: no index, find-links or other setting of this machine's.
    done = subprocess.run(
        [sys.executable, "-m", "pip", "--isolated", "download", "--no-index", "--find-links", str(ROOT / "dist"),
         "--only-binary", ":all:", "--no-deps", "-d", str(tmp_path), *options, f"model_pattern=={VERSION}"],
        capture_output=True, text=True, timeout=120)
    taken = [path.name for path in tmp_path.iterdir()]
    if takes is None:
        assert done.returncode != 0 and not taken, done.stdout + done.stderr
    else:
        assert done.returncode == 0, done.stdout + done.stderr
        assert taken == [dist_wheel(takes, machine)]

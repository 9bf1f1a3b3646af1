"""The interpreter symbols the built module links: each is one the running
interpreter exports on every platform (declared with PyAPI_FUNC or PyAPI_DATA
in its own headers; a symbol the headers do not export links on Linux but
not on Windows), and a build without accelerators links none that only the
interpreter's internal headers declare."""

import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

import model_pattern
from support import ACCELERATORS, accelerated

# PyAPI_FUNC(type) [attribute ...] name(...), PyAPI_DATA(type) name;
DECLARATION = re.compile(r"PyAPI_(?:FUNC|DATA)\s*\((?:[^()]|\([^()]*\))*\)\s*(?:\w+\s+)*\(?\s*\**\s*(\w+)")


def linked_interpreter_symbols():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm here")
    done = subprocess.run([nm, "-D", "--undefined-only", model_pattern.__file__],
                          capture_output=True, text=True, check=True)
    names = {line.split()[-1].split("@")[0] for line in done.stdout.splitlines() if line.strip()}
    return {name for name in names if re.match(r"_?Py", name)}


def exported(include, internal):
    """Names declared for export by the headers under `include`: the public
    ones, or (internal=True) those under internal/ alone."""
    names = set()
    for header in Path(include).rglob("*.h"):
        if (header.parent.name == "internal") == internal:
            names.update(DECLARATION.findall(header.read_text(errors="replace")))
    return names


@pytest.fixture(scope="module")
def headers():
    include = sysconfig.get_path("include")
    # A debug build's folder may hold links to the release build's headers
    # and folders: read them where they are.
    python_h = Path(include, "Python.h")
    if python_h.exists():
        include = python_h.resolve().parent
    public, internal = exported(include, False), exported(include, True)
    if not public:
        pytest.skip(f"no interpreter headers at {include}")
    return public, internal


def test_every_linked_symbol_is_exported_by_the_interpreter(headers):
    public, internal = headers
    assert linked_interpreter_symbols() - public - internal == set()


def test_without_accelerators_no_internal_symbol_is_linked(headers):
    if any(accelerated(name) for name in ACCELERATORS):
        pytest.skip("built with accelerators")
    public, _ = headers
    assert linked_interpreter_symbols() - public == set()

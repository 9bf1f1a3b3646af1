"""Design nodes, prepare documents and output files of the stand-in host framework.

A design directory holds the data model list and one JSON schema per model:

    <design>/data_model_list.json   [["Customer", "a customer"], ...]
    <design>/schemas/<model>.json   the model's JSON schema

Design nodes are named as the pattern expects: "design/general/data_model_list"
and "design/model/schemas/<model>".
"""

import json
import os
from pathlib import Path

DATA_MODEL_LIST = "design/general/data_model_list"
SCHEMA_PREFIX = "design/model/schemas/"


class DesignError(Exception):
    """Broken design input; the message names the file or model at fault."""


class Node:
    """One design node: its name (`key`) and its `value`."""

    __slots__ = ("key", "value")

    def __init__(self, key, value):
        self.key = key
        self.value = value

    def __repr__(self):
        return f"Node({self.key!r})"


class DesignStore:
    """Design nodes by name, in memory."""

    def __init__(self, nodes=None):
        self.nodes = dict(nodes or {})

    def knowledge_class(self):
        store = self

        class Knowledge:
            @staticmethod
            def load(target, version, key):
                """The design node named `key`, or None when there is none."""
                if key not in store.nodes:
                    return None
                return Node(key, store.nodes[key])

        return Knowledge


def _read_json(path):
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise DesignError(f"{path}: file not found") from None
    except OSError as error:
        raise DesignError(f"{path}: {error.strerror}") from None
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise DesignError(f"{path}: invalid JSON ({error.msg} at line {error.lineno})") from None
    except RecursionError:
        raise DesignError(f"{path}: nested too deeply to read") from None


def _contained(root, relative):
    """root / relative, refused when it would land outside root."""
    root = Path(root).resolve()
    if os.path.isabs(relative) or Path(relative).drive:
        return None
    path = (root / relative).resolve()
    return path if path.is_relative_to(root) and path != root else None


def read_design_directory(directory):
    """The design nodes of a design directory, as a dict of node name to value."""
    directory = Path(directory)
    list_path = directory / "data_model_list.json"
    models = _read_json(list_path)
    if not isinstance(models, list) or not all(
        isinstance(entry, list) and len(entry) == 2 and isinstance(entry[0], str) for entry in models
    ):
        raise DesignError(f"{list_path}: expected a list of [model name, description] pairs")
    names = [name for name, _description in models]
    for i, name in enumerate(names):
        if not name:
            raise DesignError(f"{list_path}: entry {i + 1} has an empty model name")
        if name in names[:i]:
            raise DesignError(f"{list_path}: model {name!r} is listed twice")
    nodes = {DATA_MODEL_LIST: models}
    for name in names:
        path = _contained(directory / "schemas", f"{name}.json")
        if path is None:
            raise DesignError(f"model {name!r}: its schema file would lie outside {directory / 'schemas'}")
        nodes[SCHEMA_PREFIX + name] = _read_json(path)
    return nodes


class PrepareStore:
    """Prepare documents by key: in memory, and written under `directory` when one is given."""

    def __init__(self, directory=None):
        self.directory = Path(directory) if directory is not None else None
        self.documents = {}

    def document_class(self):
        store = self

        class PrepareDocument:
            def __init__(self, target, version, key, value):
                self.target = target
                self.version = version
                self.key = key
                self.value = value

            def save(self):
                """Stores the document; returns a record of what was stored."""
                return store.save(self.key, self.value)

        return PrepareDocument

    def save(self, key, value):
        text = value if isinstance(value, str) else json.dumps(value, indent=2)
        record = {"key": key, "size": len(text)}
        if self.directory is not None:
            path = _contained(self.directory, key)
            if path is None:
                raise DesignError(f"prepare key {key!r} escapes {self.directory}")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
            record["path"] = str(path)
        self.documents[key] = text
        return record


def _model_of(output_path):
    """The model name an output path "models/<model>.py" was built from."""
    if output_path.startswith("models/") and output_path.endswith(".py"):
        return output_path[len("models/") : -len(".py")]
    return output_path


def write_template_dir(template_dict, output_dir, prepare_store):
    """Writes each template entry's prepared code to its output path under output_dir.

    Every path is checked before anything is written: a path that would land
    outside output_dir (a model named "../x" or "/tmp/x"), or where a file
    stands in the way of a directory, or in a directory that cannot be
    written, is refused with a DesignError naming the model or the output,
    and nothing is written. Each file is written
    to a temporary name first and then renamed, so no partial file is left.
    Returns the list of files written.
    """
    output_dir = Path(output_dir)
    _check_writable(output_dir, f"output {output_dir}")
    plan = []
    for output_path, entry in template_dict.items():
        target = _contained(output_dir, output_path)
        if target is None:
            raise DesignError(
                f"model {_model_of(output_path)!r}: output path {output_path!r} escapes {output_dir}"
            )
        _check_writable(target.parent, f"model {_model_of(output_path)!r}: {target.parent}")
        if target.is_dir():
            raise DesignError(f"model {_model_of(output_path)!r}: {target} is a directory")
        record = entry["prepare"]
        plan.append((target, prepare_store.documents[record["key"]]))
    written, temporary = [], None
    try:
        for target, text in plan:
            target.parent.mkdir(parents=True, exist_ok=True)
            temporary = target.with_name(target.name + ".tmp")
            temporary.write_text(text, encoding="utf-8")
            os.replace(temporary, target)
            written.append(target)
    except OSError as error:
        # A failure the checks could not foresee (a full disk, a race): the
        # files this call wrote go again, and the error names the file.
        for path in [*written, *([temporary] if temporary else [])]:
            path.unlink(missing_ok=True)
        raise DesignError(f"{error.filename or target}: {error.strerror}") from None
    return written


def _check_writable(directory, label):
    """A directory that exists, or can be made, and takes files: its nearest
    existing ancestor must be a writable directory."""
    existing = directory
    while not existing.exists() and existing.parent != existing:
        existing = existing.parent
    if not existing.is_dir():
        raise DesignError(f"{label}: {existing} is not a directory")
    if not os.access(existing, os.W_OK | os.X_OK):
        raise DesignError(f"{label}: {existing} is not writable")

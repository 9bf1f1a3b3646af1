"""Python source for one data model: a dataclass per model and per definition."""

import keyword
import re
import unicodedata

_SCALARS = {
    "string": "str",
    "integer": "int",
    "number": "float",
    "boolean": "bool",
    "null": "None",
}


class NameCollision(ValueError):
    """Two names of one model's schema would become the same Python name."""


def _identifier(text, prefix):
    """`text` made a Python identifier as the parser reads one: normalised to
    NFKC (as the parser normalises identifiers), with `prefix` in front when
    it cannot start one, and "_" after a keyword."""
    text = unicodedata.normalize("NFKC", text)
    if not text or not text.isidentifier():
        text = unicodedata.normalize("NFKC", prefix + text)
    return text + "_" if keyword.iskeyword(text) else text


def _allowed(character):
    """Whether an identifier may hold the character (after its first)."""
    return ("A" + character).isidentifier()


def class_name(name):
    """A CapWords class name for a model or definition name: its words (runs
    of letters and digits, in any script) capitalised and joined."""
    words = re.split(r"[\W_]+", unicodedata.normalize("NFKC", str(name)))
    text = "".join(word[:1].upper() + word[1:] for word in words if word)
    return _identifier("".join(c for c in text if _allowed(c)), "M")


def field_name(name):
    """A valid attribute name for a property name: characters an identifier
    cannot hold become "_"."""
    text = "".join(c if _allowed(c) else "_" for c in unicodedata.normalize("NFKC", str(name)))
    return _identifier(text, "f_")


def _unique(names, convert, what, model_name):
    """name -> convert(name) for each name; NameCollision when two meet."""
    converted, seen = {}, {}
    for name in names:
        new = convert(name)
        if new in seen:
            raise NameCollision(f"model {model_name!r}: {what} {seen[new]!r} and {name!r} would both be {new}")
        seen[new] = name
        converted[name] = new
    return converted


class _Module:
    def __init__(self, model_name, definitions):
        self.model_name = model_name
        self.definitions = definitions
        # One class per definition and one for the model, each name distinct.
        self.classes = _unique(definitions, class_name, "definitions", model_name)
        self.model_class = class_name(model_name)
        for definition, name in self.classes.items():
            if name == self.model_class:
                raise NameCollision(
                    f"model {model_name!r}: definition {definition!r} and the model itself would both be {name}"
                )

    def type_of(self, schema):
        if not isinstance(schema, dict):
            return "Any"
        ref = schema.get("$ref")
        if isinstance(ref, str) and ref.startswith("#/definitions/"):
            name = ref[len("#/definitions/") :]
            return self.classes[name] if name in self.definitions else "Any"
        kind = schema.get("type")
        if isinstance(kind, list):
            members = [self.type_of({**schema, "type": k}) for k in kind]
            return " | ".join(dict.fromkeys(members))
        if kind == "array":
            return f"list[{self.type_of(schema.get('items'))}]"
        if kind == "object":
            return "dict[str, Any]"
        return _SCALARS.get(kind, "Any")

    def dataclass(self, python_name, schema, key_fields=None, renamed=None):
        properties = schema.get("properties") if isinstance(schema, dict) else None
        properties = properties if isinstance(properties, dict) else {}
        required = schema.get("required", []) if isinstance(schema, dict) else []
        required = [(renamed or {}).get(field, field) for field in required]
        names = _unique(properties, field_name, f"class {python_name}: properties", self.model_name)
        fields = [(names[prop], self.type_of(sub), prop in required) for prop, sub in properties.items()]
        fields.sort(key=lambda item: not item[2])  # required first, order kept otherwise
        lines = ["@dataclass", f"class {python_name}:"]
        description = schema.get("description") if isinstance(schema, dict) else None
        if isinstance(description, str) and description:
            lines.append(f"    {description!r}")
        if key_fields is not None:
            lines.append(f"    __key_fields__ = {tuple(key_fields)!r}  # the model's key")
        for field, annotation, is_required in fields:
            default = "" if is_required else " = None"
            annotation = annotation if is_required else f"{annotation} | None"
            lines.append(f"    {field}: {annotation}{default}")
        if not fields and key_fields is None:
            lines.append("    pass")
        return "\n".join(lines)


class PythonCompiler:
    @staticmethod
    def generate_python(model_name, model_schema, key_fields=()):
        """Readable Python source defining the model's dataclasses.

        One dataclass per entry of "definitions" and one for the model, typed
        from the JSON types, with "$ref" resolved to the referenced class,
        required fields first and optional ones defaulting to None. The key
        fields (a renamed "_id" counts as "id") are listed in `__key_fields__`
        (empty when the model has none). Names become Python identifiers
        (Unicode ones stay as they are); two that would become the same name
        raise NameCollision naming both.
        """
        definitions = model_schema.get("definitions") or {}
        definitions = definitions if isinstance(definitions, dict) else {}
        properties = model_schema.get("properties") or {}
        # The schema's "_id" may have been renamed "id" by regularisation; the
        # key fields and the "required" list still say "_id".
        renamed = {"_id": "id"} if "_id" not in properties and "id" in properties else {}
        keys = [field_name(renamed.get(key, key)) for key in key_fields if renamed.get(key, key) in properties]
        module = _Module(model_name, definitions)
        parts = [
            repr(f"Data model {model_name}, generated from its JSON schema."),
            "",
            "from __future__ import annotations",
            "",
            "from dataclasses import dataclass",
            "from typing import Any",
        ]
        for name, schema in definitions.items():
            parts += ["", "", module.dataclass(module.classes[name], schema)]
        parts += ["", "", module.dataclass(module.model_class, model_schema, keys, renamed), ""]
        return "\n".join(parts)

"""Python source for one data model: a dataclass per model and per definition."""

import keyword
import re

_SCALARS = {
    "string": "str",
    "integer": "int",
    "number": "float",
    "boolean": "bool",
    "null": "None",
}


def class_name(name):
    """A CapWords class name for a model or definition name."""
    words = re.split(r"[^0-9A-Za-z]+", str(name))
    text = "".join(word[:1].upper() + word[1:] for word in words if word)
    if not text or text[0].isdigit():
        text = "M" + text
    return text


def field_name(name):
    """A valid attribute name for a property name."""
    text = re.sub(r"\W", "_", str(name))
    if not text or text[0].isdigit():
        text = "f_" + text
    return text + "_" if keyword.iskeyword(text) else text


class _Module:
    def __init__(self, definitions):
        self.definitions = definitions

    def type_of(self, schema):
        if not isinstance(schema, dict):
            return "Any"
        ref = schema.get("$ref")
        if isinstance(ref, str) and ref.startswith("#/definitions/"):
            name = ref[len("#/definitions/") :]
            return class_name(name) if name in self.definitions else "Any"
        kind = schema.get("type")
        if isinstance(kind, list):
            members = [self.type_of({**schema, "type": k}) for k in kind]
            return " | ".join(dict.fromkeys(members))
        if kind == "array":
            return f"list[{self.type_of(schema.get('items'))}]"
        if kind == "object":
            return "dict[str, Any]"
        return _SCALARS.get(kind, "Any")

    def dataclass(self, name, schema, key_fields=(), renamed=None):
        properties = schema.get("properties") if isinstance(schema, dict) else None
        properties = properties if isinstance(properties, dict) else {}
        required = schema.get("required", []) if isinstance(schema, dict) else []
        required = [(renamed or {}).get(field, field) for field in required]
        fields = [(prop, self.type_of(sub), prop in required) for prop, sub in properties.items()]
        fields.sort(key=lambda item: not item[2])  # required first, order kept otherwise
        lines = ["@dataclass", f"class {class_name(name)}:"]
        description = schema.get("description") if isinstance(schema, dict) else None
        if isinstance(description, str) and description:
            lines.append(f"    {description!r}")
        if key_fields:
            lines.append(f"    __key_fields__ = {tuple(key_fields)!r}  # the model's key")
        for prop, annotation, is_required in fields:
            default = "" if is_required else " = None"
            annotation = annotation if is_required else f"{annotation} | None"
            lines.append(f"    {field_name(prop)}: {annotation}{default}")
        if not fields and not key_fields:
            lines.append("    pass")
        return "\n".join(lines)


class PythonCompiler:
    @staticmethod
    def generate_python(model_name, model_schema, key_fields=()):
        """Readable Python source defining the model's dataclasses.

        One dataclass per entry of "definitions" and one for the model, typed
        from the JSON types, with "$ref" resolved to the referenced class,
        required fields first and optional ones defaulting to None. The key
        fields (a renamed "_id" counts as "id") are listed in `__key_fields__`.
        """
        definitions = model_schema.get("definitions") or {}
        definitions = definitions if isinstance(definitions, dict) else {}
        properties = model_schema.get("properties") or {}
        # The schema's "_id" may have been renamed "id" by regularisation; the
        # key fields and the "required" list still say "_id".
        renamed = {"_id": "id"} if "_id" not in properties and "id" in properties else {}
        keys = [field_name(renamed.get(key, key)) for key in key_fields if renamed.get(key, key) in properties]
        module = _Module(definitions)
        parts = [
            f'"""Data model {model_name}, generated from its JSON schema."""',
            "",
            "from __future__ import annotations",
            "",
            "from dataclasses import dataclass",
            "from typing import Any",
        ]
        for name, schema in definitions.items():
            parts += ["", "", module.dataclass(name, schema)]
        parts += ["", "", module.dataclass(model_name, model_schema, keys, renamed), ""]
        return "\n".join(parts)

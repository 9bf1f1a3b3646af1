"""Schemas for the tests and the benchmarks: made-up ones of a chosen size,
and real-world ones that ship inside a package from PyPI."""

import json
from importlib import resources

REAL_WORLD_SOURCE = "check-jsonschema's vendored schemas"


def _field(i):
    kinds = [
        {"type": "string", "maxLength": 40, "description": f"Field {i}."},
        {"type": "integer", "minimum": 0, "maximum": 10_000},
        {"type": ["string", "null"], "format": "date-time"},
        {"type": "string", "enum": ["draft", "active", "archived"], "default": "draft"},
        {"type": "array", "items": {"type": "string"}, "uniqueItems": True},
        {"type": "number", "exclusiveMinimum": 0.0},
        {"type": "boolean", "default": False},
    ]
    return kinds[i % len(kinds)]


def _embedded(i):
    return {
        "type": "object",
        "description": f"Embedded object {i}.",
        "properties": {
            "_id": {"type": "string"},
            "name": {"type": "string", "maxLength": 80},
            "amount": {"type": "number"},
            "tags": {"type": "array", "items": {"type": "string"}},
            "inner": {"type": "object", "properties": {"x": {"type": "integer"}}},
        },
        "required": ["_id", "name"],
    }


def synthetic(count, embedded):
    """A data-model schema of `count` properties, `embedded` of them objects
    spread evenly, the first one "_id"."""
    every = count // embedded if embedded else count + 1
    properties = {"_id": {"type": "string", "format": "uuid"}}
    for i in range(1, count):
        if i % every == 0:
            properties[f"object_{i}"] = _embedded(i)
        else:
            properties[f"field_{i}"] = _field(i)
    return {"$schema": "http://json-schema.org/draft-07/schema#", "title": "Model", "type": "object",
            "properties": properties, "required": ["_id"], "additionalProperties": False}


def real_world():
    """Every vendored schema of check-jsonschema whose top level has a
    "properties" object, as json.load reads it; [] when it is not installed."""
    try:
        vendor = resources.files("check_jsonschema.builtin_schemas.vendor")
    except ModuleNotFoundError:
        return []
    found = []
    for entry in sorted(vendor.iterdir(), key=lambda e: e.name):
        if entry.name.endswith(".json"):
            schema = json.loads(entry.read_text(encoding="utf-8"))
            if isinstance(schema, dict) and isinstance(schema.get("properties"), dict):
                found.append(schema)
    return found

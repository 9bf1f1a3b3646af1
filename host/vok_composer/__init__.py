"""Patterns of the stand-in host framework: the base class and the design-node field."""

import os
from collections.abc import Mapping
from typing import Any, Self, overload

from vok_composer.knowledge import DATA_MODEL_LIST, SCHEMA_PREFIX, DesignStore, PrepareStore


class PatternField:
    """A field whose value is the value of the design node at `node_path`."""

    def __init__(self, description: str = "", node_path: str = "") -> None:
        self.description = description
        self.node_path = node_path
        self.name: str | None = None

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    @overload
    def __get__(self, instance: None, owner: type | None = None) -> Self: ...
    @overload
    def __get__(self, instance: object, owner: type | None = None) -> Any: ...
    def __get__(self, instance: Any, owner: type | None = None) -> Any:
        """The field itself on the class; the design node's value on an instance."""
        if instance is None:
            return self
        node = instance._knowledge_class.load(
            target=instance.target, version=instance.name, key=self.node_path
        )
        if not node:
            raise LookupError(f"design node {self.node_path!r} is missing")
        return node.value

    def __repr__(self) -> str:
        return f"PatternField(description={self.description!r}, node_path={self.node_path!r})"


class Pattern:
    """Base of all patterns.

    A pattern is built with its design nodes (a mapping of node name to value,
    or a DesignStore), a `target` and a `name`. `_knowledge_class` loads design
    nodes; `_knowledge_class_prepare` makes prepare documents, saved into a
    PrepareStore (in memory unless a directory is given).
    """

    def __init__(
        self,
        design_nodes: Mapping[str, Any] | DesignStore | None = None,
        target: str = "python",
        name: str = "v1",
        prepare_dir: str | os.PathLike[str] | None = None,
    ) -> None:
        store = design_nodes if isinstance(design_nodes, DesignStore) else DesignStore(design_nodes)
        self.target = target
        self.name = name
        self._knowledge_class = store.knowledge_class()
        self.prepare_store = PrepareStore(prepare_dir)
        self._knowledge_class_prepare = self.prepare_store.document_class()

    def regularize(self, node_name: str, node_value: Any) -> tuple[Any, str]:
        """Checks one design node: returns (value, error message), the message empty when fine."""
        if not isinstance(node_name, str) or not node_name:
            return node_value, f"invalid design node name {node_name!r}"
        if node_name == DATA_MODEL_LIST:
            if not isinstance(node_value, list):
                return node_value, f"{node_name}: expected a list of (model name, description) pairs"
        elif node_name.startswith(SCHEMA_PREFIX):
            if not isinstance(node_value, dict) or not isinstance(node_value.get("properties"), dict):
                return node_value, f"{node_name}: expected a JSON schema object with \"properties\""
            return node_value, _schema_error(node_name, node_value)
        return node_value, ""


def _schema_error(node_name: str, schema: dict[str, Any]) -> str:
    """What makes a model's JSON schema unusable, or "" when nothing does."""
    for name, value in schema["properties"].items():
        if not isinstance(value, dict):
            return f"{node_name}: property {name!r} is not a JSON schema object"
    if not isinstance(schema.get("definitions", {}), dict):
        return f"{node_name}: \"definitions\" is not an object"
    required = schema.get("required", [])
    if not isinstance(required, list) or not all(isinstance(name, str) for name in required):
        return f"{node_name}: \"required\" is not a list of property names"
    return ""

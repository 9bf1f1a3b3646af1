"""Field descriptors of the stand-in host framework."""

from typing import Any, Self, overload


class StringField:
    """A text setting of a pattern: its default unless the instance overrides it."""

    def __init__(self, description: str = "", default: str = "") -> None:
        self.description = description
        self.default = default
        self.name: str | None = None

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    @overload
    def __get__(self, instance: None, owner: type | None = None) -> Self: ...
    @overload
    def __get__(self, instance: object, owner: type | None = None) -> str: ...
    def __get__(self, instance: Any, owner: type | None = None) -> Any:
        """The field itself on the class; its text on an instance."""
        if instance is None:
            return self
        return instance.__dict__.get(self.name, self.default)

    def __set__(self, instance: object, value: str) -> None:
        instance.__dict__[self.name] = value

    def __repr__(self) -> str:
        return f"StringField(description={self.description!r}, default={self.default!r})"

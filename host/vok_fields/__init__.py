"""Field descriptors of the stand-in host framework."""


class StringField:
    """A text setting of a pattern: its default unless the instance overrides it."""

    def __init__(self, description="", default=""):
        self.description = description
        self.default = default
        self.name = None

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        return instance.__dict__.get(self.name, self.default)

    def __set__(self, instance, value):
        instance.__dict__[self.name] = value

    def __repr__(self):
        return f"StringField(description={self.description!r}, default={self.default!r})"

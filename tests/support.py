"""Small helpers shared by the tests."""

import contextlib


def outcome(call):
    """('ok', result) or ('error', type name, message) of a call."""
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - the exception is what is compared
        return ("error", type(exc).__name__, str(exc))


@contextlib.contextmanager
def rebound(namespace, name, value):
    """Binds `name` in a module or dict for the duration; a missing value deletes it."""
    ns = namespace if isinstance(namespace, dict) else vars(namespace)
    saved = ns.get(name, KeyError)
    if value is KeyError:
        ns.pop(name, None)
    else:
        ns[name] = value
    try:
        yield
    finally:
        if saved is KeyError:
            ns.pop(name, None)
        else:
            ns[name] = saved


class Counting:
    """An iterable that yields `count` items and counts how many were drawn."""

    def __init__(self, count):
        self.count, self.drawn = count, 0

    def __iter__(self):
        for i in range(self.count):
            self.drawn += 1
            yield i


class IterReturnsInt:
    def __iter__(self):
        return 1

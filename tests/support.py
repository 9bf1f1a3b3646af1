"""Small helpers shared by the tests."""

import contextlib
import sys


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


def shape(obj):
    """Everything a program can see of a built structure but addresses: each
    container's type, `sys.getsizeof`, `gc.is_tracked` and items in order,
    atomic values by value and type, and which containers are the same object
    (numbered in order of first visit, so aliasing and cycles show)."""
    import gc
    import sys

    seen = {}

    def walk(o):
        if id(o) in seen:
            return ("same as", seen[id(o)])
        if isinstance(o, (dict, list)):
            seen[id(o)] = len(seen)
            head = (type(o).__name__, sys.getsizeof(o), gc.is_tracked(o))
            if isinstance(o, dict):
                return head + tuple((walk(k), walk(v)) for k, v in o.items())
            return head + tuple(walk(v) for v in o)
        return (type(o).__name__, repr(o))

    return walk(obj)


ACCELERATORS = {"eval_breaker": 1, "fast_copy": 2, "dict_layout": 4, "type_versions": 8}


def accelerated(name):
    """Whether the module under test was built with this accelerator (its
    twin, made of the public C API alone, otherwise)."""
    import ctypes

    import model_pattern

    library = ctypes.CDLL(model_pattern.__file__)
    return bool(ctypes.c_uint.in_dll(library, "model_pattern_accelerators").value & ACCELERATORS[name])


class FastCopyCounter:
    """Counts the deep copies the module made itself and those it began and
    left to the real copy (plain counters the module exports for its tests)."""

    def __init__(self):
        import ctypes

        import model_pattern

        library = ctypes.CDLL(model_pattern.__file__)
        self._made = ctypes.c_ulonglong.in_dll(library, "model_pattern_fast_copies")
        self._abandoned = ctypes.c_ulonglong.in_dll(library, "model_pattern_fast_copies_abandoned")

    def __enter__(self):
        self.start = (self._made.value, self._abandoned.value)
        return self

    def __exit__(self, *exc):
        self.made = self._made.value - self.start[0]
        self.abandoned = self._abandoned.value - self.start[1]


def too_many_values(length):
    """The interpreter's text for unpacking an exact tuple, list or dict of
    `length` items into two: 3.14 adds the length."""
    if sys.version_info >= (3, 14):
        return f"too many values to unpack (expected 2, got {length})"
    return "too many values to unpack (expected 2)"


def non_iterator(cls):
    """The interpreter's text for iter() of a `cls` whose __iter__ returns an
    int: 3.15 names the class."""
    if sys.version_info >= (3, 15):
        return f"{cls.__module__}.{cls.__qualname__}.__iter__() must return an iterator, not int"
    return "iter() returned non-iterator of type 'int'"

"""Small helpers shared by the tests."""

import contextlib
import gc
import os
import sys
import sysconfig

# How many examples each property test draws: a pass under emulation, where
# drawing them costs some 20 times more, sets fewer; the same code is then
# met through the tables, and the full count runs on x86-64.
EXAMPLES_SCALE = float(os.environ.get("MODEL_PATTERN_EXAMPLES_SCALE", "1"))


def examples(count):
    return max(1, round(count * EXAMPLES_SCALE))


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


class FailingOnDraw:
    """An iterable that yields `items`, then raises LookupError("draw N") at
    the next draw: a host object that fails part way through iteration."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        yield from self.items
        raise LookupError(f"draw {len(self.items) + 1}")


class IterReturnsInt:
    def __iter__(self):
        return 1


if hasattr(sys, "_is_interned"):  # 3.13 on: the interpreter says
    is_interned = sys._is_interned
else:
    def is_interned(text):
        """Whether an exact str is the interpreter's interned one: an equal str
        made anew is interned, which gives back the interned one if there is
        one (and leaves the new one interned otherwise)."""
        return len(text) > 1 and sys.intern(text[:1] + text[1:]) is text


def _small_ints():
    """The ints the interpreter keeps made: -5 to 256, to 1024 from 3.15."""
    def shared(i):
        return int(str(i)) is int(str(i))

    low, high = 0, 0
    while shared(low - 1):
        low -= 1
    while shared(high + 1):
        high += 1
    return range(low, high + 1)


SMALL_INTS = _small_ints()


def cached(o):
    """Objects the interpreter shares from its own caches, whose identity and
    reference count any code may move: None, the bools, the small ints, the
    empty str and one-character str, and interned strings."""
    kind = type(o)
    if kind is str:
        return len(o) <= 1 or is_interned(o)
    if kind is int:
        return o in SMALL_INTS
    return o is None or kind is bool


def objects_of(value):
    """Every object reachable from `value` through dicts, lists, tuples and
    sets (subclasses included), each once, in order of visit."""
    seen, todo = {}, [value]
    while todo:
        o = todo.pop()
        if id(o) in seen:
            continue
        seen[id(o)] = o
        if isinstance(o, dict):
            todo.extend(o.values())
            todo.extend(o)
        elif isinstance(o, (list, tuple, set, frozenset)):
            todo.extend(o)
    return list(seen.values())


def places_of(objects):
    """Object id -> its place in `objects`."""
    return {id(o): place for place, o in enumerate(objects)}


def shape(obj, original=None, places=None):
    """Everything a program can see of a built structure but addresses: each
    container's type, `sys.getsizeof`, `gc.is_tracked` and items in order,
    atomic values by value and type, and which objects are the same (numbered
    in order of first visit, so aliasing and cycles show). With the input it
    was built from (or `places_of` its objects), each other object is told apart as
    one of the input's (by its place there), one of the interpreter's cached
    objects, or new; a new exact str also says whether it is interned."""
    seen, new = {}, {}
    if places is None and original is not None:
        places = places_of(objects_of(original))

    def walk(o):
        if id(o) in seen:
            return ("same as", seen[id(o)])
        if isinstance(o, (dict, list)):
            seen[id(o)] = len(seen)
            head = (type(o).__name__, sys.getsizeof(o), gc.is_tracked(o))
            # List comprehensions, not generators: deep nesting then takes
            # Python frames alone, not the C stack (whose limit a debug build
            # keeps lower than the recursion limits the tests set).
            if isinstance(o, dict):
                return head + tuple([(walk(k), walk(v)) for k, v in o.items()])
            return head + tuple([walk(v) for v in o])
        value = (type(o).__name__, repr(o))
        if places is None:
            return value
        if id(o) in places:
            return value + ("input", places[id(o)])
        if cached(o):
            return value
        if id(o) not in new:
            new[id(o)] = len(new)
        interned = type(o) is str and is_interned(o)
        return value + ("new", new[id(o)], "interned" if interned else "")

    return walk(obj)


ACCELERATORS = {"eval_breaker": 1, "fast_copy": 2, "dict_layout": 4, "type_versions": 8, "interpreter_count": 16}

def stable_abi():
    """Whether the module under test is the build for the stable ABI (abi3),
    which reads nothing of the thread's state: a call takes no Python frame
    of the recursion limit, and an asynchronous exception arrives when the
    call returns."""
    import ctypes

    import model_pattern

    library = ctypes.CDLL(model_pattern.__file__)
    return bool(ctypes.c_uint.in_dll(library, "model_pattern_stable_abi").value)


# The free-threaded build (python3.13t): other threads run during every call.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def accelerated(name):
    """Whether the module under test was built with this accelerator (its
    twin, made of the public C API alone, otherwise)."""
    import ctypes

    import model_pattern

    library = ctypes.CDLL(model_pattern.__file__)
    return bool(ctypes.c_uint.in_dll(library, "model_pattern_accelerators").value & ACCELERATORS[name])
def fingerprint(function, schema):
    """What a program can see of `function(schema)`: its outcome, with the
    result's shape (see above) or the error; the number of objects the call
    left for the collector (automatic collection is off around the call, so
    none is freed unseen); and the change the call made to the reference
    count of each of the input's objects, the result still alive."""
    objects = objects_of(schema)
    watched = [o for o in objects if not cached(o)]
    enabled = gc.isenabled()
    # All the call makes is young, and nothing is collected while it runs:
    # collecting the youngest generation finds all it left.
    gc.collect(0)
    gc.disable()
    try:
        before = [sys.getrefcount(o) for o in watched]
        result = outcome(lambda: function(schema))
        after = [sys.getrefcount(o) for o in watched]
        garbage = gc.collect(0)
    finally:
        if enabled:
            gc.enable()
    changes = [(i, a - b) for i, (a, b) in enumerate(zip(after, before)) if a != b]
    described = ("ok", shape(result[1], places=places_of(objects))) if result[0] == "ok" else result
    return described, ("garbage", garbage), ("reference counts changed", changes)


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

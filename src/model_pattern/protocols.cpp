// Name resolution, unpacking, text rendering and equality as the interpreter
// performs them for Python code.
#include "protocols.h"

#include "critical_section.h"
#include "layout.h"
#include "names.h"
#include "python_level.h"

#include <algorithm>
#include <cstring>

PyObject *raise_name_error(PyObject *name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // Like the interpreter, record the missing name on the exception so that
    // the traceback printer can offer its suggestions.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && PyObject_SetAttr(value, names.name, name) < 0) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return nullptr;
}

PyObject *builtins_for(PyObject *globals) {
    PyObject *builtins = PyDict_GetItemWithError(globals, names.dunder_builtins);
    if (builtins == nullptr) {
        return PyErr_Occurred() ? nullptr : PyEval_GetBuiltins();
    }
    return PyModule_Check(builtins) ? PyModule_GetDict(builtins) : builtins;
}

PyObject *namespace_item(PyObject *ns, PyObject *name) {
    if (PyDict_CheckExact(ns)) {
        Ref value;
        return dict_get_ref(ns, name, value) < 0 ? nullptr : value.release();
    }
    PyObject *value = PyObject_GetItem(ns, name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    }
    return value;
}

PyObject *load_global(PyObject *globals, PyObject *builtins, PyObject *name) {
    PyObject *value = namespace_item(globals, name);
    if (value != nullptr || PyErr_Occurred()) {
        return value;
    }
    value = namespace_item(builtins, name);
    if (value != nullptr || PyErr_Occurred()) {
        return value;
    }
    return raise_name_error(name);
}


#if !MODEL_PATTERN_FREE_THREADED
// Whether looking a str up in a dict can run no code of a key's own (a key
// of another type compares by its own `__eq__`): only then is a lookup
// remembered on the dict's version the lookup made again, and only on such
// dicts does the interpreter remember one (its LOAD_GLOBAL specialisation
// asks the table's kind). Read from that kind where this build reads tables;
// a table of the general kind may yet hold exact strs alone (its other keys
// deleted), which a walk over its keys finds, as it does without the
// layouts. Asked when a lookup is remembered only: a key stored later changes
// the dict's version.
static bool lookups_run_no_code(PyObject *dict) {
    return dict_table_str_keyed(dict) == 1 || keys_are_exact_str(dict);
}
#endif

PyObject *load_global(PyObject *globals, PyObject *builtins, PyObject *name, GlobalCache &cache) {
#if MODEL_PATTERN_FREE_THREADED
    // Without the interpreter lock the cache would be shared by threads that
    // fill and read it at once, and the value it keeps is borrowed: another
    // thread could rebind the name and free it between the check and the
    // reference taken. Each lookup reads the namespaces anew, with strong
    // references, so a rebinding made before the call is always seen.
    (void)cache;
    return load_global(globals, builtins, name);
#else
    // Only plain dicts carry a version tag; any other namespace is looked up every time.
    if (!PyDict_CheckExact(globals) || !PyDict_CheckExact(builtins)) {
        return load_global(globals, builtins, name);
    }
    uint64_t globals_version = dict_version(globals), builtins_version = dict_version(builtins);
    if (cache.value != nullptr && cache.globals == globals && cache.builtins == builtins &&
        version_holds(cache.globals_version, globals_version) &&
        version_holds(cache.builtins_version, builtins_version)) {
        return Py_NewRef(cache.value);
    }
    // The versions are those from before the lookup, which can run code (a
    // key's __eq__) that rebinds the name: the next use then looks again.
    // Without versions (another interpreter could change the namespaces
    // unseen) nothing is remembered, not even for a moment; nor where a
    // lookup may run a key's code, which the next lookup must run again.
    PyObject *value = load_global(globals, builtins, name);
    if (value != nullptr && globals_version != 0 && builtins_version != 0 && lookups_run_no_code(globals) &&
        lookups_run_no_code(builtins)) {
        cache = {globals, builtins, globals_version, builtins_version, value};
    }
    return value;
#endif
}

// Draws one item: 1 with a new reference, 0 when exhausted (StopIteration
// swallowed), -1 on any other error.
static int draw(PyObject *iterator, Ref &item) {
    item = Ref::steal(PyIter_Next(iterator));
    if (item) {
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// ValueError for an iterable that held more than two items, once the third
// was drawn.
//   3.11-3.13: "too many values to unpack (expected 2)".
//   3.14: an exact list, tuple or dict adds its length as it is then, when
//         that is more than two: "(expected 2, got 3)".
static void too_many_values(PyObject *obj) {
    if (running_at_least(0x030E0000) && (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj))) {
        Py_ssize_t length = PyDict_CheckExact(obj)   ? PyDict_Size(obj)
                            : PyList_CheckExact(obj) ? PyList_GET_SIZE(obj)
                                                     : PyTuple_GET_SIZE(obj);
        if (length > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d, got %zd)", 2, length);
            return;
        }
    }
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
}

// The two items of an exact list that holds two, read at once (under its
// critical section: another thread may be changing it). False otherwise.
static bool list_pair(PyObject *list, Ref &first, Ref &second) {
    CriticalSection section(list);
    if (PyList_GET_SIZE(list) != 2) {
        return false;
    }
    first = Ref::borrow(PyList_GET_ITEM(list, 0));
    second = Ref::borrow(PyList_GET_ITEM(list, 1));
    return true;
}

int unpack_two(PyObject *obj, Ref &first, Ref &second) {
    // An exact tuple or list holding two items is read directly: no user code
    // runs either way, so nothing can tell the difference.
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(obj, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(obj, 1));
        return 0;
    }
    if (PyList_CheckExact(obj) && list_pair(obj, first, second)) {
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(obj));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && PyType_GetSlot(Py_TYPE(obj), Py_tp_iter) == nullptr &&
            !PySequence_Check(obj)) {
            PyErr_Clear();
            raise_not_iterable(obj);
        }
        return -1;
    }
    Ref a, b, extra;
    int got = draw(iterator.get(), a);
    if (got == 1) {
        got = draw(iterator.get(), b) == 1 ? 2 : (PyErr_Occurred() ? -1 : 1);
    }
    if (got < 0) {
        return -1;
    }
    if (got < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", 2, got);
        return -1;
    }
    int more = draw(iterator.get(), extra);
    if (more < 0) {
        return -1;
    }
    if (more > 0) {
        too_many_values(obj);
        return -1;
    }
    first = std::move(a);
    second = std::move(b);
    return 0;
}

PyObject *format_text(PyObject *value) {
    // A replacement field with no format renders an exact str as itself.
    if (PyUnicode_CheckExact(value)) {
        return Py_NewRef(value);
    }
    return PyObject_Format(value, names.empty);
}

#if defined(Py_LIMITED_API)

// The stable ABI does not show a str's code units: the join the
// interpreter's own f-strings make (an empty separator).
PyObject *join_text(std::initializer_list<PyObject *> parts) {
    Ref items = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    if (!items) {
        return nullptr;
    }
    Py_ssize_t at = 0;
    for (PyObject *part : parts) {
        PyTuple_SET_ITEM(items.get(), at++, Py_NewRef(part));
    }
    return PyUnicode_Join(names.empty, items.get());
}

#else

PyObject *join_text(std::initializer_list<PyObject *> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject *part : parts) {
        if (PyUnicode_READY(part) < 0) {
            return nullptr;
        }
        length += PyUnicode_GET_LENGTH(part);
        max_char = std::max(max_char, PyUnicode_MAX_CHAR_VALUE(part));
    }
    Ref joined = Ref::steal(PyUnicode_New(length, max_char));
    if (!joined) {
        return nullptr;
    }
    Py_ssize_t at = 0;
    int kind = PyUnicode_KIND(joined.get());
    for (PyObject *part : parts) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(part);
        if (PyUnicode_KIND(part) == kind) { // the common case: a plain copy of the code units
            std::memcpy(static_cast<char *>(PyUnicode_DATA(joined.get())) + at * kind, PyUnicode_DATA(part),
                        static_cast<size_t>(length) * kind);
        } else if (PyUnicode_CopyCharacters(joined.get(), at, part, 0, length) < 0) {
            return nullptr;
        }
        at += length;
    }
    return joined.release();
}

#endif

PyObject *f_string(PyObject *prefix, PyObject *value, PyObject *suffix) {
    Ref text = Ref::steal(format_text(value));
    if (!text) {
        return nullptr;
    }
    return suffix != nullptr ? join_text({prefix, text.get(), suffix}) : join_text({prefix, text.get()});
}

// Built-in types whose `==` with a str gives False without calling anything:
// their comparison and str's reflected one both answer NotImplemented.
static bool never_equals_str(PyTypeObject *type) {
    return type == &PyList_Type || type == &PyDict_Type || type == &PyTuple_Type || type == &PyLong_Type ||
           type == &PyFloat_Type || type == &PyBool_Type || type == Py_TYPE(Py_None);
}

bool same_text(PyObject *a, PyObject *b) {
    if (a == b) {
        return true;
    }
#if defined(Py_LIMITED_API)
    return PyUnicode_Compare(a, b) == 0; // two strs: no error, no code of theirs
#else
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    size_t kind = PyUnicode_KIND(a);
    return length == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * kind) == 0;
#endif
}

int equals_str(PyObject *left, PyObject *right) {
    // Two exact strs compare by value with no user code involved.
    if (PyUnicode_CheckExact(left)) {
        if (left == right) {
            return 1;
        }
        if (PyUnicode_READY(left) < 0 || PyUnicode_READY(right) < 0) {
            return -1;
        }
        return same_text(left, right);
    }
    if (never_equals_str(Py_TYPE(left))) {
        return 0;
    }
    Ref result = Ref::steal(PyObject_RichCompare(left, right, Py_EQ));
    if (!result) {
        return -1;
    }
    return PyObject_IsTrue(result.get());
}

bool keys_are_exact_str(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

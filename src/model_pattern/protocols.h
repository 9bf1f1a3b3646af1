// The small pieces of Python semantics that several operations share: global
// name resolution, unpacking into two targets, the text of a value as an
// f-string renders it, and a str comparison as `==` performs it.
#pragma once

#include "dict_version.h"
#include "ref.h"

#include <cstdint>
#include <initializer_list>

// The builtins namespace of functions whose globals are `globals`: their
// "__builtins__" entry (a module stands for its dict), else the builtins of
// the running frame. Borrowed, or nullptr with an exception set.
PyObject *builtins_for(PyObject *globals);

// Item `name` of a namespace mapping: a new reference; nullptr with no
// exception set when the key is absent (KeyError); nullptr with the
// exception set on any other failure.
PyObject *namespace_item(PyObject *ns, PyObject *name);

// A global name as a function of the module resolves it at run time: the
// module namespace, then the builtins, else NameError "name '%s' is not
// defined". New reference, or nullptr with the exception set.
PyObject *load_global(PyObject *globals, PyObject *builtins, PyObject *name);

// A remembered global lookup, as the interpreter keeps one for LOAD_GLOBAL:
// valid while neither namespace has changed since (their versions say so,
// dict_version.cpp lists the routes of change they see), which also keeps
// the remembered value alive. Filled and used only while the namespaces have
// versions: in the main interpreter, while it runs alone.
struct GlobalCache {
    PyObject *globals = nullptr;
    PyObject *builtins = nullptr;
    uint64_t globals_version = 0;
    uint64_t builtins_version = 0;
    PyObject *value = nullptr; // borrowed from one of the two namespaces
};

// load_global through a cache; the result is the same as without it.
PyObject *load_global(PyObject *globals, PyObject *builtins, PyObject *name, GlobalCache &cache);

// Raises NameError "name '%s' is not defined" for `name`, with its `name`
// attribute set as the interpreter sets it. Always returns nullptr.
PyObject *raise_name_error(PyObject *name);

// `first, second = obj`: the iteration protocol, exactly two items and a
// third draw that must find the iterator exhausted. Fills two new references
// and returns 0, or returns -1 with the interpreter's own unpacking error.
int unpack_two(PyObject *obj, Ref &first, Ref &second);

// `format(value, "")`, as an f-string replacement field renders it.
PyObject *format_text(PyObject *value);

// The str an f-string builds from its pieces, already text: always a new
// object, as the interpreter's BUILD_STRING makes one from two or more.
PyObject *join_text(std::initializer_list<PyObject *> parts);

// The f-string `f"{prefix}{value}{suffix}"` for constant str pieces (suffix
// optional): a new str every time, as the interpreter builds one, even when
// the value renders empty.
PyObject *f_string(PyObject *prefix, PyObject *value, PyObject *suffix = nullptr);

// Whether two exact, ready strs hold the same text, as `==` decides it for
// them: equal strs share length and kind, so the code units decide.
bool same_text(PyObject *a, PyObject *b);

// The truth of `left == right` for a constant str `right`, with `left` as
// the left operand. 1, 0 or -1 with the exception set.
int equals_str(PyObject *left, PyObject *right);

// Whether every key of a dict is an exact str: looking a str up there runs no
// code of a key's own. Where other threads run, the caller holds the dict's
// critical section (the table is read in place).
bool keys_are_exact_str(PyObject *dict);

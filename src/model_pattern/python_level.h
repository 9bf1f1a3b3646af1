// Method objects, cells, attribute audits and the interpreter's own unpacking
// error: each through its C call where the build may make it, else (the
// stable ABI, which has none of those calls) through the Python-level object
// behind it, doing what the C call does.
#pragma once

#include "ref.h"

// Finds the Python-level objects, once for the process (nothing to find
// outside the stable build). -1 with an exception set on failure.
int python_level_init();

// A method binding `function` to `self` (not None). New reference.
PyObject *python_method_new(PyObject *function, PyObject *self);

// Cells, as a closure holds them: a new cell (empty for nullptr); the cell's
// value (a new reference; nullptr with no exception set when it is empty,
// with one when it could not be read); storing into it. Under the interpreter's own lock for cells where it has
// one (the free-threaded build).
PyObject *cell_new(PyObject *value);
PyObject *cell_get(PyObject *cell);
int cell_set(PyObject *cell, PyObject *value);

// The audit events of reading, storing or deleting (`value` nullptr) the
// attribute `attr` of `self`, as the interpreter raises them for a
// function's `__defaults__` and `__kwdefaults__`. -1 with the hook's error.
int python_audit_setattr(PyObject *self, const char *attr, PyObject *value);
int python_audit_getattr(PyObject *self, const char *attr);

// The TypeError unpacking `obj` raises when its type can be neither iterated
// nor indexed ("cannot unpack non-iterable X object", X the type's C name).
// Always returns nullptr.
PyObject *raise_not_iterable(PyObject *obj);

// The stable build: the TypeError the interpreter raises for `keyword`
// (naming no parameter) given to a Python function of `code` (with
// `closure`, may be nullptr) named `qualname`, suggestion included where the
// running version makes one. 0 when that error is set; -1 with another error
// when it could not be made.
int raise_unexpected_keyword(PyObject *code, PyObject *closure, PyObject *qualname, PyObject *keyword);

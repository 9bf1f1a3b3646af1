// The function object type of the module's functions and methods: a C
// implementation behind the attributes, argument binding and descriptor
// behaviour of a Python function.
#pragma once

#include "ref.h"

struct FunctionObject;

// The C body of a function. `args` holds one borrowed reference per
// parameter, in parameter order, already bound as a Python call binds them.
using FunctionBody = PyObject *(*)(FunctionObject *fn, PyObject *const *args);

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionBody body;
    PyObject *params;      // tuple of parameter names (str), in order
    PyObject *code;        // code object describing the signature
    PyObject *globals;     // the module namespace
    PyObject *builtins;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;    // nullptr or tuple
    PyObject *kwdefaults;  // nullptr or dict
    PyObject *annotations; // nullptr or dict
    PyObject *closure;     // nullptr or tuple of cells
    PyObject *dict;
    PyObject *weakreflist;
};

// Readies the type (once); -1 with an exception set on failure.
int function_type_init();


// Makes a function. `code` supplies the parameter names and describes the
// signature to introspection; `annotations` is taken over as the function's
// own dict; `closure` may be nullptr. New reference or nullptr.
PyObject *function_new(FunctionBody body, PyObject *code, PyObject *qualname, PyObject *globals,
                       PyObject *annotations, PyObject *closure);

// Code objects for the module's functions. Each function carries one, so that
// introspection (inspect.signature, help) reads its parameters as it reads a
// Python function's; the code itself never runs.
#pragma once

#include "ref.h"

// A module's code compiled from `source` (named "<model_pattern>"). New
// reference, or nullptr with an exception set, MemoryError where the compiler
// failed without saying why.
PyObject *compile_source(const char *source);

// A dict mapping the qualified name of each of the module's functions to its
// code object, made once and shared by every initialisation (read, never
// changed). New reference or nullptr with an exception set.
PyObject *signature_codes();

// The code object for `qualname`. Borrowed, or nullptr with an exception set.
PyObject *signature_code(PyObject *codes, PyObject *qualname);

// What a code object says of its function: each a new reference, or nullptr
// with an exception set. The stable ABI hides the code object's layout: there
// they are read through its attributes, which hand back the same objects.
PyObject *code_name(PyObject *code);
PyObject *code_qualname(PyObject *code);
// The names of its positional parameters, in order (a tuple).
PyObject *code_parameters(PyObject *code);

// Code objects for the module's functions. Each function carries one, so that
// introspection (inspect.signature, help) reads its parameters as it reads a
// Python function's; the code itself never runs.
#pragma once

#include "ref.h"

// A dict mapping the qualified name of each of the module's functions to its
// code object, made once and shared by every initialisation (read, never
// changed). New reference or nullptr with an exception set.
PyObject *signature_codes();

// The code object for `qualname`. Borrowed, or nullptr with an exception set.
PyObject *signature_code(PyObject *codes, PyObject *qualname);

// `deepcopy(json_schema)` as regularize_json_schema makes it: a call of the
// resolved `deepcopy`, or, when that is the standard library's own function
// and no program could tell the difference, a copy made here that is the one
// the standard function would have made.
#pragma once

#include "ref.h"

// Remembers the standard library's deep copy (the `deepcopy` the module
// imported from `copy`) and the parts of the `copy` module it relies on.
// Anything unexpected there leaves the fast copy off, and so does nullptr
// (the name deleted from the module by a later import); never fails.
void standard_copy_init(PyObject *deepcopy);

// `deepcopy(x)`: a new reference, or nullptr with the exception set.
PyObject *call_deepcopy(PyObject *deepcopy, PyObject *x);

// How many deep copies were made here and how many were begun here and then
// left to the real copy, for the test suite to see which way a call went.
// Exported plain counters, readable with ctypes; no Python code sees them.
extern "C" {
Py_EXPORTED_SYMBOL extern unsigned long long model_pattern_fast_copies;
Py_EXPORTED_SYMBOL extern unsigned long long model_pattern_fast_copies_abandoned;
}

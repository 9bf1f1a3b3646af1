// Creation of the pattern class VokModelPattern.
#pragma once

#include "ref.h"

// Builds VokModelPattern through the class-creation protocol and binds it in
// the module namespace `globals`. `codes` maps qualified names to the code
// objects of the methods. 0, or -1 with the exception set.
int create_pattern_class(PyObject *globals, PyObject *codes);

// Regularisation of a data model's JSON schema.
#pragma once

#include "function.h"

// Body of regularize_json_schema(json_schema).
PyObject *regularize_json_schema_body(FunctionObject *fn, PyObject *const *args);

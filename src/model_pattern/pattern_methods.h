// The two methods of the pattern class that the host framework calls.
#pragma once

#include "function.h"

// Body of VokModelPattern.regularize(self, node_name, node_value).
PyObject *regularize_body(FunctionObject *fn, PyObject *const *args);

// Body of VokModelPattern.render_template_dir(self, runtime_content).
PyObject *render_template_dir_body(FunctionObject *fn, PyObject *const *args);

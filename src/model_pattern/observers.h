// Whether anything outside the module could watch Python code run step by
// step right now. (How deep Python code may still call: thread_state.h.) The fast copy
// stands in for Python code only while nothing could tell the difference.
#pragma once

#include "ref.h"

// True when a trace or profile function, a sys.monitoring tool's events on
// all code, an audit hook, a frame-evaluation hook or an allocator hook
// (tracemalloc among them) could observe what a Python function does, call
// by call or allocation by allocation.
bool interpreter_watched(PyThreadState *tstate);

// True when a sys.monitoring tool asked for events of this code object
// alone (3.12 on).
bool code_monitored(PyObject *code);

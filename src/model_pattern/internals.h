// The interpreter's internal headers, for the few files that must read state
// the public C API does not show (the pending-work flag, who is watching the
// interpreter run). Include it from a .cpp only, and only there: it switches
// on the interpreter's own build mode for what follows.
#pragma once

#include "ref.h" // Python.h first: the internal headers build on it

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "model_pattern reads CPython 3.11's internal state; no other version is supported yet"
#endif

#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
// 3.11: pycore_atomic.h takes C11 <stdatomic.h> when HAVE_STD_ATOMIC is set,
// which C++ cannot include; without it the same fields are plain ints read
// with the compiler's atomic builtins (or MSVC's intrinsics), same layout.
#undef HAVE_STD_ATOMIC

#include "internal/pycore_interp.h"
#include "internal/pycore_pystate.h"
#include "internal/pycore_pymem.h"
#include "internal/pycore_runtime.h"

// The interpreter's internal headers, for the few files that must read state
// the public C API does not show (the pending-work flag, who is watching the
// interpreter run, how dicts and lists are laid out). Include it first in a
// .cpp, and only there: it switches on the interpreter's own build mode for
// everything that file includes.
#pragma once

#if !defined(PY_VERSION_HEX)
// Python.h comes after the build mode is set: 3.12's public headers define
// compatibility macros that clash with the internal ones unless it is.
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
#endif

#include "ref.h"

#if !defined(Py_BUILD_CORE)
#error "internals.h must be included before any other header that includes Python.h"
#endif

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "model_pattern reads the internal state of CPython 3.11, 3.12 and 3.13; this is another version"
#endif

#ifdef Py_GIL_DISABLED
#error "model_pattern does not support the free-threaded build"
#endif

// 3.11 and 3.12: pycore_atomic.h takes C11 <stdatomic.h> when HAVE_STD_ATOMIC
// is set, which C++ cannot include; without it the same fields are plain
// ints read with the compiler's atomic builtins (or MSVC's intrinsics), same
// layout. 3.13 has no pycore_atomic.h: its atomics (cpython/pyatomic.h) are
// C++-ready.
#undef HAVE_STD_ATOMIC

// The interpreter's headers are its own code, built with its own warnings.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include "internal/pycore_interp.h"
#include "internal/pycore_pystate.h"
#include "internal/pycore_pymem.h"
#include "internal/pycore_runtime.h"
#if PY_VERSION_HEX >= 0x030D0000
#include "internal/pycore_ceval.h"
#endif
#include "internal/pycore_dict.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

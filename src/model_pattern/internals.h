// The interpreter's internal headers, for the few files that must read state
// the public C API does not show (the pending-work flag, who is watching the
// interpreter run, how dicts and lists are laid out). Include it first in a
// .cpp (after accelerators.h), only there, and only where the accelerator
// that file implements is switched on: it switches on the interpreter's own
// build mode for everything that file includes.
#pragma once

#include "accelerators.h"

#if !MODEL_PATTERN_KNOWN_INTERNALS
#error "internals.h is for the interpreter versions whose internals this code knows, and only when an accelerator is on"
#endif

#if !defined(Py_PYTHON_H)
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

// 3.11 and 3.12: pycore_atomic.h takes C11 <stdatomic.h> when HAVE_STD_ATOMIC
// is set, which C++ cannot include; without it the same fields are plain
// ints read with the compiler's atomic builtins (or MSVC's intrinsics), same
// layout. 3.13 has no pycore_atomic.h: its atomics (cpython/pyatomic.h) are
// C++-ready.
#undef HAVE_STD_ATOMIC

// The free-threaded build's object helpers (pycore_object.h: _Py_XGetRef,
// _Py_TryXGetRef) take the void * of _Py_atomic_load_ptr as a PyObject *,
// which C allows and C++ does not. For the length of the internal headers,
// the load gives a value that converts to the pointer it is stored in, as
// the C conversion does.
#if defined(Py_GIL_DISABLED)
struct InternalsAnyPointer {
    void *pointer;
    template <typename T>
    operator T *() const noexcept {
        return static_cast<T *>(pointer);
    }
};
#define _Py_atomic_load_ptr(obj) (InternalsAnyPointer{(_Py_atomic_load_ptr)(obj)})
#endif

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

#if defined(Py_GIL_DISABLED)
#undef _Py_atomic_load_ptr
#endif

#if PY_VERSION_HEX < 0x030D0000
#include <atomic>
#include <cstdint>

// 3.11 and 3.12 read here without <stdatomic.h> (above): their atomic fields
// (_Py_atomic_int, _Py_atomic_address; the pending-work flag and requests,
// among the fields of the interpreter's state) are plain ones to this code,
// read with the compiler's atomic builtins. The interpreter was built with
// C11 atomics. Everything after such a field is where the interpreter put it
// only if both have the same size and alignment (true where C11 atomics of
// int and pointer size are lock-free, as std::atomic's are the same type).
#if !defined(_MSC_VER) && !defined(HAVE_BUILTIN_ATOMIC)
#error "pycore_atomic.h without <stdatomic.h> needs the compiler's __atomic builtins (HAVE_BUILTIN_ATOMIC); otherwise it falls back to plain accesses"
#endif
static_assert(sizeof(_Py_atomic_int) == sizeof(std::atomic<int>) &&
                  alignof(_Py_atomic_int) == alignof(std::atomic<int>) && std::atomic<int>::is_always_lock_free,
              "_Py_atomic_int read without C11 atomics must be laid out as the interpreter's atomic_int, or "
              "the fields after it in the interpreter's state are read at the wrong places");
static_assert(sizeof(_Py_atomic_address) == sizeof(std::atomic<uintptr_t>) &&
                  alignof(_Py_atomic_address) == alignof(std::atomic<uintptr_t>) &&
                  std::atomic<uintptr_t>::is_always_lock_free,
              "_Py_atomic_address read without C11 atomics must be laid out as the interpreter's "
              "atomic_uintptr_t, or the fields after it in the interpreter's state are read at the wrong places");
#endif

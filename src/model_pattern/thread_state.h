// Fields of the thread state that the interpreter's public headers
// (cpython/pystate.h) declare but no function reads: the Python frames a
// thread may still push and the asynchronous exception set for it. Each is
// read only where this interpreter's headers declare it, so that a version
// that moved one still builds; there the module does without it (below).
#pragma once

#include "ref.h"
#include "shared_fields.h"

#include <atomic>

namespace thread_state {

// Python frames counted apart from C calls (3.12 on): the count that
// sys.setrecursionlimit limits, and the headroom granted while a
// RecursionError is being raised.
template <typename TState = PyThreadState>
constexpr bool counts_python_frames = requires(TState *t) {
    t->py_recursion_remaining;
    t->recursion_headroom;
};

// How many more Python frames this thread may push before RecursionError;
// -1 when the interpreter does not say.
template <typename TState = PyThreadState>
int python_frames_left(TState *tstate) {
    if constexpr (counts_python_frames<TState>) {
        return tstate->py_recursion_remaining;
    } else if constexpr (requires { tstate->recursion_remaining; }) {
        return tstate->recursion_remaining; // 3.11: one count for Python frames and C calls
    } else {
        return -1;
    }
}

// Takes one Python frame, as the interpreter does when it pushes one
// (_Py_EnterRecursivePy, then _Py_CheckRecursiveCallPy past the limit):
// while a RecursionError is being handled there is some headroom, then no
// way back. 0, or -1 with RecursionError. Does nothing where frames are not
// counted apart (3.11, where Py_EnterRecursiveCall counts them).
template <typename TState = PyThreadState>
int enter_python_frame(TState *tstate) {
    if constexpr (counts_python_frames<TState>) {
        if (tstate->py_recursion_remaining-- > 0) {
            return 0;
        }
        if (tstate->recursion_headroom) {
            if (tstate->py_recursion_remaining < -50) {
                Py_FatalError("Cannot recover from Python stack overflow.");
            }
            return 0;
        }
        tstate->recursion_headroom++;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        tstate->recursion_headroom--;
        tstate->py_recursion_remaining++;
        return -1;
    } else {
        (void)tstate;
        return 0;
    }
}

template <typename TState = PyThreadState>
void leave_python_frame(TState *tstate) {
    if constexpr (counts_python_frames<TState>) {
        tstate->py_recursion_remaining++;
    } else {
        (void)tstate;
    }
}

// The asynchronous exception set for this thread (PyThreadState_SetAsyncExc),
// taken: a new reference, or nullptr when none is set or the interpreter does
// not say where it keeps it.
template <typename TState = PyThreadState>
PyObject *take_async_exception(TState *tstate) {
    if constexpr (requires { tstate->async_exc; }) {
        // Another thread may be setting it: taken as the interpreter takes it
        // (3.13 on, _Py_atomic_exchange_ptr, sequentially consistent: the
        // exception object set before the store is seen with it), which needs
        // the same lock-free instruction on the same word.
        shared_field::check_interoperates<PyObject *>();
        return std::atomic_ref<PyObject *>(tstate->async_exc).exchange(nullptr);
    } else {
        (void)tstate;
        return nullptr;
    }
}

} // namespace thread_state

// Reading dicts and lists that another thread may be changing, as the
// interpreter's own operations read them. With the interpreter lock nothing
// else runs while the module reads, and all of this costs nothing. In the
// free-threaded build (Py_GIL_DISABLED) each dict and list has a lock of its
// own: an operation that reads a table in place holds the object's critical
// section (the interpreter's per-object lock, released by itself whenever the
// thread would block, so that sections never deadlock), and lookups take
// strong references, never borrowed ones.
#pragma once

#include "accelerators.h"
#include "ref.h"

// The critical section of one object for the scope: no other thread changes
// it meanwhile (unless this thread blocks, when the interpreter suspends the
// section and takes it again before going on). Beginning a second section on
// an object whose section this thread holds works (the first is suspended)
// but makes the thread wait: the module never does.
class CriticalSection {
public:
#if MODEL_PATTERN_FREE_THREADED
    explicit CriticalSection(PyObject *obj) { PyCriticalSection_Begin(&section_, obj); }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
#else
    explicit CriticalSection(PyObject *) {}
#endif
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

private:
#if MODEL_PATTERN_FREE_THREADED
    PyCriticalSection section_;
#endif
};

// Whether the thread holds a critical section, active or suspended
// (PyThreadState.critical_section, the tagged top of its stack; zero when it
// holds none, and always zero with the interpreter lock). Ending a section
// resumes the one below it when a wait suspended that one, and the resume can
// wait in turn: a thread that holds none ends each section it takes without
// waiting. True where the interpreter's headers do not say (a later version
// that moved the field): the caller then assumes the worst.
template <typename TState = PyThreadState>
bool holds_critical_section(TState *tstate) {
    if constexpr (requires { tstate->critical_section; }) {
        return tstate->critical_section != 0; // this thread's own field
    } else {
        (void)tstate;
        return true;
    }
}

// `dict[key]` as a strong reference: 1 when found, 0 when absent (no
// exception), -1 with the exception a key's comparison raised.
inline int dict_get_ref(PyObject *dict, PyObject *key, Ref &value) {
#if MODEL_PATTERN_API_VERSION >= 0x030D0000
    PyObject *found;
    int status = PyDict_GetItemRef(dict, key, &found);
    value = Ref::steal(found);
    return status;
#else
    PyObject *found = PyDict_GetItemWithError(dict, key);
    value = Ref::borrow(found);
    return found != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

// What the stable ABI (Py_LIMITED_API, the abi3 build) leaves out of the
// calls the module makes everywhere, in the stable ABI's own terms.
//
// The fast access macros of tuples, lists and dicts become their checked
// function twins (same result for the exact types the module hands them);
// the one- and two-argument call shorthands become the vectorcall they stand
// for. Nothing here changes what a program can see: each is the very call
// the shorthand makes, or the public function the macro inlines.
//
// Included by ref.h after Python.h; outside the stable build it defines only
// the two version tests below.
#pragma once

// The newest C API the sources may call: the stable ABI's floor in the stable
// build (compiled against a later version's headers too, it must run on the
// floor), else the headers' own version.
#if defined(Py_LIMITED_API)
#define MODEL_PATTERN_API_VERSION Py_LIMITED_API
#else
#define MODEL_PATTERN_API_VERSION PY_VERSION_HEX
#endif

// Whether the interpreter running the module is `version` (a PY_VERSION_HEX
// value) or later: what a behaviour that changed between versions follows.
// Known when compiling, but for the stable build, which runs on the floor
// and every later version.
inline bool running_at_least(unsigned long version) {
#if defined(Py_LIMITED_API)
    return Py_Version >= version;
#else
    return PY_VERSION_HEX >= version;
#endif
}

#if defined(Py_LIMITED_API)

#if Py_LIMITED_API + 0 < 0x030C0000
#error "the stable-ABI build needs vectorcall, in the stable ABI from CPython 3.12"
#endif

#define PyTuple_GET_SIZE(op) PyTuple_Size(op)
#define PyTuple_GET_ITEM(op, i) PyTuple_GetItem(op, i)
#define PyTuple_SET_ITEM(op, i, v) ((void)PyTuple_SetItem(op, i, v))
#define PyList_GET_SIZE(op) PyList_Size(op)
#define PyList_GET_ITEM(op, i) PyList_GetItem(op, i)
#define PyList_SET_ITEM(op, i, v) ((void)PyList_SetItem(op, i, v))
#define PyDict_GET_SIZE(op) PyDict_Size(op)

// Every str is ready from 3.12 on.
#define PyUnicode_READY(op) 0

#define Py_XSETREF(dst, src)                                                                                 \
    do {                                                                                                       \
        PyObject *_old_ref = (dst);                                                                            \
        (dst) = (src);                                                                                         \
        Py_XDECREF(_old_ref);                                                                                  \
    } while (0)

inline PyObject *PyObject_CallOneArg(PyObject *callable, PyObject *arg) {
    PyObject *args[] = {arg};
    return PyObject_Vectorcall(callable, args, 1, nullptr);
}

inline PyObject *PyObject_CallMethodNoArgs(PyObject *self, PyObject *name) {
    PyObject *args[] = {self};
    return PyObject_VectorcallMethod(name, args, 1, nullptr);
}

inline PyObject *PyObject_CallMethodOneArg(PyObject *self, PyObject *name, PyObject *arg) {
    PyObject *args[] = {self, arg};
    return PyObject_VectorcallMethod(name, args, 2, nullptr);
}

#endif

// Owned references. A Ref holds one strong reference and releases it when it
// goes out of scope, so every early `return nullptr` on an error path stays
// balanced. Whether a pointer is taken over or shared is said at the call
// site: Ref::steal for a new reference the C API handed us, Ref::borrow for
// one we only looked at.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "stable_abi.h"

#include <utility>

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept {
        PyObject *old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
    static Ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference back to the caller (a function returning a new reference).
    PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    // A new strong reference to the same object; the Ref keeps its own.
    PyObject *new_ref() const noexcept {
        Py_XINCREF(obj_);
        return obj_;
    }

private:
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

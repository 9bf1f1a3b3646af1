// The stable ABI has no C call for making a method or a cell, reading or
// storing a cell, raising an audit event, or naming a type as the
// interpreter's messages name it. The stable build takes the Python-level
// objects behind them instead, found once for the process: the method and
// cell types and an unpacking function from a few lines of our own (the very
// types `types.MethodType` and `types.CellType` are, found without importing
// anything), and `sys.audit` as the first initialisation found it. Every
// other build makes the C calls.
#include "python_level.h"

#include "names.h"
#include "signatures.h"

#include <cstring>
#include <iterator>

#if defined(Py_LIMITED_API)

namespace {

struct PythonLevel {
    PyObject *function_type = nullptr;
    PyObject *method_type = nullptr;
    PyObject *cell_type = nullptr;
    PyObject *unpack_two = nullptr;
    PyObject *audit = nullptr;
    // The events and attribute names audited, made once: with no audit hook
    // set, an audit allocates nothing, as PySys_Audit does not.
    PyObject *setattr_event = nullptr;
    PyObject *delattr_event = nullptr;
    PyObject *getattr_event = nullptr;
    PyObject *defaults = nullptr;
    PyObject *kwdefaults = nullptr;
} python_level;

// Needs no builtins. make_closure's result is a function with one cell:
// the types of a bound method and of a cell are read from it. unpack_two
// raises the interpreter's own unpacking errors.
constexpr char source[] = "def make_closure(x):\n"
                          "    return lambda: x\n"
                          "def unpack_two(pair):\n"
                          "    first, second = pair\n";

PyObject *global_named(PyObject *globals, const char *name) {
    PyObject *found = PyDict_GetItemString(globals, name); // borrowed
    if (found == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "no %s", name);
    }
    return found;
}

int find_python_objects() {
    Ref code = Ref::steal(compile_source(source));
    if (!code) {
        return -1;
    }
    Ref globals = Ref::steal(PyDict_New());
    Ref no_builtins = Ref::steal(PyDict_New());
    if (!globals || !no_builtins || PyDict_SetItemString(globals.get(), "__builtins__", no_builtins.get()) < 0) {
        return -1;
    }
    Ref ran = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject *make_closure = ran ? global_named(globals.get(), "make_closure") : nullptr;
    PyObject *unpack_two = make_closure ? global_named(globals.get(), "unpack_two") : nullptr;
    if (unpack_two == nullptr) {
        return -1;
    }
    Ref closure = Ref::steal(PyObject_CallOneArg(make_closure, Py_None));
    Ref cells = Ref::steal(closure ? PyObject_GetAttrString(closure.get(), "__closure__") : nullptr);
    if (!cells) {
        return -1;
    }
    auto bind = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(closure.get()), Py_tp_descr_get));
    Ref bound = Ref::steal(bind ? bind(closure.get(), Py_True, nullptr) : nullptr);
    PyObject *cell = PyTuple_Check(cells.get()) && PyTuple_Size(cells.get()) == 1 ? PyTuple_GetItem(cells.get(), 0)
                                                                                   : nullptr;
    if (!bound || cell == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "no method or cell made");
        }
        return -1;
    }
    python_level.function_type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(make_closure)));
    python_level.method_type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(bound.get())));
    python_level.cell_type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(cell)));
    python_level.unpack_two = Py_NewRef(unpack_two);
    return 0;
}

int find_audit() {
    PyObject *audit = PySys_GetObject("audit"); // borrowed
    if (audit == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.audit");
        return -1;
    }
    PyObject **made[] = {&python_level.setattr_event, &python_level.delattr_event, &python_level.getattr_event,
                         &python_level.defaults, &python_level.kwdefaults};
    const char *texts[] = {"object.__setattr__", "object.__delattr__", "object.__getattr__", "__defaults__",
                           "__kwdefaults__"};
    for (size_t i = 0; i < std::size(made); i++) {
        if ((*made[i] = PyUnicode_InternFromString(texts[i])) == nullptr) {
            for (PyObject **each : made) {
                Py_CLEAR(*each);
            }
            return -1;
        }
    }
    python_level.audit = Py_NewRef(audit);
    return 0;
}

// An audit event with the function and the attribute's name (and the value
// stored). The attributes audited are `__defaults__` and `__kwdefaults__`.
int audit_attribute(PyObject *event, PyObject *self, const char *attr, PyObject *value) {
    PyObject *name = std::strcmp(attr, "__defaults__") == 0 ? python_level.defaults : python_level.kwdefaults;
    PyObject *args[] = {event, self, name, value};
    Ref done = Ref::steal(PyObject_Vectorcall(python_level.audit, args, value ? 4 : 3, nullptr));
    return done ? 0 : -1;
}

} // namespace

int python_level_init() {
    if (python_level.method_type == nullptr && find_python_objects() < 0) {
        return -1;
    }
    return python_level.audit == nullptr ? find_audit() : 0;
}

PyObject *python_method_new(PyObject *function, PyObject *self) {
    PyObject *args[] = {function, self};
    return PyObject_Vectorcall(python_level.method_type, args, 2, nullptr);
}

PyObject *cell_new(PyObject *value) {
    return value ? PyObject_CallOneArg(python_level.cell_type, value) : PyObject_CallNoArgs(python_level.cell_type);
}

PyObject *cell_get(PyObject *cell) {
    PyObject *value = PyObject_GetAttr(cell, names.cell_contents);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear(); // empty
    }
    return value;
}

int cell_set(PyObject *cell, PyObject *value) {
    return PyObject_SetAttr(cell, names.cell_contents, value);
}

int python_audit_setattr(PyObject *self, const char *attr, PyObject *value) {
    return value ? audit_attribute(python_level.setattr_event, self, attr, value)
                 : audit_attribute(python_level.delattr_event, self, attr, nullptr);
}

int python_audit_getattr(PyObject *self, const char *attr) {
    return audit_attribute(python_level.getattr_event, self, attr, nullptr);
}

// An exception raised through a Python-level object, as if raised here: its
// traceback holds no entry of our own code.
static void drop_traceback() {
    PyObject *error = PyErr_GetRaisedException();
    PyException_SetTraceback(error, Py_None);
    PyErr_SetRaisedException(error);
}

int raise_unexpected_keyword(PyObject *code, PyObject *closure, PyObject *qualname, PyObject *keyword) {
    // The twin is never run: binding fails on the keyword before its frame
    // starts (no profiler or tracer sees it). The keyword goes in as an exact
    // str, so that nothing of a str subclass's runs again.
    Ref globals = Ref::steal(PyDict_New());
    Ref name = Ref::steal(PyUnicode_FromFormat("%U", keyword));
    if (!globals || !name) {
        return -1;
    }
    PyObject *args[] = {code, globals.get(), Py_None, Py_None, closure ? closure : Py_None};
    Ref twin = Ref::steal(PyObject_Vectorcall(python_level.function_type, args, 5, nullptr));
    Ref kwargs = Ref::steal(PyDict_New());
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!twin || !kwargs || !no_args || PyObject_SetAttr(twin.get(), names.dunder_qualname, qualname) < 0 ||
        PyDict_SetItem(kwargs.get(), name.get(), Py_None) < 0) {
        return -1;
    }
    Ref result = Ref::steal(PyObject_Call(twin.get(), no_args.get(), kwargs.get()));
    if (result || !PyErr_ExceptionMatches(PyExc_TypeError)) {
        if (result) {
            PyErr_SetString(PyExc_SystemError, "a keyword that names no parameter was bound");
        }
        return -1;
    }
    drop_traceback();
    return 0;
}

// The object's type can be neither iterated nor indexed: unpacking it runs
// nothing of its own, and raises the message with the type's C name.
PyObject *raise_not_iterable(PyObject *obj) {
    Ref unpacked = Ref::steal(PyObject_CallOneArg(python_level.unpack_two, obj));
    if (unpacked) {
        PyErr_SetString(PyExc_SystemError, "a non-iterable object unpacked");
        return nullptr;
    }
    drop_traceback();
    return nullptr;
}

#else

int python_level_init() {
    return 0;
}

PyObject *python_method_new(PyObject *function, PyObject *self) {
    return PyMethod_New(function, self);
}

PyObject *cell_new(PyObject *value) {
    return PyCell_New(value);
}

PyObject *cell_get(PyObject *cell) {
    return PyCell_Get(cell);
}

int cell_set(PyObject *cell, PyObject *value) {
    return PyCell_Set(cell, value);
}

int python_audit_setattr(PyObject *self, const char *attr, PyObject *value) {
    return value ? PySys_Audit("object.__setattr__", "OsO", self, attr, value)
                 : PySys_Audit("object.__delattr__", "Os", self, attr);
}

int python_audit_getattr(PyObject *self, const char *attr) {
    return PySys_Audit("object.__getattr__", "Os", self, attr);
}

PyObject *raise_not_iterable(PyObject *obj) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
    return nullptr;
}

#endif

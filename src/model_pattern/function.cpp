// The function object type.
//
// Modelled on the interpreter's own function type: one struct, a table of
// members and one of computed attributes, vectorcall with the interpreter's
// argument binding and error texts, binding as a method when read through an
// instance, a repr and pickling by qualified name, weak references and GC.
#include "function.h"

#include "names.h"
#include "protocols.h"
#include "python_level.h"
#include "signatures.h"
#include "thread_state.h"

#include <structmember.h>

#include <atomic>
#include <cstring>

static constexpr Py_ssize_t max_params = 4;

// The type of the module's functions, once readied (function_type_init).
static PyTypeObject *function_type;

// --- argument binding ----------------------------------------------------
//
// The order of the checks and every message follow the interpreter's binding
// of a Python function's arguments: positional arguments, then keywords
// (unexpected or repeated ones fail here), then too many positional
// arguments, then missing ones, then defaults.

static void too_many_positional(FunctionObject *fn, Py_ssize_t given) {
    Py_ssize_t argcount = PyTuple_GET_SIZE(fn->params);
    Py_ssize_t defcount = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
    Ref sig = Ref::steal(defcount ? PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount)
                                  : PyUnicode_FromFormat("%zd", argcount));
    if (!sig) {
        return;
    }
    bool plural = defcount ? true : argcount != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 fn->qualname, sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

static void missing_arguments(FunctionObject *fn, PyObject *const *slots, Py_ssize_t end) {
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) {
        return;
    }
    for (Py_ssize_t i = 0; i < end; i++) {
        if (slots[i] == nullptr) {
            Ref repr = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(fn->params, i)));
            if (!repr || PyList_Append(missing.get(), repr.get()) < 0) {
                return;
            }
        }
    }
    Py_ssize_t count = PyList_GET_SIZE(missing.get());
    auto item = [&missing](Py_ssize_t i) { return PyList_GET_ITEM(missing.get(), i); };
    Ref text;
    if (count == 1) {
        text = Ref::borrow(item(0));
    } else if (count == 2) {
        text = Ref::steal(PyUnicode_FromFormat("%U and %U", item(0), item(1)));
    } else {
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", item(count - 2), item(count - 1)));
        Ref head = Ref::steal(PyList_GetSlice(missing.get(), 0, count - 2));
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!tail || !head || !comma) {
            return;
        }
        Ref joined = Ref::steal(PyUnicode_Join(comma.get(), head.get()));
        if (!joined) {
            return;
        }
        text = Ref::steal(PyUnicode_Concat(joined.get(), tail.get()));
    }
    if (!text) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U", fn->qualname,
                 static_cast<int>(count), count == 1 ? "" : "s", text.get());
}

// Finds the parameter named by `keyword`: its index, -1 when there is none,
// -2 with an exception set when a comparison failed.
static Py_ssize_t find_parameter(FunctionObject *fn, PyObject *keyword) {
    Py_ssize_t count = PyTuple_GET_SIZE(fn->params);
    for (Py_ssize_t j = 0; j < count; j++) {
        if (PyTuple_GET_ITEM(fn->params, j) == keyword) {
            return j;
        }
    }
    for (Py_ssize_t j = 0; j < count; j++) {
        int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(fn->params, j), Py_EQ);
        if (equal != 0) {
            return equal > 0 ? j : -2;
        }
    }
    return -1;
}

#if PY_VERSION_HEX >= 0x030D0000 && !defined(Py_LIMITED_API)
// A function of a module built into the interpreter, made from the module's
// own definition (PyImport_Inittab), never looked up in its namespace: what
// runs cannot be rebound, and nothing is imported or registered. New
// reference, or nullptr with SystemError when the interpreter lacks it.
static PyObject *builtin_module_function(const char *module, const char *name) {
    for (const struct _inittab *entry = PyImport_Inittab; entry->name != nullptr; entry++) {
        if (std::strcmp(entry->name, module) != 0) {
            continue;
        }
        // A module with multi-phase initialisation hands back its definition,
        // a static object, and creates nothing.
        PyObject *made = entry->initfunc();
        if (made == nullptr || !PyObject_TypeCheck(made, &PyModuleDef_Type)) {
            Py_XDECREF(made);
            break;
        }
        for (PyMethodDef *method = reinterpret_cast<PyModuleDef *>(made)->m_methods;
             method != nullptr && method->ml_name != nullptr; method++) {
            if (std::strcmp(method->ml_name, name) == 0) {
                return PyCFunction_NewEx(method, nullptr, nullptr);
            }
        }
        break;
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "the interpreter has no built-in %s.%s", module, name);
    }
    return nullptr;
}

// The parameter name closest to a mistyped keyword, as the interpreter's own
// binding finds it (_Py_CalculateSuggestions, which the built-in
// _suggestions module offers). New reference; nullptr when there is none
// or it could not be computed.
static PyObject *closest_parameter(FunctionObject *fn, PyObject *keyword) {
    // Made once and kept for the process; threads that make it at once keep
    // the first one made.
    static std::atomic<PyObject *> made{nullptr};
    PyObject *suggest = made.load(std::memory_order_acquire);
    if (suggest == nullptr) {
        suggest = builtin_module_function("_suggestions", "_generate_suggestions");
        if (suggest == nullptr) {
            return nullptr;
        }
        PyObject *expected = nullptr;
        if (!made.compare_exchange_strong(expected, suggest, std::memory_order_acq_rel)) {
            Py_DECREF(suggest);
            suggest = expected;
        }
    }
    Ref candidates = Ref::steal(PySequence_List(fn->params));
    if (!candidates) {
        return nullptr;
    }
    PyObject *args[] = {candidates.get(), keyword};
    Ref found = Ref::steal(PyObject_Vectorcall(suggest, args, 2, nullptr));
    return found && found.get() != Py_None ? found.release() : nullptr;
}
#endif

// TypeError for a keyword that names no parameter. 3.13 adds the closest
// parameter name when one is close enough; a failure to find one only
// leaves it out, as in the interpreter.
//   the stable build: the interpreter's own binding of a Python function
//         made from the same code says it, suggestion and all, on whatever
//         version runs.
static void unexpected_keyword(FunctionObject *fn, PyObject *keyword) {
#if defined(Py_LIMITED_API)
    if (raise_unexpected_keyword(fn->code, fn->closure, fn->qualname, keyword) == 0) {
        return;
    }
    PyErr_Clear();
#elif PY_VERSION_HEX >= 0x030D0000
    Ref suggestion = Ref::steal(closest_parameter(fn, keyword));
    PyErr_Clear();
    if (suggestion) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     fn->qualname, keyword, suggestion.get());
        return;
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->qualname, keyword);
}

// Fills `slots` (borrowed references) from a vectorcall's arguments.
// `defaults` keeps the defaults tuple alive for the duration of the call.
static int bind_arguments(FunctionObject *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                          PyObject **slots, Ref &defaults) {
    Py_ssize_t argcount = PyTuple_GET_SIZE(fn->params);
    Py_ssize_t n = nargs < argcount ? nargs : argcount;
    for (Py_ssize_t i = 0; i < n; i++) {
        slots[i] = args[i];
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; i++) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", fn->qualname);
            return -1;
        }
        Py_ssize_t j = find_parameter(fn, keyword);
        if (j == -2) {
            return -1;
        }
        if (j == -1) {
            unexpected_keyword(fn, keyword);
            return -1;
        }
        if (slots[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->qualname,
                         keyword);
            return -1;
        }
        slots[j] = args[nargs + i];
    }
    if (nargs > argcount) {
        too_many_positional(fn, nargs);
        return -1;
    }
    if (nargs < argcount) {
        defaults = Ref::borrow(fn->defaults);
        Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
        Py_ssize_t m = argcount - defcount;
        for (Py_ssize_t i = nargs; i < m; i++) {
            if (slots[i] == nullptr) {
                missing_arguments(fn, slots, m);
                return -1;
            }
        }
        for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; i++) {
            if (slots[m + i] == nullptr) {
                slots[m + i] = PyTuple_GET_ITEM(defaults.get(), i);
            }
        }
    }
    return 0;
}

// Each call counts towards the recursion limit as a Python function's frame
// does, and a cycle of calls through C alone (deepcopy rebound to this very
// function, say) ends in RecursionError instead of overflowing the C stack.
//   3.11: one count for Python frames and C calls: Py_EnterRecursiveCall.
//   3.12: Python frames are counted apart, in
//         PyThreadState.py_recursion_remaining, and sys.setrecursionlimit
//         applies to them alone; a call takes one of those (as the
//         interpreter's _Py_EnterRecursivePy does) besides the C count that
//         guards the stack.
//   3.13: as 3.12.
//   3.14: as 3.12; the C side is guarded by the stack's real depth, which
//         Py_EnterRecursiveCall checks.
//   3.15: as 3.14.
static PyObject *call_body(FunctionObject *fn, PyObject *const *args) {
    PyThreadState *tstate = PyThreadState_Get();
    if (thread_state::enter_python_frame(tstate) < 0) {
        return nullptr;
    }
    PyObject *result = nullptr;
    if (Py_EnterRecursiveCall("") == 0) {
        result = fn->body(fn, args);
        Py_LeaveRecursiveCall();
    }
    thread_state::leave_python_frame(tstate);
    return result;
}

static PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    auto *fn = reinterpret_cast<FunctionObject *>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && nargs == PyTuple_GET_SIZE(fn->params)) {
        return call_body(fn, args);
    }
    PyObject *slots[max_params] = {};
    Ref defaults;
    if (bind_arguments(fn, args, nargs, kwnames, slots, defaults) < 0) {
        return nullptr;
    }
    return call_body(fn, slots);
}

// --- construction and lifetime ------------------------------------------

PyObject *function_new(FunctionBody body, PyObject *code, PyObject *qualname, PyObject *globals,
                       PyObject *annotations, PyObject *closure) {
    Ref params = Ref::steal(code_parameters(code));
    Ref name = Ref::steal(code_name(code));
    if (!params || !name) {
        return nullptr;
    }
    if (PyTuple_GET_SIZE(params.get()) > max_params) {
        PyErr_SetString(PyExc_SystemError, "too many parameters for a module function");
        return nullptr;
    }
    PyObject *builtins = builtins_for(globals);
    if (builtins == nullptr) {
        return nullptr;
    }
    PyObject *module = PyDict_GetItemWithError(globals, names.dunder_name);
    if (module == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    auto *fn = PyObject_GC_New(FunctionObject, function_type);
    if (fn == nullptr) {
        return nullptr;
    }
    fn->vectorcall = function_vectorcall;
    fn->body = body;
    fn->params = params.release();
    fn->code = Py_NewRef(code);
    fn->globals = Py_NewRef(globals);
    fn->builtins = Py_NewRef(builtins);
    fn->name = name.release();
    fn->qualname = Py_NewRef(qualname);
    fn->module = Py_XNewRef(module);
    fn->doc = Py_NewRef(Py_None);
    fn->defaults = nullptr;
    fn->kwdefaults = nullptr;
    fn->annotations = Py_NewRef(annotations);
    fn->closure = Py_XNewRef(closure);
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    PyObject_GC_Track(fn);
    return reinterpret_cast<PyObject *>(fn);
}

static int function_clear(PyObject *self) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(fn->params);
    Py_CLEAR(fn->code);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->dict);
    return 0;
}

static int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(fn->params);
    Py_VISIT(fn->code);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->dict);
#if defined(Py_LIMITED_API)
    Py_VISIT(Py_TYPE(self)); // a heap type (PyType_FromSpec): each instance holds it
#endif
    return 0;
}

static void function_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<FunctionObject *>(self)->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
#if defined(Py_LIMITED_API)
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
#else
    PyObject_GC_Del(self);
#endif
}

// --- descriptor, repr, pickling ------------------------------------------

static PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Read through the class (or with None) the function is itself.
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return python_method_new(self, obj);
}

static PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject *>(self)->qualname,
                                self);
}

// Pickled by reference: pickle looks the qualified name up in `__module__`.
static PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

static PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- attributes -------------------------------------------------------------

#define OFF(field) offsetof(FunctionObject, field)

static PyMemberDef function_members[] = {
    {"__closure__", T_OBJECT, OFF(closure), READONLY, nullptr},
    {"__doc__", T_OBJECT, OFF(doc), 0, nullptr},
    {"__globals__", T_OBJECT, OFF(globals), READONLY, nullptr},
    {"__module__", T_OBJECT, OFF(module), 0, nullptr},
    {"__builtins__", T_OBJECT, OFF(builtins), READONLY, nullptr},
#if defined(Py_LIMITED_API)
    // A heap type made by PyType_FromSpec learns where its vectorcall, dict
    // and weak references are from these.
    {"__vectorcalloffset__", Py_T_PYSSIZET, OFF(vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, OFF(dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, OFF(weakreflist), Py_READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

#undef OFF

// Setter shared by the attributes that hold one type or nothing: a deletion
// (nullptr) empties them, as it does on a Python function. Where the
// interpreter audits the attribute (`attr`), storing None is audited as the
// deletion it amounts to, as on a Python function.
static int set_optional(PyObject *self, PyObject **slot, PyObject *value, bool type_ok, const char *attr,
                        const char *message, bool none_empties) {
    if (value != nullptr && !(type_ok || (none_empties && value == Py_None))) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    if (none_empties && value == Py_None) {
        value = nullptr;
    }
    if (attr != nullptr) {
        if (python_audit_setattr(self, attr, value) < 0) {
            return -1;
        }
    }
    Py_XSETREF(*slot, Py_XNewRef(value));
    return 0;
}

static PyObject *get_optional(PyObject *value) {
    return Py_NewRef(value ? value : Py_None);
}

static PyObject *function_get_code(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->code);
}

static PyObject *function_get_defaults(PyObject *self, void *) {
    if (python_audit_getattr(self, "__defaults__") < 0) {
        return nullptr;
    }
    return get_optional(reinterpret_cast<FunctionObject *>(self)->defaults);
}

static int function_set_defaults(PyObject *self, PyObject *value, void *) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    return set_optional(self, &fn->defaults, value, value && PyTuple_Check(value), "__defaults__",
                        "__defaults__ must be set to a tuple object", true);
}

static PyObject *function_get_kwdefaults(PyObject *self, void *) {
    if (python_audit_getattr(self, "__kwdefaults__") < 0) {
        return nullptr;
    }
    return get_optional(reinterpret_cast<FunctionObject *>(self)->kwdefaults);
}

static int function_set_kwdefaults(PyObject *self, PyObject *value, void *) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    return set_optional(self, &fn->kwdefaults, value, value && PyDict_Check(value), "__kwdefaults__",
                        "__kwdefaults__ must be set to a dict object", true);
}

static PyObject *function_get_annotations(PyObject *self, void *) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    if (fn->annotations == nullptr && (fn->annotations = PyDict_New()) == nullptr) {
        return nullptr;
    }
    return Py_NewRef(fn->annotations);
}

static int function_set_annotations(PyObject *self, PyObject *value, void *) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    return set_optional(self, &fn->annotations, value, value && PyDict_Check(value), nullptr,
                        "__annotations__ must be set to a dict object", true);
}

static PyObject *function_get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->name);
}

static int function_set_name(PyObject *self, PyObject *value, void *) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(fn->name, Py_NewRef(value));
    return 0;
}

static PyObject *function_get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

static int function_set_qualname(PyObject *self, PyObject *value, void *) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(fn->qualname, Py_NewRef(value));
    return 0;
}

static PyGetSetDef function_getset[] = {
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#if defined(Py_LIMITED_API)

// The stable ABI makes types with PyType_FromSpec alone: a heap type,
// immutable and not instantiable from Python, as the static one is.
static PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void *>(PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void *>(PyObject_GenericSetAttr)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {0, nullptr},
};

static PyType_Spec function_spec = {
    .name = "model_pattern.function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

int function_type_init() {
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&function_spec));
    }
    return function_type ? 0 : -1;
}

#else

// The slots not named here are zero, as for every static type.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
static PyTypeObject static_function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "model_pattern.function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, weakreflist),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, dict),
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

int function_type_init() {
    if (static_function_type.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    if (PyType_Ready(&static_function_type) < 0) {
        return -1;
    }
    function_type = &static_function_type;
    return 0;
}

#endif

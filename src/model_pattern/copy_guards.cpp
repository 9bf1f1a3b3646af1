// The proofs that calling `deepcopy` would run the standard library's copy
// exactly as it was when the module was imported: its functions, the names
// they read in the copy module and in the builtins, its dispatch table (and,
// 3.14 on, its set of atomic types). The fast copy (fast_copy.cpp) stands in
// for the standard one only while they hold.
//
// The standard copy, per interpreter version (Lib/copy.py):
//   3.11: deepcopy(x) looks type(x) up in _deepcopy_dispatch; the atomic
//         types go to _deepcopy_atomic, dict to _deepcopy_dict, list to
//         _deepcopy_list, each copying items through `deepcopy` (a default).
//   3.12, 3.13: as 3.11.
//   3.14: deepcopy returns x at once when type(x) is in _atomic_types (a set,
//         which a program could change); _deepcopy_atomic is gone.
//   3.15: as 3.14, with _atomic_types a frozenset and deepcopy's `_nil`
//         default gone.
//
// The namespaces are proved unchanged by their dict versions
// (dict_version.cpp: every route of change to a dict, in the main
// interpreter while it runs alone), and read again whenever a version moved
// or there is none (in any other interpreter, at every call). The standard
// copy remembered is the main interpreter's, the only one whose objects live
// as long as the process: another interpreter that shares the module's
// namespace resolves `deepcopy` to it too, and the copy made here then stands
// in for it there, with what watches that interpreter checked
// (observers.h).
#include "accelerators.h"

#include "copy_guards.h"
#include "fast_copy.h"

#if MODEL_PATTERN_USE_FAST_COPY

#include "critical_section.h"
#include "names.h"
#include "observers.h"
#include "protocols.h"
#include "shared_fields.h"

#include <atomic>
#include <cstdint>
#include <cstring>

// Whether deepcopy reads the atomic types from a set of them before anything
// else (3.14 on) rather than from its dispatch table.
#define MODEL_PATTERN_ATOMIC_TYPES_SET (PY_VERSION_HEX >= 0x030E0000)

namespace {

// A function of the copy module as it was at import: a program could change
// its behaviour by giving it new code or new defaults.
struct Remembered {
    PyObject *function = nullptr;
    PyObject *code = nullptr;
    PyObject *defaults = nullptr;
    PyObject *kwdefaults = nullptr;

    // Strong references, kept for good: an object freed and another made at
    // its address must never pass for it.
    void remember(PyObject *f) {
        function = Py_NewRef(f);
        code = Py_XNewRef(PyFunction_GET_CODE(f));
        defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(f));
        kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(f));
    }
    // Still the same code and defaults, and no monitoring tool has asked
    // for events of that code. Without the interpreter lock another thread
    // may be assigning `__code__` or the defaults, which the interpreter's
    // setters store with no lock: each read whole and fresh (relaxed is
    // enough, the pointers are only compared, never followed).
    bool unchanged() const {
        auto *f = reinterpret_cast<PyFunctionObject *>(function);
        return shared_field::load_relaxed(f->func_code) == code &&
               shared_field::load_relaxed(f->func_defaults) == defaults &&
               shared_field::load_relaxed(f->func_kwdefaults) == kwdefaults && !code_monitored(code);
    }
};

// The standard copy as it was at import. Every object is held by a strong
// reference for the life of the process (see Remembered).
struct StandardCopy {
    bool known = false;
    Remembered deepcopy, copy_dict, copy_list, keep_alive;
#if MODEL_PATTERN_ATOMIC_TYPES_SET
    // As found at the last full check. Atomic: without the interpreter lock,
    // threads check and record it at once; relaxed, as it only chooses
    // whether to read the set again (a frozenset, once seen, is proved by
    // its namespace's version, which is checked with it).
    std::atomic<bool> atomic_types_mutable = true;
#else
    Remembered copy_atomic;
#endif
    PyObject *globals = nullptr;  // the copy module's namespace
    PyObject *builtins = nullptr; // the builtins its functions see
    PyObject *dispatch = nullptr; // copy._deepcopy_dispatch
    PyObject *builtin_id = nullptr;
    // Atomic: without the interpreter lock, threads check and record them at once.
    std::atomic<uint64_t> globals_version = 0, builtins_version = 0, dispatch_version = 0;
};

StandardCopy standard;

// The item of a dict all of whose keys are exact str: a lookup that can run
// no code of a key's own. Borrowed, or nullptr.
PyObject *plain_item(PyObject *dict, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr) {
        PyErr_Clear();
    }
    return value;
}

// Whether every key of a dict passes `test`.
template <typename Test>
bool every_key(PyObject *dict, Test test) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!test(key)) {
            return false;
        }
    }
    return true;
}

// Keys that compare by identity alone, so that looking a type up runs no code.
bool keys_compare_by_identity(PyObject *dict) {
    return every_key(dict, [](PyObject *key) {
        return Py_TYPE(key)->tp_richcompare == PyBaseObject_Type.tp_richcompare;
    });
}

// The built-in `id` of the builtins module whose namespace is `builtins`:
// no Python code can make a C function with that name and module.
bool is_builtin_id(PyObject *f, PyObject *builtins) {
    if (!PyCFunction_CheckExact(f)) {
        return false;
    }
    auto *c = reinterpret_cast<PyCFunctionObject *>(f);
    return std::strcmp(c->m_ml->ml_name, "id") == 0 && c->m_self != nullptr && PyModule_Check(c->m_self) &&
           PyModule_GetDict(c->m_self) == builtins;
}

// The copy module's names as the standard copy reads them: its own functions
// where they were, and the builtins it uses not shadowed there.
bool globals_as_remembered() {
    PyObject *g = standard.globals;
    return keys_are_exact_str(g) && plain_item(g, names.deepcopy) == standard.deepcopy.function &&
           plain_item(g, names._deepcopy_dict) == standard.copy_dict.function &&
           plain_item(g, names._deepcopy_list) == standard.copy_list.function &&
#if !MODEL_PATTERN_ATOMIC_TYPES_SET
           plain_item(g, names._deepcopy_atomic) == standard.copy_atomic.function &&
#endif
           plain_item(g, names._keep_alive) == standard.keep_alive.function &&
           plain_item(g, names._deepcopy_dispatch) == standard.dispatch && plain_item(g, names.id) == nullptr &&
           plain_item(g, names.type) == nullptr && plain_item(g, names.KeyError) == nullptr;
}

bool builtins_as_remembered() {
    PyObject *b = standard.builtins;
    return keys_are_exact_str(b) && plain_item(b, names.id) == standard.builtin_id &&
           plain_item(b, names.type) == reinterpret_cast<PyObject *>(&PyType_Type) &&
           plain_item(b, names.KeyError) == PyExc_KeyError;
}

// The dispatch table sends the JSON types to the standard helpers.
bool dispatch_as_remembered() {
    PyObject *d = standard.dispatch;
    if (!keys_compare_by_identity(d)) {
        return false;
    }
    auto sends = [d](PyTypeObject *type, const Remembered &helper) {
        return PyDict_GetItemWithError(d, reinterpret_cast<PyObject *>(type)) == helper.function;
    };
    bool ok = sends(&PyDict_Type, standard.copy_dict) && sends(&PyList_Type, standard.copy_list);
#if !MODEL_PATTERN_ATOMIC_TYPES_SET
    ok = ok && sends(&PyUnicode_Type, standard.copy_atomic) && sends(&PyLong_Type, standard.copy_atomic) &&
         sends(&PyFloat_Type, standard.copy_atomic) && sends(&PyBool_Type, standard.copy_atomic) &&
         sends(Py_TYPE(Py_None), standard.copy_atomic);
#endif
    PyErr_Clear(); // a failed lookup only means "not as remembered"
    return ok;
}

#if MODEL_PATTERN_ATOMIC_TYPES_SET
// `type(x) in types` says "atomic" for the JSON atomic types and for neither
// dict nor list, and asks no element's own `__eq__`.
bool atomic_types_as_expected(PyObject *types) {
    if (!PySet_CheckExact(types) && !PyFrozenSet_CheckExact(types)) {
        return false;
    }
    Ref items = Ref::steal(PyObject_GetIter(types)); // a set's own iterator: runs no code
    if (!items) {
        PyErr_Clear();
        return false;
    }
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (Py_TYPE(item.get())->tp_richcompare != PyBaseObject_Type.tp_richcompare) {
            return false;
        }
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    auto holds = [types](PyTypeObject *type) {
        return PySet_Contains(types, reinterpret_cast<PyObject *>(type)) == 1;
    };
    bool ok = holds(&PyUnicode_Type) && holds(&PyLong_Type) && holds(&PyFloat_Type) && holds(&PyBool_Type) &&
              holds(Py_TYPE(Py_None)) && !holds(&PyDict_Type) && !holds(&PyList_Type);
    PyErr_Clear(); // a failed lookup only means "not as remembered"
    return ok;
}

// The copy module's `_atomic_types` as it is now, held while it is read
// (another thread may rebind it and drop the last reference): taken under
// the namespace's critical section. An empty Ref when absent.
Ref current_atomic_types() {
    CriticalSection section(standard.globals);
    return Ref::borrow(plain_item(standard.globals, names._atomic_types));
}

// (Nothing of it is kept across calls: holding it would keep a set the
// program dropped alive.)
bool atomic_types_unchanged() {
    Ref types = current_atomic_types();
    return types && atomic_types_as_expected(types.get());
}
#endif

// Each namespace checked with its dict's critical section held, so that a
// change another thread is making is either wholly seen or not at all
// (nothing without the free-threaded build).
bool namespaces_read_as_remembered() {
    bool ok;
    {
        CriticalSection section(standard.globals);
        ok = globals_as_remembered();
    }
    if (ok) {
        CriticalSection section(standard.builtins);
        ok = builtins_as_remembered();
    }
    if (ok) {
        CriticalSection section(standard.dispatch);
        ok = dispatch_as_remembered();
    }
    return ok;
}

// Checks the three namespaces again after one of them changed, and gives the
// versions the check holds for in `seen`. The versions are read first, so a
// change made while checking shows next time (and, without the interpreter
// lock, a change counted before they were read was made before the check
// read the namespace under its section).
bool namespaces_as_remembered(NamespaceVersions &seen) {
    seen = NamespaceVersions::now();
    if (version_holds(standard.globals_version, seen.globals) &&
        version_holds(standard.builtins_version, seen.builtins) &&
        version_holds(standard.dispatch_version, seen.dispatch)) {
#if MODEL_PATTERN_ATOMIC_TYPES_SET
        // A set can change without a version to show it: read at every call.
        // A frozenset cannot; it is read again when its namespace changes.
        return !standard.atomic_types_mutable.load(std::memory_order_relaxed) || atomic_types_unchanged();
#else
        return true;
#endif
    }
    if (!namespaces_read_as_remembered()) {
        return false;
    }
#if MODEL_PATTERN_ATOMIC_TYPES_SET
    Ref types = current_atomic_types();
    if (!types || !atomic_types_as_expected(types.get())) {
        return false;
    }
    standard.atomic_types_mutable.store(!PyFrozenSet_CheckExact(types.get()), std::memory_order_relaxed);
#endif
    standard.globals_version = seen.globals;
    standard.builtins_version = seen.builtins;
    standard.dispatch_version = seen.dispatch;
    return true;
}

// The five functions still hold their code and defaults.
bool functions_unchanged() {
    return standard.deepcopy.unchanged() && standard.copy_dict.unchanged() && standard.copy_list.unchanged() &&
#if !MODEL_PATTERN_ATOMIC_TYPES_SET
           standard.copy_atomic.unchanged() &&
#endif
           standard.keep_alive.unchanged();
}


// A Python function of the copy module: same globals as deepcopy.
PyObject *copy_function(PyObject *globals, PyObject *name) {
    PyObject *f = plain_item(globals, name);
    return f != nullptr && PyFunction_Check(f) && PyFunction_GET_GLOBALS(f) == globals ? f : nullptr;
}

// `(deepcopy,)`: the default through which a helper copies the items.
bool defaults_to(PyObject *helper, PyObject *deepcopy) {
    PyObject *defaults = PyFunction_GET_DEFAULTS(helper);
    return defaults != nullptr && PyTuple_GET_SIZE(defaults) == 1 && PyTuple_GET_ITEM(defaults, 0) == deepcopy;
}

} // namespace

// Would calling `deepcopy` run the standard copy, exactly as it was at
// import? `seen` gets the namespaces' versions the answer holds for.
NamespaceVersions NamespaceVersions::now() {
    return {dict_version(standard.globals), dict_version(standard.builtins), dict_version(standard.dispatch)};
}

bool standard_copy_unchanged(PyObject *deepcopy, NamespaceVersions &seen) {
    return standard.known && deepcopy == standard.deepcopy.function && functions_unchanged() &&
           namespaces_as_remembered(seen);
}

bool standard_copy_still_unchanged(const NamespaceVersions &checked) {
    return NamespaceVersions::now() == checked && functions_unchanged();
}

void standard_copy_init(PyObject *deepcopy) {
    // Kept for the life of the process: only the main interpreter's objects
    // live that long (3.12 runs a first import made in another interpreter
    // there; from 3.13 on the main interpreter runs it).
    if (standard.known || deepcopy == nullptr || !PyFunction_Check(deepcopy) ||
        PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return;
    }
    PyObject *globals = PyFunction_GET_GLOBALS(deepcopy);
    PyObject *builtins = reinterpret_cast<PyFunctionObject *>(deepcopy)->func_builtins;
    if (!PyDict_CheckExact(globals) || builtins == nullptr || !PyDict_CheckExact(builtins)) {
        return;
    }
    bool plain_keys;
    {
        CriticalSection section(globals);
        plain_keys = keys_are_exact_str(globals);
    }
    if (!plain_keys || copy_function(globals, names.deepcopy) != deepcopy) {
        return;
    }
    PyObject *copy_dict = copy_function(globals, names._deepcopy_dict);
    PyObject *copy_list = copy_function(globals, names._deepcopy_list);
#if MODEL_PATTERN_ATOMIC_TYPES_SET
    PyObject *atomic_types = plain_item(globals, names._atomic_types);
    if (atomic_types == nullptr || !atomic_types_as_expected(atomic_types)) {
        return;
    }
#else
    PyObject *copy_atomic = copy_function(globals, names._deepcopy_atomic);
    if (copy_atomic == nullptr) {
        return;
    }
#endif
    PyObject *keep_alive = copy_function(globals, names._keep_alive);
    PyObject *dispatch = plain_item(globals, names._deepcopy_dispatch);
    PyObject *builtin_id = plain_item(builtins, names.id);
    if (copy_dict == nullptr || copy_list == nullptr || keep_alive == nullptr ||
        dispatch == nullptr || !PyDict_CheckExact(dispatch) || builtin_id == nullptr ||
        !is_builtin_id(builtin_id, builtins) ||
        !defaults_to(copy_dict, deepcopy) || !defaults_to(copy_list, deepcopy)) {
        return;
    }
    standard.deepcopy.remember(deepcopy);
    standard.copy_dict.remember(copy_dict);
    standard.copy_list.remember(copy_list);
#if !MODEL_PATTERN_ATOMIC_TYPES_SET
    standard.copy_atomic.remember(copy_atomic);
#endif
    standard.keep_alive.remember(keep_alive);
    standard.globals = Py_NewRef(globals);
    standard.builtins = Py_NewRef(builtins);
    standard.dispatch = Py_NewRef(dispatch);
    standard.builtin_id = Py_NewRef(builtin_id);
    // Versions that match nothing: the first use checks every name.
    standard.globals_version = UINT64_MAX;
    standard.builtins_version = UINT64_MAX;
    standard.dispatch_version = UINT64_MAX;
    standard.known = true;
}

#else // the public API's twin: no fast copy, nothing to remember

void standard_copy_init(PyObject *) {}

#endif

// The module's entry point: creates the module, registers it in sys.modules,
// imports the host framework's names, and makes `regularize_json_schema` and
// the pattern class. A failed initialisation leaves no trace in sys.modules.
#include "accelerators.h"
#include "fast_copy.h"
#include "layout.h"
#include "function.h"
#include "names.h"
#include "pattern_class.h"
#include "protocols.h"
#include "python_level.h"
#include "schema.h"
#include "signatures.h"

#include <string>

// The accelerators this build has, one bit each (1: the checkpoint reads the
// pending-work flag, 2: the fast copy, 4: dict and list layouts, 8: type
// versions for super(), 16: the count of interpreters made), for the test suite to see which paths it
// exercises. A plain exported constant, read with ctypes; no Python code
// sees it.
extern "C" {
Py_EXPORTED_SYMBOL extern const unsigned model_pattern_accelerators;
const unsigned model_pattern_accelerators =
    (MODEL_PATTERN_USE_EVAL_BREAKER ? 1u : 0u) | (MODEL_PATTERN_USE_FAST_COPY ? 2u : 0u) |
    (MODEL_PATTERN_USE_DICT_LAYOUT ? 4u : 0u) | (MODEL_PATTERN_USE_TYPE_VERSIONS ? 8u : 0u) |
    (MODEL_PATTERN_USE_INTERPRETER_COUNT ? 16u : 0u);
}

// 1 in the build for the stable ABI, which shows none of the thread's state:
// there a call takes no Python frame of the recursion limit (the C stack is
// guarded as for any C call), and an exception another thread sets for this
// one (PyThreadState_SetAsyncExc) arrives when the call returns, as it does
// for any C call. For the test suite, read with ctypes as above.
extern "C" {
Py_EXPORTED_SYMBOL extern const unsigned model_pattern_stable_abi;
#if defined(Py_LIMITED_API)
const unsigned model_pattern_stable_abi = 1;
#else
const unsigned model_pattern_stable_abi = 0;
#endif
}

// The interpreter's module API version this module is built for; the stable
// ABI's own number in the stable build, which every later version accepts.
#if defined(Py_LIMITED_API)
static constexpr int module_api_version = PYTHON_ABI_VERSION;
#else
static constexpr int module_api_version = 1013;
#endif

static PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "model_pattern",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// --- imports -------------------------------------------------------------

// Was the exception set a ModuleNotFoundError for exactly `fullname`? The
// import system gives up quietly on a from-list name in the same case.
static bool submodule_not_found(PyObject *fullname) {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        return false;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    bool match = false;
    if (value != nullptr) {
        Ref name = Ref::steal(PyObject_GetAttr(value, names.name));
        match = name && PyUnicode_Check(name.get()) && PyUnicode_Compare(name.get(), fullname) == 0;
    }
    if (match) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_Clear();
    } else {
        PyErr_Restore(type, value, tb);
    }
    return match;
}

// The `__name__` of what an import returned, when it is a str; else empty
// (and no exception set), as the interpreter's from-import treats it.
static Ref package_name(PyObject *source) {
    Ref package = Ref::steal(PyObject_GetAttr(source, names.dunder_name));
    if (!package || !PyUnicode_Check(package.get())) {
        PyErr_Clear();
        return Ref();
    }
    return package;
}

// The submodule `name` of the package `module`, imported when needed and
// taken from sys.modules. New reference; nullptr with no exception set when
// there is no such submodule.
static PyObject *import_submodule(PyObject *module, PyObject *name, PyObject *globals) {
    Ref package = package_name(module);
    if (!package) {
        return nullptr;
    }
    Ref fullname = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
    if (!fullname) {
        return nullptr;
    }
    Ref top = Ref::steal(PyImport_ImportModuleLevelObject(fullname.get(), globals, nullptr, nullptr, 0));
    if (!top) {
        submodule_not_found(fullname.get());
        return nullptr;
    }
    return PyImport_GetModule(fullname.get());
}

// ImportError "cannot import name %R from %R (%S)" for `name` taken from `source`.
static void cannot_import(PyObject *source, PyObject *name) {
    Ref package = package_name(source);
    Ref path = Ref::steal(PyModule_Check(source) ? PyModule_GetFilenameObject(source) : nullptr);
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path = Ref();
    }
    Ref unknown_name = Ref::steal(PyUnicode_FromString("<unknown module name>"));
    Ref unknown_location = Ref::steal(PyUnicode_FromString("unknown location"));
    if (!unknown_name || !unknown_location) {
        return;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                  package ? package.get() : unknown_name.get(),
                                                  path ? path.get() : unknown_location.get()));
    if (message) {
        PyErr_SetImportError(message.get(), package.get(), path.get());
    }
}

// `from <source> import name`: the attribute, or for a module the submodule
// of that name. New reference or nullptr with the exception set.
static PyObject *import_from(PyObject *source, PyObject *name, PyObject *globals) {
    PyObject *value = PyObject_GetAttr(source, name);
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    if (PyModule_Check(source)) {
        value = import_submodule(source, name, globals);
        if (value != nullptr || PyErr_Occurred()) {
            return value;
        }
    }
    cannot_import(source, name);
    return nullptr;
}

// `from <module_name> import <name>` through the builtins' __import__,
// binding the name in the module namespace.
static int import_name(PyObject *globals, PyObject *module_name, PyObject *name) {
    PyObject *builtins = PyEval_GetBuiltins();
    Ref import = Ref::steal(namespace_item(builtins, names.dunder_import));
    if (!import) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return -1;
    }
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name));
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!fromlist || !level) {
        return -1;
    }
    PyObject *args[] = {module_name, globals, Py_None, fromlist.get(), level.get()};
    Ref source = Ref::steal(PyObject_Vectorcall(import.get(), args, 5, nullptr));
    if (!source) {
        return -1;
    }
    Ref value = Ref::steal(import_from(source.get(), name, globals));
    if (!value) {
        return -1;
    }
    return PyDict_SetItem(globals, name, value.get());
}

static int import_names(PyObject *globals) {
    const std::pair<PyObject *, PyObject *> imports[] = {
        {names.copy, names.deepcopy},
        {names.vok_fields, names.StringField},
        {names.vok_composer_parser, names.Parser},
        {names.vok_composer, names.PatternField}, // two imports of one package,
        {names.vok_composer, names.Pattern},      // one name each, as written
        {names.vok_compiler_python, names.PythonCompiler},
    };
    for (const auto &[module_name, name] : imports) {
        if (import_name(globals, module_name, name) < 0) {
            return -1;
        }
    }
    return 0;
}

// --- functions -------------------------------------------------------------

static int make_regularize_json_schema(PyObject *globals, PyObject *codes) {
    PyObject *code = signature_code(codes, names.regularize_json_schema);
    Ref annotations = Ref::steal(PyDict_New());
    if (code == nullptr || !annotations ||
        PyDict_SetItem(annotations.get(), names.json_schema, reinterpret_cast<PyObject *>(&PyDict_Type)) < 0 ||
        PyDict_SetItem(annotations.get(), names.return_, reinterpret_cast<PyObject *>(&PyDict_Type)) < 0) {
        return -1;
    }
    Ref function = Ref::steal(function_new(regularize_json_schema_body, code, names.regularize_json_schema,
                                           globals, annotations.get(), nullptr));
    if (!function) {
        return -1;
    }
    return PyDict_SetItem(globals, names.regularize_json_schema, function.get());
}

// --- entry point -----------------------------------------------------------

static int initialise(PyObject *module) {
    PyObject *globals = PyModule_GetDict(module);
    if (import_names(globals) < 0) {
        return -1;
    }
    // What `from copy import deepcopy` gave, before any other code can run.
    standard_copy_init(PyDict_GetItemWithError(globals, names.deepcopy));
    if (PyErr_Occurred()) {
        return -1;
    }
    Ref codes = Ref::steal(signature_codes());
    if (!codes || make_regularize_json_schema(globals, codes.get()) < 0) {
        return -1;
    }
    return create_pattern_class(globals, codes.get());
}

// Removes the failed module from sys.modules, keeping the exception that
// made it fail.
static void forget_module(PyObject *module) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *name = PyDict_GetItemWithError(PyModule_GetDict(module), names.dunder_name);
    if (name != nullptr && PyObject_DelItem(PyImport_GetModuleDict(), name) < 0) {
        PyErr_Clear();
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// Process-wide preparations, made once and shared by later imports.
static int prepare_runtime() {
    return names_init() < 0 || python_level_init() < 0 || function_type_init() < 0 || layout_init() < 0 ? -1 : 0;
}

// The name the module is created under: the full dotted name the import
// system is loading it as ("pkg.model_pattern"), else "model_pattern".
//   3.11: the import system's package context, _Py_PackageContext, taken as
//         it stands.
//   3.12: the context moved into the runtime's private state; module
//         creation itself (PyModule_Create2) puts it in place of a name that
//         is its last component, so the definition keeps "model_pattern".
static int name_module_def() {
#if PY_VERSION_HEX < 0x030C0000
    static std::string module_name;
    try {
        module_name = _Py_PackageContext != nullptr ? _Py_PackageContext : "model_pattern";
    } catch (...) {
        PyErr_NoMemory();
        return -1;
    }
    module_def.m_name = module_name.c_str();
#endif
    return 0;
}

// In the free-threaded build, the module runs safely with the interpreter
// lock off, and says so; without that, importing it would turn the lock on
// for the whole process. (A single-phase module says it on the module it
// made.)
static int declare_gil_not_needed([[maybe_unused]] PyObject *module) {
#if MODEL_PATTERN_FREE_THREADED
    return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
    return 0;
#endif
}

PyMODINIT_FUNC PyInit_model_pattern(void) {
    if (name_module_def() < 0 || prepare_runtime() < 0) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_Create2(&module_def, module_api_version));
    if (!module || declare_gil_not_needed(module.get()) < 0) {
        return nullptr;
    }
    Ref name = Ref::steal(PyModule_GetNameObject(module.get()));
    if (!name || PyObject_SetItem(PyImport_GetModuleDict(), name.get(), module.get()) < 0) {
        return nullptr;
    }
    if (initialise(module.get()) < 0) {
        forget_module(module.get());
        return nullptr;
    }
    return module.release();
}

// The code objects that describe the signatures of the module's functions.
#include "signatures.h"

#include "names.h"

// The signatures of the module's functions, as Python source: compiled once
// so that each function carries a code object that describes its parameters
// to introspection (inspect.signature, help) as a Python function's would.
static const char signature_source[] =
    "def regularize_json_schema(json_schema):\n"
    "    pass\n"
    "class VokModelPattern:\n"
    "    def regularize(self, node_name, node_value):\n"
    "        __class__\n"
    "    def render_template_dir(self, runtime_content):\n"
    "        pass\n";

#if defined(Py_LIMITED_API)

PyObject *code_name(PyObject *code) {
    return PyObject_GetAttr(code, names.co_name);
}

PyObject *code_qualname(PyObject *code) {
    return PyObject_GetAttr(code, names.co_qualname);
}

PyObject *code_parameters(PyObject *code) {
    Ref varnames = Ref::steal(PyObject_GetAttr(code, names.co_varnames));
    Ref argcount = Ref::steal(PyObject_GetAttr(code, names.co_argcount));
    if (!varnames || !argcount) {
        return nullptr;
    }
    Py_ssize_t count = PyLong_AsSsize_t(argcount.get());
    return count < 0 && PyErr_Occurred() ? nullptr : PyTuple_GetSlice(varnames.get(), 0, count);
}

static PyObject *code_constants(PyObject *code) {
    return PyObject_GetAttr(code, names.co_consts);
}

#else

PyObject *code_name(PyObject *code) {
    return Py_NewRef(reinterpret_cast<PyCodeObject *>(code)->co_name);
}

PyObject *code_qualname(PyObject *code) {
    return Py_NewRef(reinterpret_cast<PyCodeObject *>(code)->co_qualname);
}

PyObject *code_parameters(PyObject *code) {
    Ref varnames = Ref::steal(PyCode_GetVarnames(reinterpret_cast<PyCodeObject *>(code)));
    return varnames ? PyTuple_GetSlice(varnames.get(), 0, reinterpret_cast<PyCodeObject *>(code)->co_argcount)
                    : nullptr;
}

static PyObject *code_constants(PyObject *code) {
    return Py_NewRef(reinterpret_cast<PyCodeObject *>(code)->co_consts);
}

#endif

// The nested code objects of `code`, by qualified name. (Code is a final
// type: a constant of the compiled code's own type is a code object.)
static int collect_codes(PyObject *code, PyObject *codes) {
    Ref consts = Ref::steal(code_constants(code));
    if (!consts) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); i++) {
        PyObject *item = PyTuple_GET_ITEM(consts.get(), i);
        if (Py_IS_TYPE(item, Py_TYPE(code))) {
            Ref qualname = Ref::steal(code_qualname(item));
            if (!qualname || PyDict_SetItem(codes, qualname.get(), item) < 0 || collect_codes(item, codes) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// The codes, compiled by the first initialisation and kept for the process:
// an initialisation after a failed import takes them again. CPython's
// compiler (3.11 to 3.13 at least) is not safe under an allocation failure:
// it can crash, or fail without setting its exception; compiling once keeps
// the initialisations after the first off it. Code objects never change,
// and the functions made from them live as long as the process anyway.
static PyObject *compiled_codes;

PyObject *compile_source(const char *source) {
    PyObject *code = Py_CompileString(source, "<model_pattern>", Py_file_input);
    // The compiler's failure without its exception: an allocation that
    // failed and was not reported.
    if (code == nullptr && !PyErr_Occurred()) {
        PyErr_NoMemory();
    }
    return code;
}

// A dict mapping each function's qualified name to its code object.
PyObject *signature_codes() {
    if (compiled_codes == nullptr) {
        Ref code = Ref::steal(compile_source(signature_source));
        if (!code) {
            return nullptr;
        }
        Ref codes = Ref::steal(PyDict_New());
        if (!codes || collect_codes(code.get(), codes.get()) < 0) {
            return nullptr;
        }
        compiled_codes = codes.release();
    }
    return Py_NewRef(compiled_codes);
}

PyObject *signature_code(PyObject *codes, PyObject *qualname) {
    PyObject *code = PyDict_GetItemWithError(codes, qualname);
    if (code == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "no code object for %U", qualname);
    }
    return code;
}

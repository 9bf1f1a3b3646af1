// The code objects that describe the signatures of the module's functions.
#include "signatures.h"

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

static int collect_codes(PyObject *code, PyObject *codes) {
    PyObject *consts = reinterpret_cast<PyCodeObject *>(code)->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); i++) {
        PyObject *item = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(item)) {
            PyObject *qualname = reinterpret_cast<PyCodeObject *>(item)->co_qualname;
            if (PyDict_SetItem(codes, qualname, item) < 0 || collect_codes(item, codes) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// A dict mapping each function's qualified name to its code object.
PyObject *signature_codes() {
    Ref code = Ref::steal(Py_CompileString(signature_source, "<model_pattern>", Py_file_input));
    Ref codes = Ref::steal(PyDict_New());
    if (!code || !codes || collect_codes(code.get(), codes.get()) < 0) {
        return nullptr;
    }
    return codes.release();
}

PyObject *signature_code(PyObject *codes, PyObject *qualname) {
    PyObject *code = PyDict_GetItemWithError(codes, qualname);
    if (code == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "no code object for %U", qualname);
    }
    return code;
}

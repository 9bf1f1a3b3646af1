// The between-iterations checkpoint.
//
// Signals are cheap to poll and are checked after every entry, as is the
// thread's asynchronous exception. The rest of what the interpreter does
// between two bytecodes (pending calls, handing the lock to a thread that has
// asked for it, delivering the asynchronous exception) is only reachable
// through its evaluation loop, so every `period` entries, and at once when an
// asynchronous exception is waiting, the checkpoint runs an empty Python
// function: entering it passes the loop's own check, which does all of it
// exactly as it does for Python code.
#include "checkpoint.h"

static PyObject *noop_function = nullptr; // kept for the life of the process
static PyObject *noop_code = nullptr;     // borrowed from noop_function

int checkpoint_init() {
    if (noop_function != nullptr) {
        return 0;
    }
    Ref code = Ref::steal(Py_CompileString("def checkpoint():\n    pass\n",
                                           "<model_pattern checkpoint>", Py_file_input));
    if (!code) {
        return -1;
    }
    Ref globals = Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
        return -1;
    }
    Ref result = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!result) {
        return -1;
    }
    PyObject *function = PyDict_GetItemString(globals.get(), "checkpoint");
    if (function == nullptr || !PyFunction_Check(function)) {
        PyErr_SetString(PyExc_SystemError, "checkpoint function missing");
        return -1;
    }
    noop_function = Py_NewRef(function);
    noop_code = PyFunction_GET_CODE(function);
    return 0;
}

static bool is_checkpoint_entry(PyObject *tb) {
    if (tb == nullptr || !PyTraceBack_Check(tb)) {
        return false;
    }
    PyFrameObject *frame = reinterpret_cast<PyTracebackObject *>(tb)->tb_frame;
    if (frame == nullptr) {
        return false;
    }
    PyCodeObject *code = PyFrame_GetCode(frame);
    bool ours = reinterpret_cast<PyObject *>(code) == noop_code;
    Py_DECREF(code);
    return ours;
}

// Drops the checkpoint's own frame from the traceback of an exception raised
// inside it, so the exception looks as if raised between two iterations.
static void hide_checkpoint_frame() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (is_checkpoint_entry(tb)) {
        PyObject *rest = Py_XNewRef(reinterpret_cast<PyObject *>(
            reinterpret_cast<PyTracebackObject *>(tb)->tb_next));
        Py_DECREF(tb);
        tb = rest;
        if (value != nullptr && PyException_SetTraceback(value, tb ? tb : Py_None) < 0) {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, tb);
}

int Checkpoint::run_eval_breaker() {
    PyObject *result = PyObject_CallNoArgs(noop_function);
    if (result == nullptr) {
        hide_checkpoint_frame();
        return -1;
    }
    Py_DECREF(result);
    return 0;
}

// The pending-work flag, per interpreter version, and the evaluation loop's
// own response to it (eval_frame_handle_pending in Python/ceval.c), made of
// the public calls that do each step.
//
//   3.11: PyInterpreterState.ceval.eval_breaker, an int; signals are flagged
//         in _PyRuntime.ceval.signals_pending, pending calls in
//         interp->ceval.pending.calls_to_do, a lock request in
//         interp->ceval.gil_drop_request, an asynchronous exception in
//         interp->ceval.pending.async_exc (the exception in tstate->async_exc).
#include "pending_work.h"

#include "internals.h"

static int load_relaxed(_Py_atomic_int &word) {
    return _Py_atomic_load_relaxed(&word);
}

PendingWorkFlag::PendingWorkFlag(PyThreadState *tstate) : word_(&tstate->interp->ceval.eval_breaker._value) {}

// The interpreter's COMPUTE_EVAL_BREAKER: the flag is the union of the
// requests this thread can act on.
static void recompute_flag(PyInterpreterState *interp) {
    struct _ceval_state &ceval = interp->ceval;
    int pending = load_relaxed(ceval.gil_drop_request) |
                  (load_relaxed(_PyRuntime.ceval.signals_pending) && _Py_ThreadCanHandleSignals(interp)) |
                  (load_relaxed(ceval.pending.calls_to_do) && _Py_ThreadCanHandlePendingCalls()) |
                  ceval.pending.async_exc;
    _Py_atomic_store_relaxed(&ceval.eval_breaker, pending);
}

int run_pending_work(PyThreadState *tstate) {
    PyInterpreterState *interp = tstate->interp;
    // Signal handlers, then pending calls: Py_MakePendingCalls runs both in
    // that order and clears their requests as the loop does (on the main
    // thread; elsewhere neither runs, as in the loop).
    if (load_relaxed(_PyRuntime.ceval.signals_pending) || load_relaxed(interp->ceval.pending.calls_to_do)) {
        if (Py_MakePendingCalls() < 0) {
            return -1;
        }
    }
    // A thread waits for the lock: releasing it makes the same forced switch
    // the loop makes, then this thread queues to take it back.
    if (load_relaxed(interp->ceval.gil_drop_request)) {
        PyThreadState *saved = PyEval_SaveThread();
        PyEval_RestoreThread(saved);
    }
    if (tstate->async_exc != nullptr) {
        PyObject *exc = tstate->async_exc;
        tstate->async_exc = nullptr;
        interp->ceval.pending.async_exc = 0;
        recompute_flag(interp);
        PyErr_SetNone(exc);
        Py_DECREF(exc);
        return -1;
    }
    return 0;
}

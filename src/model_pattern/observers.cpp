// Who could be watching the interpreter, per interpreter version.
//
//   3.11: trace and profile functions in PyThreadState.c_tracefunc and
//         c_profilefunc; audit hooks in _PyRuntime.audit_hook_head (C hooks)
//         and PyInterpreterState.audit_hooks (Python hooks); the frame
//         evaluator in PyInterpreterState.eval_frame, behind
//         _PyInterpreterState_GetEvalFrameFunc; allocator hooks are seen by
//         _PyMem_GetCurrentAllocatorName, which names only the configurations
//         the interpreter itself sets up (tracemalloc's hooks are not one);
//         Python frames left in PyThreadState.recursion_remaining.
#include "observers.h"

#include "internals.h"

static bool traced_or_profiled(PyThreadState *tstate) {
    return tstate->c_tracefunc != nullptr || tstate->c_profilefunc != nullptr;
}

// Audit hooks the program installed. (A build's DTrace or SystemTap probes
// are for tracers outside the process, like a debugger: not watched here.)
static bool audited(PyThreadState *tstate) {
    return _PyRuntime.audit_hook_head != nullptr || tstate->interp->audit_hooks != nullptr;
}

static bool frame_evaluation_hooked(PyThreadState *tstate) {
    return _PyInterpreterState_GetEvalFrameFunc(tstate->interp) != _PyEval_EvalFrameDefault;
}

static bool allocation_hooked() {
    return _Py_tracemalloc_config.tracing || _PyMem_GetCurrentAllocatorName() == nullptr;
}

bool interpreter_watched(PyThreadState *tstate) {
    return traced_or_profiled(tstate) || audited(tstate) || frame_evaluation_hooked(tstate) || allocation_hooked();
}

int python_frames_left(PyThreadState *tstate) {
    return tstate->recursion_remaining;
}

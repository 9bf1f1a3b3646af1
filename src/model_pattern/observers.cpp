// Who could be watching the interpreter, per interpreter version.
//
//   3.11: trace and profile functions in PyThreadState.c_tracefunc and
//         c_profilefunc; audit hooks in _PyRuntime.audit_hook_head (C hooks)
//         and PyInterpreterState.audit_hooks (Python hooks); the frame
//         evaluator in PyInterpreterState.eval_frame, behind
//         _PyInterpreterState_GetEvalFrameFunc; allocator hooks are seen by
//         _PyMem_GetCurrentAllocatorName, which names only the configurations
//         the interpreter itself sets up (tracemalloc's hooks are not one),
//         and tracemalloc in _Py_tracemalloc_config.tracing.
//   3.12: C audit hooks moved to _PyRuntime.audit_hooks.head, tracemalloc's
//         state to _PyRuntime.tracemalloc.config.
//         sys.monitoring (PEP 669) arrives: events set for every code object
//         in PyInterpreterState.monitors, events set for one code object in
//         its _co_monitoring->local_monitors. (sys.settrace and sys.setprofile
//         are built on it and still set c_tracefunc and c_profilefunc.)
//   3.13: as 3.12.
//   3.14: as 3.13; the runtime's state is declared in
//         pycore_runtime_structs.h (same fields).
//   3.15: as 3.14; a code object's local events are counted over all its
//         ungrouped events (the array grew), read whole here on every version.
// Only the fast copy asks, and only where it is built (accelerators.h).
//
// Without the interpreter lock (free-threaded 3.13), other threads may set
// these while a copy is made. sys.monitoring's events for all code are set
// only while every other thread is paused (_PyEval_StopTheWorld), which
// orders those stores before anything this thread reads once it runs again:
// read plainly, as the interpreter reads them. Events for one code object
// are set, and its monitoring data made, under the code object's critical
// section: read under it. Trace and profile functions (stored for every
// thread by threading.settrace_all_threads under a lock of the runtime's
// that readers do not take), audit hooks (the C ones under another such
// lock), the frame evaluator and tracemalloc's switch are stored while other
// threads run: read atomically (relaxed: each is only compared with null or
// the default, never followed).
#include "accelerators.h"
#if MODEL_PATTERN_USE_FAST_COPY
#include "internals.h" // first: it sets the build mode for what follows

#include "critical_section.h"
#include "observers.h"
#include "shared_fields.h"

#include <type_traits>

// Without the interpreter lock, another thread may be setting them
// (threading.settrace_all_threads stores them for every thread under a lock
// of the runtime's that this thread's reads do not take): read atomically,
// relaxed, as each is only compared with null.
static bool traced_or_profiled(PyThreadState *tstate) {
    return shared_field::load_relaxed(tstate->c_tracefunc) != nullptr ||
           shared_field::load_relaxed(tstate->c_profilefunc) != nullptr;
}

// Events some sys.monitoring tool asked for on all code.
static bool monitored(PyThreadState *tstate) {
#if PY_VERSION_HEX >= 0x030C0000
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(tstate->interp->monitors.tools[0])>, uint8_t>,
                  "each event's tools are read as a byte of bits: a wider set would be cut, and a tool "
                  "past the eighth missed");
    for (uint8_t tools : tstate->interp->monitors.tools) {
        if (tools != 0) {
            return true;
        }
    }
#else
    (void)tstate;
#endif
    return false;
}

// Audit hooks the program installed. (A build's DTrace or SystemTap probes
// are for tracers outside the process, like a debugger: not watched here.)
static bool audited(PyThreadState *tstate) {
#if PY_VERSION_HEX >= 0x030C0000
    return shared_field::load_relaxed(_PyRuntime.audit_hooks.head) != nullptr ||
           shared_field::load_relaxed(tstate->interp->audit_hooks) != nullptr;
#else
    return _PyRuntime.audit_hook_head != nullptr || tstate->interp->audit_hooks != nullptr;
#endif
}

static bool frame_evaluation_hooked(PyThreadState *tstate) {
#if MODEL_PATTERN_FREE_THREADED
    // _PyInterpreterState_GetEvalFrameFunc's answer (null stands for the
    // default; the setter stores the default as null), read atomically.
    _PyFrameEvalFunction eval_frame = shared_field::load_relaxed(tstate->interp->eval_frame);
    return eval_frame != nullptr && eval_frame != _PyEval_EvalFrameDefault;
#else
    return _PyInterpreterState_GetEvalFrameFunc(tstate->interp) != _PyEval_EvalFrameDefault;
#endif
}

static bool allocation_hooked() {
#if PY_VERSION_HEX >= 0x030C0000
    bool tracing = shared_field::load_relaxed(_PyRuntime.tracemalloc.config.tracing);
#else
    bool tracing = _Py_tracemalloc_config.tracing;
#endif
    return tracing || _PyMem_GetCurrentAllocatorName() == nullptr;
}

bool interpreter_watched(PyThreadState *tstate) {
    return traced_or_profiled(tstate) || monitored(tstate) || audited(tstate) || frame_evaluation_hooked(tstate) ||
           allocation_hooked();
}

bool code_monitored(PyObject *code) {
#if PY_VERSION_HEX >= 0x030C0000
    // Without the interpreter lock, a code object's monitoring data is made
    // and set under the code object's critical section (at a function's
    // entry, by sys.monitoring.set_local_events), while other threads run:
    // read under it too.
    CriticalSection section(code);
    _PyCoMonitoringData *data = reinterpret_cast<PyCodeObject *>(code)->_co_monitoring;
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(data->local_monitors.tools[0])>, uint8_t>,
                  "each event's tools are read as a byte of bits: a wider set would be cut, and a tool "
                  "past the eighth missed");
    if (data != nullptr) {
        for (uint8_t tools : data->local_monitors.tools) {
            if (tools != 0) {
                return true;
            }
        }
    }
#else
    (void)code;
#endif
    return false;
}

#endif

// The pending-work flag, per interpreter version, and the evaluation loop's
// own response to it, made of calls the interpreter exports on every
// platform.
//
//   3.11: PyInterpreterState.ceval.eval_breaker, an int; signals are flagged
//         in _PyRuntime.ceval.signals_pending, pending calls in
//         interp->ceval.pending.calls_to_do, a lock request in
//         interp->ceval.gil_drop_request, an asynchronous exception in
//         interp->ceval.pending.async_exc (the exception in tstate->async_exc).
//         The response is eval_frame_handle_pending (Python/ceval.c), static.
//   3.12: the same flag and requests, plus calls for the main thread only in
//         _PyRuntime.ceval.pending_mainthread and a collection the allocator
//         scheduled in interp->ceval.gc_scheduled (the collector no longer
//         runs inside allocations). The response is _Py_HandlePending
//         (Python/ceval_gil.c), not exported on every platform.
//   3.13: PyThreadState.eval_breaker, one bit per request in its low byte
//         (_PY_EVAL_EVENTS_MASK); _Py_HandlePending is exported and called.
//   3.14: as 3.13 (the collector is incremental: _Py_HandlePending runs one
//         increment when the allocator scheduled it).
//   3.15: as 3.14; the low byte gains a bit for the JIT's cold executors,
//         which _Py_HandlePending serves too.
//   free-threaded 3.13: as 3.13; _Py_HandlePending also serves a pause of
//         every thread that another thread asks for (stop-the-world),
//         reference counts to merge and memory to free (QSBR).
// Without the flag (the portable profile), each loop entry asks for the same
// work through public calls instead; see serve_pending_work below.
#include "accelerators.h"
#if MODEL_PATTERN_USE_EVAL_BREAKER
#include "internals.h" // first: it sets the build mode for what follows
#endif

#include "pending_work.h"

#include <new>
#if MODEL_PATTERN_USE_EVAL_BREAKER && MODEL_PATTERN_FREE_THREADED
#include "shared_fields.h"

#include <chrono>
#include <thread>
#include <type_traits>
#endif

#if MODEL_PATTERN_USE_EVAL_BREAKER

#if PY_VERSION_HEX >= 0x030D0000
PendingWorkFlag::PendingWorkFlag(PyThreadState *tstate) : word_(&tstate->eval_breaker), events_(_PY_EVAL_EVENTS_MASK) {}

int run_pending_work(PyThreadState *tstate) {
    return _Py_HandlePending(tstate);
}

#if MODEL_PATTERN_FREE_THREADED
static_assert(std::is_same_v<decltype(PyThreadState::state), int>,
              "a thread's state is read atomically as an int, as the interpreter reads and exchanges it");

// A pause of every thread that another thread asked for, served as the
// evaluation loop serves it. There (_Py_HandlePending) the thread suspends
// itself, counted at once as paused, and its attach then waits for the
// pause to end; but those two calls are not exported. A thread that merely
// detaches (PyEval_SaveThread) is counted only when the pause's requester
// next looks, about a millisecond later (it moves a detached thread to
// "suspended"): attaching again at once would win that race nearly every
// time, and leave the pause waiting for the call to end. So the thread stays
// detached until the requester has counted it (its state is no longer
// "detached"; attaching then waits for the pause to end), for a few of the
// requester's looks at most: a stop bit left over from a pause that was
// served elsewhere (the thread paused while it waited for a lock) asks for
// nothing, and a pause still asked for sets the bit again at the requester's
// next look, to be served at the next poll.
static void serve_pause() {
    constexpr auto longest = std::chrono::milliseconds(3);
    PyThreadState *saved = PyEval_SaveThread();
    auto until = std::chrono::steady_clock::now() + longest;
    while (shared_field::load_relaxed(saved->state) == _Py_THREAD_DETACHED &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    PyEval_RestoreThread(saved);
}

bool serve_pauses_only(PyThreadState *tstate) {
    constexpr uintptr_t can_wait = _PY_EVAL_PLEASE_STOP_BIT | _PY_GC_SCHEDULED_BIT | _PY_EVAL_EXPLICIT_MERGE_BIT;
    static_assert((can_wait & ~static_cast<uintptr_t>(_PY_EVAL_EVENTS_MASK)) == 0,
                  "the requests that can wait must be events of the flag's mask, or the flag would not show them");
    uintptr_t events = _Py_atomic_load_uintptr_relaxed(&tstate->eval_breaker) & _PY_EVAL_EVENTS_MASK;
    // A pause is served whatever else waits: it runs no code, and the
    // threads that wait for it wait for nothing else.
    if ((events & _PY_EVAL_PLEASE_STOP_BIT) != 0) {
        _Py_unset_eval_breaker_bit(tstate, _PY_EVAL_PLEASE_STOP_BIT);
        serve_pause();
    }
    return (events & ~can_wait) == 0;
}
#endif

#else // 3.11 and 3.12

PendingWorkFlag::PendingWorkFlag(PyThreadState *tstate)
    : word_(&tstate->interp->ceval.eval_breaker._value), events_(~0) {}

static int load_relaxed(_Py_atomic_int &word) {
    return _Py_atomic_load_relaxed(&word);
}

// The interpreter's COMPUTE_EVAL_BREAKER: the flag is the union of the
// requests this thread can act on.
static void recompute_flag(PyInterpreterState *interp) {
    struct _ceval_state &ceval = interp->ceval;
#if PY_VERSION_HEX >= 0x030C0000
    int pending = load_relaxed(ceval.gil_drop_request) |
                  (load_relaxed(_PyRuntime.ceval.signals_pending) && _Py_ThreadCanHandleSignals(interp)) |
                  load_relaxed(ceval.pending.calls_to_do) |
                  ((_Py_IsMainThread() && _Py_IsMainInterpreter(interp)) &&
                   load_relaxed(_PyRuntime.ceval.pending_mainthread.calls_to_do)) |
                  ceval.pending.async_exc | load_relaxed(ceval.gc_scheduled);
#else
    int pending = load_relaxed(ceval.gil_drop_request) |
                  (load_relaxed(_PyRuntime.ceval.signals_pending) && _Py_ThreadCanHandleSignals(interp)) |
                  (load_relaxed(ceval.pending.calls_to_do) && _Py_ThreadCanHandlePendingCalls()) |
                  ceval.pending.async_exc;
#endif
    _Py_atomic_store_relaxed(&ceval.eval_breaker, pending);
}

// Signal handlers, then pending calls, each only when requested.
static int run_signal_handlers_and_pending_calls(PyThreadState *tstate) {
    PyInterpreterState *interp = tstate->interp;
#if PY_VERSION_HEX >= 0x030C0000
    // _PyEval_MakePendingCalls does both, in that order, clearing their
    // requests as the loop does: signals on the main thread only, the
    // interpreter's calls on any thread, main-thread calls on that thread.
    bool calls = load_relaxed(interp->ceval.pending.calls_to_do) ||
                 ((_Py_IsMainThread() && _Py_IsMainInterpreter(interp)) &&
                  load_relaxed(_PyRuntime.ceval.pending_mainthread.calls_to_do));
    if (load_relaxed(_PyRuntime.ceval.signals_pending) || calls) {
        return _PyEval_MakePendingCalls(tstate);
    }
#else
    // Py_MakePendingCalls does both, in that order, on the main thread;
    // elsewhere neither runs, as in the loop.
    if (load_relaxed(_PyRuntime.ceval.signals_pending) || load_relaxed(interp->ceval.pending.calls_to_do)) {
        return Py_MakePendingCalls();
    }
#endif
    return 0;
}

#if PY_VERSION_HEX >= 0x030C0000
// A collection the allocator scheduled: PyErr_CheckSignals runs it with the
// interpreter's own _Py_RunGC when one is scheduled, for C code that runs
// long without the evaluation loop. (Signals, handled just before, have
// nothing left for it to do.)
static int run_scheduled_collection(PyThreadState *tstate) {
    PyInterpreterState *interp = tstate->interp;
    if (!load_relaxed(interp->ceval.gc_scheduled)) {
        return 0;
    }
    return PyErr_CheckSignals();
}
#endif

int run_pending_work(PyThreadState *tstate) {
    PyInterpreterState *interp = tstate->interp;
    if (run_signal_handlers_and_pending_calls(tstate) < 0) {
        return -1;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (run_scheduled_collection(tstate) < 0) {
        return -1;
    }
#endif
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
#if PY_VERSION_HEX >= 0x030C0000
    recompute_flag(interp); // 3.12 ends by recomputing, for requests this thread cannot act on
#endif
    return 0;
}

#endif // 3.11 and 3.12

#else // the public API's twin

#include "thread_state.h"

#include <chrono>
#include <thread>

namespace {

// The interpreter lock is offered once per switch interval (the interpreter's
// default, 5 ms): no public call says whether another thread waits for it. A
// thread waiting in the interpreter is woken when the lock is released; the
// short pause gives it the time to take it, as the evaluation loop's forced
// switch would. (Taking it straight back would restart the waiter's interval
// each time and starve it.) When no thread waits, the pause costs one
// percent of the loop's time. The clock is read every few entries.
constexpr std::chrono::microseconds handover_interval{5000};
constexpr std::chrono::microseconds handover_pause{50};
constexpr uint64_t entries_per_clock_reading = 64;

// Per thread: without the interpreter lock, each thread running a loop
// offers its turn (there, lets a pause of all threads go ahead) on its own.
thread_local std::chrono::steady_clock::time_point last_handover = std::chrono::steady_clock::now();

void hand_over_lock_when_due(uint64_t entry) {
    if (entry % entries_per_clock_reading != 0 ||
        std::chrono::steady_clock::now() - last_handover < handover_interval) {
        return;
    }
    PyThreadState *saved = PyEval_SaveThread();
    std::this_thread::sleep_for(handover_pause);
    PyEval_RestoreThread(saved);
    last_handover = std::chrono::steady_clock::now();
}

// An exception set for this thread from elsewhere, raised here.
int raise_async_exception(PyThreadState *tstate) {
    PyObject *exc = thread_state::take_async_exception(tstate);
    if (exc == nullptr) {
        return 0;
    }
    PyErr_SetNone(exc);
    Py_DECREF(exc);
    return -1;
}

} // namespace

int serve_pending_work(PyThreadState *tstate, uint64_t entry) {
    // Signal handlers, then pending calls: Py_MakePendingCalls runs both, in
    // that order, on the main thread of the main interpreter, as the loop
    // does; elsewhere it does nothing.
    if (Py_MakePendingCalls() < 0) {
        return -1;
    }
#if PY_VERSION_HEX >= 0x030C0000
    // A collection the allocator scheduled: PyErr_CheckSignals runs it, for C
    // code that runs long without the evaluation loop (signals were handled
    // just before).
    if (PyErr_CheckSignals() < 0) {
        return -1;
    }
#endif
    hand_over_lock_when_due(entry);
    return raise_async_exception(tstate);
}

#endif

// --- leftovers ----------------------------------------------------------------

static void drop_all(std::vector<PyObject *> &objects) {
    for (PyObject *obj : objects) {
        Py_DECREF(obj);
    }
    objects.clear();
}

void Leftovers::add(Ref &&ref) {
    if (!ref) {
        return;
    }
    try {
        objects_.push_back(ref.get());
    } catch (const std::bad_alloc &) {
        return; // no room to keep it: the Ref releases it now
    }
    ref.release();
}

void Leftovers::release_now() {
    drop_all(objects_);
}

#if MODEL_PATTERN_USE_EVAL_BREAKER

// The pending call: drops the references it was handed, runs no code of its
// own and never fails (a finalizer's exception is reported as unraisable by
// the finalizer's caller).
static int release_leftovers(void *arg) {
    auto *objects = static_cast<std::vector<PyObject *> *>(arg);
    drop_all(*objects);
    delete objects;
    return 0;
}

// Whether this is the thread whose checks run Py_AddPendingCall's calls: the
// main thread of the main interpreter. (The interpreter's own test is an
// inline function to 3.13, an unexported one from 3.14 on.)
static bool on_main_thread() {
    return PyThread_get_thread_ident() == _PyRuntime.main_thread &&
           PyInterpreterState_Get() == PyInterpreterState_Main();
}

void Leftovers::release_after_raise() {
    if (objects_.empty() || !on_main_thread()) {
        release_now();
        return;
    }
    auto *handed = new (std::nothrow) std::vector<PyObject *>();
    if (handed == nullptr) {
        release_now();
        return;
    }
    handed->swap(objects_);
    if (Py_AddPendingCall(release_leftovers, handed) < 0) {
        handed->swap(objects_);
        delete handed;
        release_now();
    }
}

#else

void Leftovers::release_after_raise() {
    release_now();
}

#endif

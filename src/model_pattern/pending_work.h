// The interpreter's pending-work flag and what the evaluation loop does when
// it finds it set between two bytecodes: run signal handlers and pending
// calls, run a collection the allocator scheduled (3.12 on), hand the
// interpreter lock to a thread that asked for it, raise an asynchronous
// exception set for this thread.
#pragma once

#include "accelerators.h"
#include "ref.h"

#include <atomic>
#include <cstdint>
#include <vector>

#if MODEL_PATTERN_USE_EVAL_BREAKER

// Where the flag lives, read once per loop, polled after every entry.
class PendingWorkFlag {
public:
    explicit PendingWorkFlag(PyThreadState *tstate);

    // A relaxed load, made as the interpreter's own build for this compiler
    // makes it: a volatile read with MSVC, the atomic builtin elsewhere.
    bool set() const {
#if defined(_MSC_VER)
        return (*word_ & events_) != 0;
#else
        return (__atomic_load_n(word_, __ATOMIC_RELAXED) & events_) != 0;
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030D0000
    using Word = uintptr_t; // 3.13 on: PyThreadState.eval_breaker, events in its low bits
#else
    using Word = int; // 3.11, 3.12: the interpreter's ceval.eval_breaker, 0 or 1
#endif
#if defined(_MSC_VER)
    const volatile Word *word_;
#else
    const Word *word_;
#endif
    Word events_;

    // The interpreter sets the flag with the processor's atomic
    // instructions, from other threads and signal handlers: read with a plain
    // load (volatile) or __atomic_load_n, the flag must be a word those
    // instructions handle whole.
    static_assert(std::atomic_ref<Word>::is_always_lock_free,
                  "the pending-work flag must be read with one load the processor makes whole");
};

// What the evaluation loop does when the flag is set, in its order. 0, or -1
// with the exception that a handler or the asynchronous exception raised.
int run_pending_work(PyThreadState *tstate);

#if MODEL_PATTERN_FREE_THREADED
// For work that must not run any code of a program's while it goes on (the
// fast copy): whether the flag asks only for what can wait or be served
// without that. A stop-the-world pause that another thread asks for is served
// here and now, whatever else waits (the thread is paused while the world is
// stopped, as the evaluation loop would pause it). A collection the thread's
// own allocations asked for and reference counts to merge are left for the
// next checkpoint, as the default build leaves a collection until automatic
// collection resumes. False when signals, pending calls, an asynchronous
// exception or a request for the interpreter lock wait.
bool serve_pauses_only(PyThreadState *tstate);
#endif

#else

// The public API's twin: the flag cannot be read, so every entry asks for
// the same work through public calls, each of which does nothing when
// nothing is pending; `entry` counts the loop's entries. 0, or -1 with the
// exception raised.
int serve_pending_work(PyThreadState *tstate, uint64_t entry);

#endif

// What a call made for itself and still holds when pending work ends it (an
// exception from a signal handler, or one set for the thread), released just
// after that exception has reached the caller rather than before, so that the
// call ends at once: releasing a copy as large as the input takes as long as
// making it. (Python code's frame keeps the same objects alive in the
// traceback until the exception has been handled.) A pending call of the
// interpreter's does the release at its next check for pending work, which
// comes with the caller's first call or loop, on the main thread of the main
// interpreter, where the interpreter runs such calls. Elsewhere, in the
// portable profile, or with the interpreter's queue full, they are released
// at once, before the caller has the exception, as C code releases its own.
class Leftovers {
public:
    Leftovers() = default;
    Leftovers(const Leftovers &) = delete;
    Leftovers &operator=(const Leftovers &) = delete;
    ~Leftovers() { release_now(); }

    // Takes over the reference (an empty Ref is skipped).
    void add(Ref &&ref);
    void release_now();
    void release_after_raise();

private:
    std::vector<PyObject *> objects_;
};

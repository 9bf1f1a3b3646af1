// The interpreter's pending-work flag and what the evaluation loop does when
// it finds it set between two bytecodes: run signal handlers and pending
// calls, hand the interpreter lock to a thread that asked for it, raise an
// asynchronous exception set for this thread.
#pragma once

#include "ref.h"

// Where the flag lives, read once per loop, polled after every entry.
class PendingWorkFlag {
public:
    explicit PendingWorkFlag(PyThreadState *tstate);

    // A relaxed load, made as the interpreter's own build for this compiler
    // makes it (pycore_atomic.h): a volatile read with MSVC, the atomic
    // builtin elsewhere.
    bool set() const {
#if defined(_MSC_VER)
        return *word_ != 0;
#else
        return __atomic_load_n(word_, __ATOMIC_RELAXED) != 0;
#endif
    }

private:
#if defined(_MSC_VER)
    const volatile int *word_;
#else
    const int *word_;
#endif
};

// What the evaluation loop does when the flag is set, in its order. 0, or -1
// with the exception that a handler or the asynchronous exception raised.
int run_pending_work(PyThreadState *tstate);

// The interpreter's pending-work flag and what the evaluation loop does when
// it finds it set between two bytecodes: run signal handlers and pending
// calls, hand the interpreter lock to a thread that asked for it, raise an
// asynchronous exception set for this thread.
#pragma once

#include "ref.h"

#include <atomic>

// Where the flag lives, read once per loop, polled after every entry.
class PendingWorkFlag {
public:
    explicit PendingWorkFlag(PyThreadState *tstate);

    // A relaxed load, as the evaluation loop's own check is.
    bool set() const { return std::atomic_ref<int>(*word_).load(std::memory_order_relaxed) != 0; }

private:
    int *word_;
};

// What the evaluation loop does when the flag is set, in its order. 0, or -1
// with the exception that a handler or the asynchronous exception raised.
int run_pending_work(PyThreadState *tstate);

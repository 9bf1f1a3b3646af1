// What a loop of Python code does between two iterations, for the module's
// own loops: signal handlers run, an exception set for the thread from
// elsewhere is delivered, pending calls run and a thread waiting for the
// interpreter lock gets its turn. Any exception raised there ends the loop.
//
// The evaluation loop looks at one flag between two bytecodes and does that
// work only when the flag is set; the checkpoint reads the same flag after
// every entry and does the same work the same way, without calling any
// Python code, so neither a profiler nor a tracer sees it. (Built without
// the flag, it asks for the work through public calls after every entry.)
#pragma once

#include "pending_work.h"

class Checkpoint {
public:
    // Call after each entry of a loop: 0 to go on, -1 with the exception set.
    int pass() {
#if defined(MODEL_PATTERN_NO_CHECKPOINT)
        return 0; // a build for measuring what the checkpoint costs; never shipped
#elif MODEL_PATTERN_USE_EVAL_BREAKER
        return flag_.set() ? ended(run_pending_work(tstate_)) : 0;
#else
        return ended(serve_pending_work(tstate_, ++entries_));
#endif
    }

    // Whether pending work raised the exception that ended the loop.
    bool interrupted() const { return interrupted_; }

    // Whether the interpreter may have work waiting for the next checkpoint.
    // Without the flag it always may: callers take their step-by-step path.
    bool pending() const {
#if MODEL_PATTERN_USE_EVAL_BREAKER
        return flag_.set();
#else
        return true;
#endif
    }

private:
    int ended(int status) {
        interrupted_ = status < 0;
        return status;
    }

    PyThreadState *tstate_ = PyThreadState_Get(); // a loop runs on one thread
    bool interrupted_ = false;
#if MODEL_PATTERN_USE_EVAL_BREAKER
    PendingWorkFlag flag_{tstate_};
#else
    uint64_t entries_ = 0;
#endif
};

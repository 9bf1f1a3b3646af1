// What a loop of Python code does between two iterations, for the module's
// own loops: signal handlers run, an exception set for the thread from
// elsewhere is delivered, pending calls run and a thread waiting for the
// interpreter lock gets its turn. Any exception raised there ends the loop.
#pragma once

#include "ref.h"

// Prepares the checkpoint; -1 with an exception set on failure.
int checkpoint_init();

class Checkpoint {
public:
    // Call after each entry of a loop: 0 to go on, -1 with the exception set.
    int pass() {
#ifdef MODEL_PATTERN_NO_CHECKPOINT
        return 0; // a build for measuring what the checkpoint costs; never shipped
#else
        if (PyErr_CheckSignals() < 0) {
            return -1;
        }
        if (--countdown_ == 0 || tstate_->async_exc != nullptr) {
            countdown_ = period;
            return run_eval_breaker();
        }
        return 0;
#endif
    }

    // Entries between two full passes through the interpreter's own checks.
    static constexpr int period = 64;

private:
    static int run_eval_breaker();
    PyThreadState *tstate_ = PyThreadState_Get(); // a loop runs on one thread
    int countdown_ = period;
};

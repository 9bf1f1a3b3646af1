// How long the main interpreter has run alone, per interpreter version.
//
//   3.11 to 3.15: interpreters are numbered from _PyRuntime.interpreters.
//         next_id (pycore_runtime.h; pycore_runtime_structs.h from 3.14 on),
//         which grows by one at every interpreter made and never goes back:
//         the main interpreter takes 0. The live ones are listed from
//         PyInterpreterState_Head(), the newest first, so the main one heads
//         the list when it is the only one.
//   free-threaded 3.13: every interpreter but the main one refuses a
//         single-phase module, and objects do not pass between them: no other
//         interpreter can reach what the module's caches trust, and being in
//         the main interpreter is enough.
// Twin (without the interpreter's numbering): with the interpreter lock, no
// stretch of time can be shown free of other interpreters (one may have been
// made, used and ended between two calls), and 0 is always the answer.
#include "accelerators.h"
#if MODEL_PATTERN_USE_INTERPRETER_COUNT
#include "internals.h" // first: it sets the build mode for what follows
#endif

#include "interpreters.h"

uint64_t main_interpreter_alone() {
    PyInterpreterState *main = PyInterpreterState_Main();
    if (PyInterpreterState_Get() != main) {
        return 0;
    }
#if MODEL_PATTERN_FREE_THREADED
    return 1;
#elif MODEL_PATTERN_USE_INTERPRETER_COUNT
    if (PyInterpreterState_Head() != main) {
        return 0; // a newer interpreter is alive
    }
    // The number the next interpreter made will take: at least 1.
    return static_cast<uint64_t>(_PyRuntime.interpreters.next_id);
#else
    return 0;
#endif
}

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
// made, used and ended between two calls), and 0 is always the answer. The
// stable ABI does not name the main interpreter: 0 there too.
#include "accelerators.h"
#if MODEL_PATTERN_USE_INTERPRETER_COUNT
#include "internals.h" // first: it sets the build mode for what follows
#endif

#include "interpreters.h"

#if MODEL_PATTERN_USE_INTERPRETER_COUNT
#include <atomic>
#include <type_traits>

// 3.12 on, an interpreter with a lock of its own can be made on another
// thread while this one reads the number (under the runtime's lock of
// interpreters, which readers do not take): read atomically, as a whole.
// Relaxed is enough: only the interpreters that share the main one's lock
// can reach what the caches trust (the others refuse the module, and
// objects do not pass between them), and that lock's handover orders their
// making before this read.
static int64_t next_interpreter_id() {
    using Id = std::remove_cvref_t<decltype(_PyRuntime.interpreters.next_id)>;
    static_assert(std::is_same_v<Id, int64_t>,
                  "the interpreters' numbering is read as an int64_t: of another type it would be misread");
    static_assert(std::atomic_ref<Id>::is_always_lock_free && std::atomic_ref<Id>::required_alignment <= alignof(Id),
                  "the number is read with the processor's own atomic load, which the interpreter's "
                  "store under its lock must not be able to split");
    return std::atomic_ref<Id>(_PyRuntime.interpreters.next_id).load(std::memory_order_relaxed);
}
#endif

uint64_t main_interpreter_alone() {
#if defined(Py_LIMITED_API)
    return 0;
#else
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
    return static_cast<uint64_t>(next_interpreter_id());
#else
    return 0;
#endif
#endif
}

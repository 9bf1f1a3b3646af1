// Dict versions, per interpreter version, and the routes of change each sees.
//
//   3.11: PyDictObject.ma_version_tag, stamped at every change with a number
//         from one process-wide counter (never 0 for a live dict): item
//         stores, deletions and clears, whether made by Python code, by a C
//         call or through the object whose attributes the dict holds, in any
//         interpreter. A freed dict's number is never given again.
//   3.12: ma_version_tag is deprecated (and gone in 3.14), and numbered per
//         interpreter; a dict watcher (PyDict_AddWatcher) is told of every
//         change to the dicts it watches (the same routes), before the change
//         is made and after any lookup the change needed, so no Python code
//         runs between the two. One watcher counts the changes of all the
//         dicts the module caches on; a version is that count. A watcher
//         belongs to one interpreter, and a change is told to the watchers of
//         the interpreter that makes it: the watcher is the main
//         interpreter's, and versions are given only while the main
//         interpreter runs alone (interpreters.h); in any other interpreter,
//         or while another one is alive, dicts have no version and nothing is
//         cached. When the main interpreter finds it has not been alone since
//         the last version it gave, every earlier version is void and the
//         watched dicts are forgotten (another interpreter may have freed
//         one without the watcher being told). The watcher keeps its number
//         in the main interpreter for the life of the process, so no other
//         watcher registered there is ever told of the module's dicts.
//   free-threaded 3.13: as 3.12, the count and the watched dicts atomic.
//   the stable ABI (any version): neither the tag nor the watchers are in
//         it. No dict has a version, and nothing is cached.
#include "accelerators.h"
#include "critical_section.h"
#include "dict_version.h"
#include "interpreters.h"

#include <atomic>
#include <type_traits>

#if defined(Py_LIMITED_API)

uint64_t dict_version(PyObject *) {
    return 0;
}

#elif PY_VERSION_HEX < 0x030C0000

static_assert(std::is_same_v<decltype(PyDictObject::ma_version_tag), uint64_t>,
              "a version is the dict's tag as a uint64_t: a wider tag would be cut, and two different "
              "versions could then read the same");

uint64_t dict_version(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

#else

namespace {

// The namespaces cached on: a module's, the builtins, the copy module's and
// its dispatch table; a few more fit.
constexpr int capacity = 8;

// Without the interpreter lock (the free-threaded build), threads read and
// count at once: the count and the slots are atomic, a dict's slot is taken
// under a lock and given up (emptied) by the thread that frees the dict. The
// watcher is told of a change before it is made, under the changed dict's
// critical section: a reader that reads a dict under that section and finds
// the count unchanged afterwards has read it as it was at that count.
struct Watching {
    int watcher = -1; // -2: the main interpreter had no watcher to spare
    std::atomic<PyObject *> dicts[capacity] = {};
    std::atomic<uint64_t> changes{1};
    // main_interpreter_alone() when the dicts were last forgotten.
    std::atomic<uint64_t> alone_since{0};
#if MODEL_PATTERN_FREE_THREADED
    PyMutex registering = {};
#endif
} watching;

int on_change(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    watching.changes.fetch_add(1, std::memory_order_seq_cst);
    if (event == PyDict_EVENT_DEALLOCATED) {
        for (auto &slot : watching.dicts) {
            PyObject *expected = dict;
            if (slot.compare_exchange_strong(expected, nullptr)) {
                break;
            }
        }
    }
    return 0;
}

bool watched(PyObject *dict) {
    for (const auto &slot : watching.dicts) {
        if (slot.load(std::memory_order_acquire) == dict) {
            return true;
        }
    }
    return false;
}

// The lock that orders registrations (nothing without the free-threaded build).
class Registering {
public:
#if MODEL_PATTERN_FREE_THREADED
    Registering() { PyMutex_Lock(&watching.registering); }
    ~Registering() { PyMutex_Unlock(&watching.registering); }
#else
    Registering() {}
#endif
};

// PyDict_Watch marks the dict in the field its changes stamp: without the
// interpreter lock, under the dict's critical section as those changes are.
bool watch(PyObject *dict) {
    CriticalSection section(dict);
    return PyDict_Watch(watching.watcher, dict) == 0;
}

// Starts watching `dict` (the calling thread is in the main interpreter);
// false when it cannot be (no watcher or no room left). Leaves any exception
// set before as it was.
bool start_watching(PyObject *dict) {
    Registering registering;
    if (watched(dict)) {
        return true; // another thread registered it meanwhile
    }
    std::atomic<PyObject *> *free_slot = nullptr;
    for (auto &slot : watching.dicts) {
        if (slot.load(std::memory_order_relaxed) == nullptr) {
            free_slot = &slot;
            break;
        }
    }
    if (watching.watcher == -2 || free_slot == nullptr) {
        return false;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (watching.watcher == -1) {
        watching.watcher = PyDict_AddWatcher(on_change);
    }
    bool ok = watching.watcher >= 0 && watch(dict);
    if (watching.watcher < 0) {
        watching.watcher = -2;
    }
    PyErr_Restore(type, value, tb); // and any error of the watcher's own dropped
    if (ok) {
        free_slot->store(dict, std::memory_order_release);
    }
    return ok;
}

// Another interpreter may have run since `alone_since`: every version given
// before is void, and the slots are emptied without touching their dicts (one
// may have been freed where the watcher was not told). Their watched marks
// stay, and count changes as before.
void forget_watched(uint64_t alone) {
    Registering registering;
    if (watching.alone_since.load(std::memory_order_relaxed) == alone) {
        return; // another thread did it meanwhile
    }
    for (auto &slot : watching.dicts) {
        slot.store(nullptr, std::memory_order_relaxed);
    }
    watching.changes.fetch_add(1, std::memory_order_seq_cst);
    watching.alone_since.store(alone, std::memory_order_release);
}

} // namespace

uint64_t dict_version(PyObject *dict) {
    uint64_t alone = main_interpreter_alone();
    if (alone == 0) {
        return 0;
    }
    if (watching.alone_since.load(std::memory_order_acquire) != alone) {
        forget_watched(alone);
    }
    // The count is read after the dict is known to be watched: a change
    // counted before that was made before the version was read.
    return watched(dict) || start_watching(dict) ? watching.changes.load(std::memory_order_seq_cst) : 0;
}

#endif

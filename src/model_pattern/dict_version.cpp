// Dict versions, per interpreter version.
//
//   3.11: PyDictObject.ma_version_tag, a process-wide counter stamped on a
//         dict at each change (never 0 for a live dict).
//   3.12: ma_version_tag is deprecated (and gone in 3.14); a dict watcher
//         (PyDict_AddWatcher) is told of every change to the dicts it
//         watches, before the change is made and after any lookup the change
//         needed, so no Python code runs between the two. One watcher counts
//         the changes of all the dicts the module caches on; a version is
//         that count. Watchers belong to one interpreter: in another one,
//         dicts have no version and nothing is cached.
#include "dict_version.h"

#if PY_VERSION_HEX < 0x030C0000

uint64_t dict_version(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

#else

namespace {

// The namespaces cached on: a module's, the builtins, the copy module's and
// its dispatch table; a few more fit.
constexpr int capacity = 8;

struct Watching {
    PyInterpreterState *interp = nullptr;
    int watcher = -1; // -2: the interpreter had no watcher to spare
    PyObject *dicts[capacity] = {};
    int count = 0;
    uint64_t changes = 1;
} watching;

int on_change(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    watching.changes++;
    if (event == PyDict_EVENT_DEALLOCATED) {
        for (int i = 0; i < watching.count; i++) {
            if (watching.dicts[i] == dict) {
                watching.dicts[i] = watching.dicts[--watching.count];
                break;
            }
        }
    }
    return 0;
}

bool watched(PyObject *dict) {
    for (int i = 0; i < watching.count; i++) {
        if (watching.dicts[i] == dict) {
            return true;
        }
    }
    return false;
}

// Starts watching `dict`; false when it cannot be (another interpreter, no
// watcher or no room left). Leaves any exception set before as it was.
bool start_watching(PyObject *dict) {
    PyInterpreterState *interp = PyInterpreterState_Get();
    if (watching.watcher == -2 || watching.count == capacity || (watching.interp && watching.interp != interp)) {
        return false;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (watching.watcher == -1) {
        watching.watcher = PyDict_AddWatcher(on_change);
        watching.interp = interp;
    }
    bool ok = watching.watcher >= 0 && PyDict_Watch(watching.watcher, dict) == 0;
    if (watching.watcher < 0) {
        watching.watcher = -2;
    }
    PyErr_Restore(type, value, tb); // and any error of the watcher's own dropped
    if (ok) {
        watching.dicts[watching.count++] = dict;
    }
    return ok;
}

} // namespace

uint64_t dict_version(PyObject *dict) {
    return watched(dict) || start_watching(dict) ? watching.changes : 0;
}

#endif

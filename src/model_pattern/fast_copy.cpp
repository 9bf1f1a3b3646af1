// The fast deep copy. For JSON data (exact dicts and lists holding exact
// str, int, float, bool and None) the standard `copy.deepcopy` does nothing a
// program can see but build the copy: every container is rebuilt by insertion
// (`y = {}; y[k] = v`, `y = []; y.append(v)`), every atomic value is shared,
// and its memo copies a container reachable twice once. This file makes the
// same copy in C, and only where every way of telling the two apart is closed:
//
//   what a program could see                    what is checked
//   ------------------------------------------  ----------------------------------------
//   `deepcopy` rebound in the module            the resolved object is the standard one
//   `copy.deepcopy` or its helpers rebound,     the copy module's namespace is unchanged
//     names it uses (`id`, `type`, `KeyError`)    (version tag; on a change, each name
//     shadowed in the copy module                  it uses is checked again)
//   those names rebound in builtins             the same for its builtins namespace
//   `copy._deepcopy_dispatch` changed           its version tag, then its entries for
//                                                 dict, list and the atomic types
//   `copy._atomic_types` changed (3.14 on,      an exact set or frozenset holding the
//     where deepcopy returns those types          JSON atomic types and neither dict nor
//     before anything else)                       list, elements compared by identity
//                                                 (a set is read at every call: it has
//                                                 no version)
//   `__code__`, `__defaults__`,                 the five functions still hold the
//     `__kwdefaults__` of the five functions      objects they held at import
//   a trace or profile function, an audit       observers.h: nothing watches Python
//     hook, a frame-evaluation hook, an           code run
//     allocator hook or tracemalloc
//   a type other than the JSON ones anywhere    the copy is abandoned; the real one runs
//     (subclasses, tuples, `__deepcopy__`)        on the whole input
//   nesting the real copy would refuse with     the copy is abandoned beyond the depth
//     RecursionError at this depth and limit      the real one surely reaches
//   a signal, a pending call, an asynchronous   the pending-work flag, before and during
//     exception, another thread asking for        the copy: set, the copy is abandoned
//     the lock                                     and the real one runs
//   a garbage collection running a finalizer    automatic collection is paused for the
//     in the middle of the copy                   copy's length, then restored
//   sizes and GC tracking of the copies         built by insertion, as the real copy does
//
// Abandoning is always safe: nothing of the partial copy is visible, and the
// real copy then runs on the whole input as if the fast one never started.
//
// The standard copy, per interpreter version (Lib/copy.py):
//   3.11: deepcopy(x) looks type(x) up in _deepcopy_dispatch; the atomic
//         types go to _deepcopy_atomic, dict to _deepcopy_dict, list to
//         _deepcopy_list, each copying items through `deepcopy` (a default).
//   3.12, 3.13: as 3.11.
//   3.14: deepcopy returns x at once when type(x) is in _atomic_types (a set,
//         which a program could change); _deepcopy_atomic is gone.
//   3.15: as 3.14, with _atomic_types a frozenset and deepcopy's `_nil`
//         default gone.
// Built without the fast copy (accelerators.h), `deepcopy` is always called.
#include "accelerators.h"

#include "fast_copy.h"

// Each on a cache line of its own: threads copying at once count here, and
// nothing they only read may share a line that keeps changing.
alignas(64) unsigned long long model_pattern_fast_copies = 0;
alignas(64) unsigned long long model_pattern_fast_copies_abandoned = 0;

#if MODEL_PATTERN_USE_FAST_COPY

#include "critical_section.h"
#include "layout.h"
#include "names.h"
#include "observers.h"
#include "pending_work.h"
#include "protocols.h"
#include "thread_state.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

// Whether deepcopy reads the atomic types from a set of them before anything
// else (3.14 on) rather than from its dispatch table.
#define MODEL_PATTERN_ATOMIC_TYPES_SET (PY_VERSION_HEX >= 0x030E0000)

namespace {

// --- the standard copy and its guards ---------------------------------------

// A function of the copy module as it was at import: a program could change
// its behaviour by giving it new code or new defaults.
struct Remembered {
    PyObject *function = nullptr;
    PyObject *code = nullptr;
    PyObject *defaults = nullptr;
    PyObject *kwdefaults = nullptr;

    // Strong references, kept for good: an object freed and another made at
    // its address must never pass for it.
    void remember(PyObject *f) {
        function = Py_NewRef(f);
        code = Py_XNewRef(PyFunction_GET_CODE(f));
        defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(f));
        kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(f));
    }
    // Still the same code and defaults, and no monitoring tool has asked
    // for events of that code.
    bool unchanged() const {
        return PyFunction_GET_CODE(function) == code && PyFunction_GET_DEFAULTS(function) == defaults &&
               PyFunction_GET_KW_DEFAULTS(function) == kwdefaults && !code_monitored(code);
    }
};

// The standard copy as it was at import. Every object is held by a strong
// reference for the life of the process (see Remembered).
struct StandardCopy {
    bool known = false;
    Remembered deepcopy, copy_dict, copy_list, keep_alive;
#if MODEL_PATTERN_ATOMIC_TYPES_SET
    bool atomic_types_mutable = true; // as found at the last full check
#else
    Remembered copy_atomic;
#endif
    PyObject *globals = nullptr;  // the copy module's namespace
    PyObject *builtins = nullptr; // the builtins its functions see
    PyObject *dispatch = nullptr; // copy._deepcopy_dispatch
    PyObject *builtin_id = nullptr;
    // Atomic: without the interpreter lock, threads check and record them at once.
    std::atomic<uint64_t> globals_version = 0, builtins_version = 0, dispatch_version = 0;
};

StandardCopy standard;

// The item of a dict all of whose keys are exact str: a lookup that can run
// no code of a key's own. Borrowed, or nullptr.
PyObject *plain_item(PyObject *dict, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr) {
        PyErr_Clear();
    }
    return value;
}

// Whether every key of a dict passes `test`.
template <typename Test>
bool every_key(PyObject *dict, Test test) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!test(key)) {
            return false;
        }
    }
    return true;
}

// Keys that compare by identity alone, so that looking a type up runs no code.
bool keys_compare_by_identity(PyObject *dict) {
    return every_key(dict, [](PyObject *key) {
        return Py_TYPE(key)->tp_richcompare == PyBaseObject_Type.tp_richcompare;
    });
}

// The built-in `id` of the builtins module whose namespace is `builtins`:
// no Python code can make a C function with that name and module.
bool is_builtin_id(PyObject *f, PyObject *builtins) {
    if (!PyCFunction_CheckExact(f)) {
        return false;
    }
    auto *c = reinterpret_cast<PyCFunctionObject *>(f);
    return std::strcmp(c->m_ml->ml_name, "id") == 0 && c->m_self != nullptr && PyModule_Check(c->m_self) &&
           PyModule_GetDict(c->m_self) == builtins;
}

// The copy module's names as the standard copy reads them: its own functions
// where they were, and the builtins it uses not shadowed there.
bool globals_as_remembered() {
    PyObject *g = standard.globals;
    return keys_are_exact_str(g) && plain_item(g, names.deepcopy) == standard.deepcopy.function &&
           plain_item(g, names._deepcopy_dict) == standard.copy_dict.function &&
           plain_item(g, names._deepcopy_list) == standard.copy_list.function &&
#if !MODEL_PATTERN_ATOMIC_TYPES_SET
           plain_item(g, names._deepcopy_atomic) == standard.copy_atomic.function &&
#endif
           plain_item(g, names._keep_alive) == standard.keep_alive.function &&
           plain_item(g, names._deepcopy_dispatch) == standard.dispatch && plain_item(g, names.id) == nullptr &&
           plain_item(g, names.type) == nullptr && plain_item(g, names.KeyError) == nullptr;
}

bool builtins_as_remembered() {
    PyObject *b = standard.builtins;
    return keys_are_exact_str(b) && plain_item(b, names.id) == standard.builtin_id &&
           plain_item(b, names.type) == reinterpret_cast<PyObject *>(&PyType_Type) &&
           plain_item(b, names.KeyError) == PyExc_KeyError;
}

// The dispatch table sends the JSON types to the standard helpers.
bool dispatch_as_remembered() {
    PyObject *d = standard.dispatch;
    if (!keys_compare_by_identity(d)) {
        return false;
    }
    auto sends = [d](PyTypeObject *type, const Remembered &helper) {
        return PyDict_GetItemWithError(d, reinterpret_cast<PyObject *>(type)) == helper.function;
    };
    bool ok = sends(&PyDict_Type, standard.copy_dict) && sends(&PyList_Type, standard.copy_list);
#if !MODEL_PATTERN_ATOMIC_TYPES_SET
    ok = ok && sends(&PyUnicode_Type, standard.copy_atomic) && sends(&PyLong_Type, standard.copy_atomic) &&
         sends(&PyFloat_Type, standard.copy_atomic) && sends(&PyBool_Type, standard.copy_atomic) &&
         sends(Py_TYPE(Py_None), standard.copy_atomic);
#endif
    PyErr_Clear(); // a failed lookup only means "not as remembered"
    return ok;
}

#if MODEL_PATTERN_ATOMIC_TYPES_SET
// `type(x) in types` says "atomic" for the JSON atomic types and for neither
// dict nor list, and asks no element's own `__eq__`.
bool atomic_types_as_expected(PyObject *types) {
    if (!PySet_CheckExact(types) && !PyFrozenSet_CheckExact(types)) {
        return false;
    }
    Ref items = Ref::steal(PyObject_GetIter(types)); // a set's own iterator: runs no code
    if (!items) {
        PyErr_Clear();
        return false;
    }
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (Py_TYPE(item.get())->tp_richcompare != PyBaseObject_Type.tp_richcompare) {
            return false;
        }
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    auto holds = [types](PyTypeObject *type) {
        return PySet_Contains(types, reinterpret_cast<PyObject *>(type)) == 1;
    };
    bool ok = holds(&PyUnicode_Type) && holds(&PyLong_Type) && holds(&PyFloat_Type) && holds(&PyBool_Type) &&
              holds(Py_TYPE(Py_None)) && !holds(&PyDict_Type) && !holds(&PyList_Type);
    PyErr_Clear(); // a failed lookup only means "not as remembered"
    return ok;
}

// The copy module's `_atomic_types` as it is now. (Nothing of it is kept:
// holding it would keep a set the program dropped alive.)
bool atomic_types_unchanged() {
    PyObject *types = plain_item(standard.globals, names._atomic_types);
    return types != nullptr && atomic_types_as_expected(types);
}
#endif

// The versions of the three namespaces, as read together.
struct NamespaceVersions {
    uint64_t globals, builtins, dispatch;

    static NamespaceVersions now() {
        return {dict_version(standard.globals), dict_version(standard.builtins), dict_version(standard.dispatch)};
    }
    bool operator==(const NamespaceVersions &) const = default;
};

// Each namespace checked with its dict's critical section held, so that a
// change another thread is making is either wholly seen or not at all
// (nothing without the free-threaded build).
bool namespaces_read_as_remembered() {
    bool ok;
    {
        CriticalSection section(standard.globals);
        ok = globals_as_remembered();
    }
    if (ok) {
        CriticalSection section(standard.builtins);
        ok = builtins_as_remembered();
    }
    if (ok) {
        CriticalSection section(standard.dispatch);
        ok = dispatch_as_remembered();
    }
    return ok;
}

// Checks the three namespaces again after one of them changed, and gives the
// versions the check holds for in `seen`. The versions are read first, so a
// change made while checking shows next time (and, without the interpreter
// lock, a change counted before they were read was made before the check
// read the namespace under its section).
bool namespaces_as_remembered(NamespaceVersions &seen) {
    seen = NamespaceVersions::now();
    if (version_holds(standard.globals_version, seen.globals) &&
        version_holds(standard.builtins_version, seen.builtins) &&
        version_holds(standard.dispatch_version, seen.dispatch)) {
#if MODEL_PATTERN_ATOMIC_TYPES_SET
        // A set can change without a version to show it: read at every call.
        // A frozenset cannot; it is read again when its namespace changes.
        return !standard.atomic_types_mutable || atomic_types_unchanged();
#else
        return true;
#endif
    }
    if (!namespaces_read_as_remembered()) {
        return false;
    }
#if MODEL_PATTERN_ATOMIC_TYPES_SET
    PyObject *types = plain_item(standard.globals, names._atomic_types);
    if (types == nullptr || !atomic_types_as_expected(types)) {
        return false;
    }
    standard.atomic_types_mutable = !PyFrozenSet_CheckExact(types);
#endif
    standard.globals_version = seen.globals;
    standard.builtins_version = seen.builtins;
    standard.dispatch_version = seen.dispatch;
    return true;
}

// The five functions still hold their code and defaults.
bool functions_unchanged() {
    return standard.deepcopy.unchanged() && standard.copy_dict.unchanged() && standard.copy_list.unchanged() &&
#if !MODEL_PATTERN_ATOMIC_TYPES_SET
           standard.copy_atomic.unchanged() &&
#endif
           standard.keep_alive.unchanged();
}

// Would calling `deepcopy` run the standard copy, exactly as it was at
// import? `seen` gets the namespaces' versions the answer holds for.
bool standard_copy_unchanged(PyObject *deepcopy, NamespaceVersions &seen) {
    return standard.known && deepcopy == standard.deepcopy.function && functions_unchanged() &&
           namespaces_as_remembered(seen);
}

// A Python function of the copy module: same globals as deepcopy.
PyObject *copy_function(PyObject *globals, PyObject *name) {
    PyObject *f = plain_item(globals, name);
    return f != nullptr && PyFunction_Check(f) && PyFunction_GET_GLOBALS(f) == globals ? f : nullptr;
}

// `(deepcopy,)`: the default through which a helper copies the items.
bool defaults_to(PyObject *helper, PyObject *deepcopy) {
    PyObject *defaults = PyFunction_GET_DEFAULTS(helper);
    return defaults != nullptr && PyTuple_GET_SIZE(defaults) == 1 && PyTuple_GET_ITEM(defaults, 0) == deepcopy;
}

// --- the copy ------------------------------------------------------------------

// The memo: original container -> its copy. Only containers that more than
// one reference points to go in: one that a single reference holds can be
// reached only once, so it is never looked up again. An open-addressing
// table, in place while small (the schema itself is nearly always shared).
// (3.14 on, the evaluation loop may hold an object on its stack without a
// reference count of its own, borrowed from a local variable: a count can be
// lower than the number of places holding the object, never lower than the
// number of containers holding it, each of which owns its reference. Only
// containers lead the copy to a value, so the rule holds on every version;
// immortal objects have large counts and only go in the memo needlessly.)
class Memo {
public:
    Memo() = default;
    Memo(const Memo &) = delete; // points into itself
    Memo &operator=(const Memo &) = delete;

    PyObject *find(PyObject *original) const {
        if (used_ == 0) {
            return nullptr;
        }
        for (size_t i = slot_of(original);; i = (i + 1) & mask_) {
            if (slots_[i].original == original) {
                return slots_[i].copy;
            }
            if (slots_[i].original == nullptr) {
                return nullptr;
            }
        }
    }

    // Throws std::bad_alloc when memory runs out.
    void add(PyObject *original, PyObject *copy) {
        if (2 * (used_ + 1) > mask_ + 1) {
            grow();
        }
        size_t i = slot_of(original);
        while (slots_[i].original != nullptr) {
            i = (i + 1) & mask_;
        }
        slots_[i] = {original, copy};
        used_++;
    }

private:
    struct Slot {
        PyObject *original;
        PyObject *copy; // borrowed: the copy under construction holds it
    };
    static constexpr size_t in_place = 16;

    size_t slot_of(PyObject *p) const {
        auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 32) & mask_;
    }

    void grow() {
        std::vector<Slot> bigger(2 * (mask_ + 1), Slot{nullptr, nullptr});
        std::vector<Slot> old(slots_, slots_ + mask_ + 1);
        heap_.swap(bigger);
        slots_ = heap_.data();
        mask_ = heap_.size() - 1;
        used_ = 0;
        for (const Slot &slot : old) {
            if (slot.original != nullptr) {
                add(slot.original, slot.copy);
            }
        }
    }

    Slot local_[in_place] = {};
    std::vector<Slot> heap_;
    Slot *slots_ = local_;
    size_t mask_ = in_place - 1;
    size_t used_ = 0;
};

// The copy's own stack depth stays small whatever the recursion limit.
constexpr int max_depth = 1000;
// Python frames the real copy needs beyond two per level of nesting (the
// deepcopy call and the helper): the atomic leaf's two, the calls the helpers
// make, and some to spare.
constexpr int frames_spare = 16;

bool is_atomic(PyObject *x) {
    PyTypeObject *type = Py_TYPE(x);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           x == Py_None;
}

// Without the interpreter lock (the free-threaded build), other threads run
// while the copy is made, and may change the input meanwhile. The standard
// copy reads it step by step (each dict's items through its iterator, each
// list's through its own), and its result is one of the states those reads
// can meet. The copy here reads the same way, or proves that reading at once
// gave the same:
//   - a dict is snapshot by PyDict_Copy (under its critical section) and its
//     modification tag read before that and again once its values are
//     copied: equal tags mean it did not change in between, so every read
//     the iterator would have made in that time found the snapshot;
//   - a list's items are read one by one as its iterator reads them
//     (PyList_GetItemRef), just before each is copied, and its length
//     once all are: any other length ends the copy;
//   - every container goes in the memo, its original held until the end:
//     another thread could make one reachable twice (reference counts tell
//     nothing here), or drop one whose address a new one then takes;
//   - the guards are checked again at the end: the copy module's namespaces
//     unchanged since they were checked, the functions' code unchanged, and
//     nothing watching the interpreter;
//   - automatic collection is not paused (another thread may be switching it
//     on or off): a collection this thread's allocations ask for waits for
//     the next checkpoint, and one that another thread runs (stopping every
//     thread) is let through, as it cannot see the copy.
// A copy that cannot prove its reads is abandoned, and the standard one runs.
class FastCopy {
public:
    FastCopy(PyThreadState *tstate, int depth) : tstate_(tstate), flag_(tstate), depth_left_(depth) {}

    // The copy, or nullptr (no exception set) when it had to be abandoned.
    // Work for the interpreter that arrived while copying, even at the very
    // end, abandons it too: the real copy then meets it inside Python code.
    // So does `still_valid()` answering false once the copy is made.
    template <typename StillValid>
    PyObject *run(PyObject *x, StillValid still_valid) {
        PyObject *copy = nullptr;
        try {
            copy = copy_value(x);
        } catch (const std::bad_alloc &) {
            copy = nullptr;
        }
        if (copy == nullptr) {
            PyErr_Clear(); // out of memory: the real copy will say so, or succeed
        }
        bool abandoned = copy == nullptr || must_give_way() || !still_valid();
        release_memoized(abandoned);
        if (abandoned) {
            Py_CLEAR(copy);
        }
        return copy;
    }

private:
    static constexpr bool free_threaded = MODEL_PATTERN_FREE_THREADED;

    // Whether work for the interpreter is waiting that only Python code may
    // meet (without the lock, a pause of all threads is served on the spot).
    bool must_give_way() {
#if MODEL_PATTERN_FREE_THREADED
        return flag_.set() && !serve_pauses_only(tstate_);
#else
        return flag_.set();
#endif
    }

    // The flag is read at every container; within a long run of atomic
    // values, at every 64th.
    static bool poll_due(Py_ssize_t i) { return (i & 63) == 63; }

    // `held` counts the references to x that the copy itself holds (a cloned
    // dict shares its values with the original until they are replaced).
    PyObject *copy_value(PyObject *x, Py_ssize_t held = 0) {
        if (is_atomic(x)) {
            return Py_NewRef(x);
        }
        PyTypeObject *type = Py_TYPE(x);
        if (type != &PyDict_Type && type != &PyList_Type) {
            return nullptr;
        }
        bool shared = free_threaded || Py_REFCNT(x) - held > 1;
        if (shared) {
            if (PyObject *copy = memo_.find(x)) {
                return Py_NewRef(copy);
            }
        }
        // Nothing of ours runs between here and the end of the container, so
        // this is where a request for the interpreter's attention shows.
        if (depth_left_ == 0 || must_give_way()) {
            return nullptr;
        }
        depth_left_--;
        PyObject *copy = type == &PyDict_Type ? copy_dict(x, shared) : copy_list(x, shared);
        depth_left_++;
        return copy;
    }

    // `y = {}; memo[id(x)] = y; for k, v in x.items(): y[k] = deepcopy(v)`,
    // keys atomic (a copy of an atomic key is the key itself).
    PyObject *copy_dict(PyObject *x, bool shared) {
#if MODEL_PATTERN_FREE_THREADED
        return copy_dict_snapshot(x);
#else
        if (dict_clones_in_one_step(x)) {
            return clone_dict(x, PyDict_Copy(x), shared);
        }
        return copy_dict_by_insertion(x, x, shared);
#endif
    }

#if MODEL_PATTERN_FREE_THREADED
    // `x` copied from a snapshot of it, while its tag shows no change.
    PyObject *copy_dict_snapshot(PyObject *x) {
        if (!dict_few_enough_to_clone(x)) {
            return nullptr; // one step too long without a checkpoint: the real copy runs
        }
        uint64_t tag = dict_modification_tag(x);
        Ref snapshot = Ref::steal(PyDict_Copy(x));
        if (!snapshot) {
            return nullptr;
        }
        Ref y;
        {
            // No other thread holds the snapshot, but a walk of the
            // collector's objects could hand it out: read under its section.
            // (`snapshot` keeps it alive until the section has ended, even
            // when the clone made of it is dropped.)
            CriticalSection section(snapshot.get());
            y = Ref::steal(dict_copies_as_built(snapshot.get())
                               ? clone_dict(x, snapshot.new_ref(), true)
                               : copy_dict_by_insertion(x, snapshot.get(), true));
        }
        if (!y || dict_modification_tag(x) != tag) {
            return nullptr;
        }
        return y.release();
    }
#endif

    // `y = {}; memo[id(x)] = y; for k, v in x.items(): y[k] = deepcopy(v)`
    // with the items read from `source` (x itself, or a snapshot of it).
    PyObject *copy_dict_by_insertion(PyObject *x, PyObject *source, bool shared) {
        Ref y = Ref::steal(PyDict_New());
        if (!y) {
            return nullptr;
        }
        if (shared) {
            remember(x, y.get());
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(source, &pos, &key, &value)) {
            if (!is_atomic(key) || (poll_due(pos) && must_give_way())) {
                return nullptr;
            }
            Ref copy = Ref::steal(copy_value(value));
            if (!copy || PyDict_SetItem(y.get(), key, copy.get()) < 0) {
                return nullptr;
            }
        }
        return y.release();
    }

    // The same dict made in one step: the table cloned (keys all exact str,
    // layout as insertion would make it; `clone`, a new reference, is
    // PyDict_Copy's clone of x), then each container value replaced in place
    // by its copy, which leaves the table as it is.
    PyObject *clone_dict(PyObject *x, PyObject *clone, bool shared) {
        Ref y = Ref::steal(clone);
        if (!y) {
            return nullptr;
        }
        if (shared) {
            remember(x, y.get());
        }
        bool holds_container = false;
        Py_ssize_t count, stride;
        PyObject **slot = dict_value_slots(y.get(), &count, &stride);
        for (Py_ssize_t i = 0; i < count; i++, slot += stride) {
            PyObject *value = *slot; // also held by x, which outlives the copy
            if (is_atomic(value)) {
                if (poll_due(i) && must_give_way()) {
                    return nullptr;
                }
                continue;
            }
            PyObject *copy = copy_value(value, 1);
            if (copy == nullptr) {
                return nullptr;
            }
            *slot = copy;
            Py_DECREF(value);
            holds_container = true;
        }
        track_as_built(y.get(), holds_container); // atomic values are never tracked
        return y.release();
    }

    // `y = []; memo[id(x)] = y; for a in x: y.append(deepcopy(a))`, with the
    // room appending would have made reserved at once where it is known.
    PyObject *copy_list(PyObject *x, bool shared) {
        Py_ssize_t count = PyList_GET_SIZE(x);
        Ref y = Ref::steal(list_sized_as_appended(count));
        if (!y && PyErr_Occurred()) {
            return nullptr;
        }
        bool reserved = static_cast<bool>(y);
        if (!reserved && !(y = Ref::steal(PyList_New(0)))) {
            return nullptr;
        }
        if (shared) {
            remember(x, y.get());
        }
        for (Py_ssize_t i = 0; i < count; i++) {
            if (poll_due(i) && must_give_way()) {
                return nullptr;
            }
            PyObject *copy = copy_item(x, i);
            if (copy == nullptr) {
                return nullptr;
            }
            if (reserved) {
                PyList_SET_ITEM(y.get(), i, copy); // takes the reference
                Py_SET_SIZE(y.get(), i + 1);
            } else if (PyList_Append(y.get(), copy) < 0) {
                Py_DECREF(copy);
                return nullptr;
            } else {
                Py_DECREF(copy);
            }
        }
        // Another thread may have changed the length meanwhile: the list's
        // iterator would then have read on, or stopped sooner.
        if (free_threaded && PyList_GET_SIZE(x) != count) {
            return nullptr;
        }
        return y.release();
    }

    // The copy of `x[i]`, read as the list's iterator reads it.
    PyObject *copy_item(PyObject *x, Py_ssize_t i) {
#if MODEL_PATTERN_FREE_THREADED
        Ref item = Ref::steal(PyList_GetItemRef(x, i));
        if (!item) {
            PyErr_Clear(); // shorter than it was: the copy gives up
            return nullptr;
        }
        return copy_value(item.get());
#else
        return copy_value(PyList_GET_ITEM(x, i));
#endif
    }

    // `memo[id(x)] = y`, and y kept by a reference of its own until the copy
    // is done (x too, where other threads could drop it meanwhile). Throws
    // std::bad_alloc when memory runs out.
    void remember(PyObject *x, PyObject *y) {
        Memoized kept{free_threaded ? x : nullptr, y};
        if (memoized_count_ < memoized_in_place) {
            memoized_local_[memoized_count_] = kept;
        } else {
            memoized_more_.push_back(kept);
        }
        memoized_count_++;
        Py_XINCREF(kept.original);
        Py_INCREF(y);
        memo_.add(x, y);
    }

    // Drops the references to the copies in the memo; with `break_up`, first
    // empties each of them. Only a copy in the memo can be reached twice, so
    // every cycle a copy holds runs through one: emptied, a copy that is given
    // up leaves nothing for the collector to find, as the real copy leaves
    // nothing. (Emptying runs no code of a program's: the copies hold only
    // the JSON types and, where one was being made, objects of the input,
    // which the input keeps alive.)
    void release_memoized(bool break_up) {
        for (size_t i = 0; i < memoized_count_; i++) {
            const Memoized &kept = i < memoized_in_place ? memoized_local_[i] : memoized_more_[i - memoized_in_place];
            if (break_up) {
                empty(kept.copy);
            }
            Py_DECREF(kept.copy);
            Py_XDECREF(kept.original);
        }
        memoized_count_ = 0;
        memoized_more_.clear();
    }

    // `y.clear()` for a dict or list copy, allocating nothing: the items go
    // last first, as the list's own clear drops them.
    static void empty(PyObject *y) {
        if (PyDict_Check(y)) {
            PyDict_Clear(y);
            return;
        }
        for (Py_ssize_t i = PyList_GET_SIZE(y); i-- > 0;) {
            PyObject *item = PyList_GET_ITEM(y, i);
            Py_SET_SIZE(y, i);
            Py_DECREF(item);
        }
    }

    PyThreadState *tstate_;
    PendingWorkFlag flag_;
    int depth_left_;
    Memo memo_;
    // Strong references (see remember()), the first few in place: the schema
    // itself is nearly always the only shared container (every container,
    // where other threads run).
    struct Memoized {
        PyObject *original; // nullptr where the input cannot change meanwhile
        PyObject *copy;
    };
    static constexpr size_t memoized_in_place = free_threaded ? 64 : 8;
    Memoized memoized_local_[memoized_in_place] = {};
    std::vector<Memoized> memoized_more_;
    size_t memoized_count_ = 0;
};

// Automatic collection paused for a scope: a collection could run finalizers,
// which are user code, in the middle of the copy. (Not without the
// interpreter lock: the switch is the process's, and another thread may be
// turning it on or off meanwhile. The copy serves what comes instead; see
// FastCopy.)
class CollectionPaused {
public:
    CollectionPaused() : was_enabled_(MODEL_PATTERN_FREE_THREADED ? 0 : PyGC_Disable()) {}
    ~CollectionPaused() {
        if (was_enabled_) {
            PyGC_Enable();
        }
    }
    CollectionPaused(const CollectionPaused &) = delete;
    CollectionPaused &operator=(const CollectionPaused &) = delete;

private:
    int was_enabled_;
};

// The copy made here, or nullptr (no exception set) when the real one must
// run. `checked` are the versions of the copy module's namespaces the guards
// were checked at.
PyObject *fast_copy(PyObject *x, const NamespaceVersions &checked) {
    PyThreadState *tstate = PyThreadState_Get();
    if (interpreter_watched(tstate)) {
        return nullptr;
    }
    int levels = (thread_state::python_frames_left(tstate) - frames_spare) / 2;
    if (levels <= 0) {
        return nullptr;
    }
    // With the interpreter lock nothing else ran meanwhile; without it, the
    // guards must still hold once the copy is made.
    auto guards_still_hold = [&] {
        return !MODEL_PATTERN_FREE_THREADED || (NamespaceVersions::now() == checked && functions_unchanged() &&
                                                 !interpreter_watched(tstate));
    };
    CollectionPaused paused;
    PyObject *copy = FastCopy(tstate, levels < max_depth ? levels : max_depth).run(x, guards_still_hold);
    std::atomic_ref<unsigned long long>(copy != nullptr ? model_pattern_fast_copies
                                                        : model_pattern_fast_copies_abandoned)
        .fetch_add(1, std::memory_order_relaxed);
    return copy;
}

} // namespace

void standard_copy_init(PyObject *deepcopy) {
    if (standard.known || !PyFunction_Check(deepcopy)) {
        return;
    }
    PyObject *globals = PyFunction_GET_GLOBALS(deepcopy);
    PyObject *builtins = reinterpret_cast<PyFunctionObject *>(deepcopy)->func_builtins;
    if (!PyDict_CheckExact(globals) || builtins == nullptr || !PyDict_CheckExact(builtins)) {
        return;
    }
    bool plain_keys;
    {
        CriticalSection section(globals);
        plain_keys = keys_are_exact_str(globals);
    }
    if (!plain_keys || copy_function(globals, names.deepcopy) != deepcopy) {
        return;
    }
    PyObject *copy_dict = copy_function(globals, names._deepcopy_dict);
    PyObject *copy_list = copy_function(globals, names._deepcopy_list);
#if MODEL_PATTERN_ATOMIC_TYPES_SET
    PyObject *atomic_types = plain_item(globals, names._atomic_types);
    if (atomic_types == nullptr || !atomic_types_as_expected(atomic_types)) {
        return;
    }
#else
    PyObject *copy_atomic = copy_function(globals, names._deepcopy_atomic);
    if (copy_atomic == nullptr) {
        return;
    }
#endif
    PyObject *keep_alive = copy_function(globals, names._keep_alive);
    PyObject *dispatch = plain_item(globals, names._deepcopy_dispatch);
    PyObject *builtin_id = plain_item(builtins, names.id);
    if (copy_dict == nullptr || copy_list == nullptr || keep_alive == nullptr ||
        dispatch == nullptr || !PyDict_CheckExact(dispatch) || builtin_id == nullptr ||
        !is_builtin_id(builtin_id, builtins) ||
        !defaults_to(copy_dict, deepcopy) || !defaults_to(copy_list, deepcopy)) {
        return;
    }
    standard.deepcopy.remember(deepcopy);
    standard.copy_dict.remember(copy_dict);
    standard.copy_list.remember(copy_list);
#if !MODEL_PATTERN_ATOMIC_TYPES_SET
    standard.copy_atomic.remember(copy_atomic);
#endif
    standard.keep_alive.remember(keep_alive);
    standard.globals = Py_NewRef(globals);
    standard.builtins = Py_NewRef(builtins);
    standard.dispatch = Py_NewRef(dispatch);
    standard.builtin_id = Py_NewRef(builtin_id);
    // Versions that match nothing: the first use checks every name.
    standard.globals_version = UINT64_MAX;
    standard.builtins_version = UINT64_MAX;
    standard.dispatch_version = UINT64_MAX;
    standard.known = true;
}

PyObject *call_deepcopy(PyObject *deepcopy, PyObject *x) {
    NamespaceVersions checked;
    if (standard_copy_unchanged(deepcopy, checked)) {
        if (PyObject *copy = fast_copy(x, checked)) {
            return copy;
        }
    }
    return PyObject_CallOneArg(deepcopy, x);
}

#else // the public API's twin: the standard copy, always

void standard_copy_init(PyObject *) {}

PyObject *call_deepcopy(PyObject *deepcopy, PyObject *x) {
    return PyObject_CallOneArg(deepcopy, x);
}

#endif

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
// Built without the fast copy (accelerators.h), `deepcopy` is always called.
#include "accelerators.h"

#include "fast_copy.h"

// Each on a cache line of its own: threads copying at once count here, and
// nothing they only read may share a line that keeps changing.
alignas(64) unsigned long long model_pattern_fast_copies = 0;
alignas(64) unsigned long long model_pattern_fast_copies_abandoned = 0;
#if MODEL_PATTERN_USE_FAST_COPY

#include "copy_guards.h"
#include "critical_section.h"
#include "layout.h"
#include "observers.h"
#include "pending_work.h"
#include "shared_fields.h"
#include "thread_state.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace {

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

    // Throws std::bad_alloc when memory runs out. `between()` runs every few
    // thousand entries while the table grows (a long step where the table
    // is large).
    template <typename Between>
    void add(PyObject *original, PyObject *copy, Between between) {
        if (2 * (used_ + 1) > mask_ + 1) {
            grow(between);
        }
        insert(original, copy);
    }

private:
    struct Slot {
        PyObject *original;
        PyObject *copy; // borrowed: the copy under construction holds it
    };
    struct Free {
        void operator()(Slot *slots) const { std::free(slots); }
    };
    static constexpr size_t in_place = 16;
    static constexpr size_t moved_between = 4096;
    static_assert(std::is_trivially_copyable_v<Slot>, "a new table is zeroed memory: every slot empty");

    size_t slot_of(PyObject *p) const {
        auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 32) & mask_;
    }

    void insert(PyObject *original, PyObject *copy) {
        size_t i = slot_of(original);
        while (slots_[i].original != nullptr) {
            i = (i + 1) & mask_;
        }
        slots_[i] = {original, copy};
        used_++;
    }

    // Twice the room. The new table is zeroed by calloc, which takes a large
    // one from the system as zeroed pages, each filled when first touched:
    // no long step before the entries move.
    template <typename Between>
    void grow(Between between) {
        size_t size = 2 * (mask_ + 1);
        std::unique_ptr<Slot[], Free> bigger(static_cast<Slot *>(std::calloc(size, sizeof(Slot))));
        if (!bigger) {
            throw std::bad_alloc();
        }
        std::unique_ptr<Slot[], Free> old = std::move(heap_);
        const Slot *old_slots = slots_;
        size_t old_size = mask_ + 1;
        heap_ = std::move(bigger);
        slots_ = heap_.get();
        mask_ = size - 1;
        used_ = 0;
        for (size_t i = 0; i < old_size; i++) {
            if (old_slots[i].original != nullptr) {
                insert(old_slots[i].original, old_slots[i].copy);
            }
            if (i % moved_between == moved_between - 1) {
                between();
            }
        }
    }

    Slot local_[in_place] = {};
    std::unique_ptr<Slot[], Free> heap_;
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
//     the iterator would have made in that time found the snapshot (the tag
//     sees item stores, deletions, clears and C calls; an object's
//     `__dict__` that shares its values with the object, changed by
//     attribute stores without a new tag, is left to the real copy);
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
//     the next checkpoint, and a pause of every thread that another thread
//     asks for (its collection, `gc.get_referrers`) is served at each poll.
// A copy that cannot prove its reads is abandoned, and the standard one runs.
//
// What the copy makes stays this thread's alone until the whole copy is
// accepted, so that nothing it holds into its own containers (a dict's value
// slots, a snapshot's borrowed items, a list being filled) can change under
// it. The steps that can let other threads act meanwhile are: waiting for an
// input dict's or list's lock (its tag, its snapshot, an item), serving a
// pause, and none else (a section this thread takes on its own new object is
// never contended). Across them, another thread could reach a container of
// the copy only through the collector, which hands out tracked objects
// alone (`gc.get_objects`, `gc.get_referrers`, a collection): every
// container is untracked from the moment it is made (a list is made tracked,
// and untracked before any such step; a dict that an insertion tracks, the
// same) and held by nothing but the copy, and the containers are tracked as
// the standard copy would have left them only once the copy is accepted. A
// section is never held across a copy of a value, and the copy starts only
// when the thread holds none (the caller's included): ending a section then
// resumes none, which could wait (private_dict_copy).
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

    // A container of the copy, in the memo, held until the copy is done.
    struct Memoized {
        PyObject *original; // nullptr where the input cannot change meanwhile
        PyObject *copy;
        bool tracked; // as the standard copy leaves it (used where other threads run)
    };

    // Whether work for the interpreter is waiting that only Python code may
    // meet (without the lock, a pause of all threads is served on the spot).
    bool must_give_way() {
#if MODEL_PATTERN_FREE_THREADED
        return flag_.set() && !serve_pauses_only(tstate_);
#else
        return flag_.set();
#endif
    }

    // Where other threads run, a pause of every thread that another thread
    // asks for, served in a step that cannot give the copy up (the memo's
    // growth, the release of what it holds); anything else that waits is
    // met at the next poll that can.
    void serve_pauses() {
#if MODEL_PATTERN_FREE_THREADED
        if (flag_.set()) {
            serve_pauses_only(tstate_);
        }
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
    // `x` copied from a snapshot of it, while its tag shows no change. The
    // snapshot is this thread's alone (private_dict_copy), so its table stays
    // as it is while the values are copied, whatever waits meanwhile.
    PyObject *copy_dict_snapshot(PyObject *x) {
        if (!dict_few_enough_to_clone(x)) {
            return nullptr; // one step too long without a poll: the real copy runs
        }
        uint64_t tag, tag_after;
        Ref snapshot = Ref::steal(private_dict_copy(x, tag));
        if (!snapshot) {
            return nullptr;
        }
        Ref y = Ref::steal(dict_copies_as_built(snapshot.get()) ? clone_dict(x, snapshot.release(), true)
                                                                : copy_dict_by_insertion(x, snapshot.get(), true));
        if (!y || !dict_modification_tag(x, tag_after) || tag_after != tag) {
            return nullptr;
        }
        return y.release();
    }
#endif

    // `y = {}; memo[id(x)] = y; for k, v in x.items(): y[k] = deepcopy(v)`
    // with the items read from `source` (x itself, or a snapshot of it).
    // (The items are borrowed: where other threads run, `source` is a
    // snapshot no other thread can reach, which keeps them as they are.)
    PyObject *copy_dict_by_insertion(PyObject *x, PyObject *source, bool shared) {
        Ref y = Ref::steal(PyDict_New()); // made untracked
        if (!y) {
            return nullptr;
        }
        size_t kept = shared ? remember(x, y.get()) : 0;
        bool holds_container = false;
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
            if (!is_atomic(copy.get())) {
                holds_container = true;
                untrack_until_accepted(y.get()); // the insertion tracked it
            }
        }
        track_when_accepted(y.get(), kept, holds_container);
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
        size_t kept = shared ? remember(x, y.get()) : 0;
        bool holds_container = false;
        Py_ssize_t count, stride;
        PyObject **slot = dict_value_slots(y.get(), &count, &stride);
        for (Py_ssize_t i = 0; i < count; i++, slot += stride) {
            // Also held by x, which outlives the copy (where other threads
            // run, by the memo: x may drop it meanwhile). The table stays as
            // it is while the value is copied: with the lock nothing else
            // runs, and without it no other thread can reach the clone.
            PyObject *value = *slot;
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
            // As the interpreter's STORE_VALUE stores it (a release). No
            // other thread reads the clone before the copy is published,
            // through the collector's pause or the program's own means,
            // either of which orders this store before that thread's reads.
            shared_field::store_release(*slot, copy);
            Py_DECREF(value);
            holds_container = true;
        }
        track_when_accepted(y.get(), kept, holds_container); // atomic values are never tracked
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
        untrack_until_accepted(y.get()); // a list is made tracked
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
    // is done (x too, where other threads could drop it meanwhile). Returns
    // its place among the memoized. Throws std::bad_alloc when memory runs
    // out.
    size_t remember(PyObject *x, PyObject *y) {
        // A list is tracked from its making on; a dict as its finishing says.
        Memoized kept{free_threaded ? x : nullptr, y, PyList_CheckExact(y) != 0};
        if (memoized_count_ < memoized_in_place) {
            memoized_local_[memoized_count_] = kept;
        } else {
            memoized_more_.push_back(kept);
        }
        Py_XINCREF(kept.original);
        Py_INCREF(y);
        memo_.add(x, y, [this] { serve_pauses(); });
        return memoized_count_++;
    }

    Memoized &memoized(size_t i) {
        return i < memoized_in_place ? memoized_local_[i] : memoized_more_[i - memoized_in_place];
    }

    // Where other threads run, a container of the copy is kept from the
    // collector until the whole copy is accepted (see above).
    static void untrack_until_accepted(PyObject *y) {
        if (free_threaded && PyObject_GC_IsTracked(y)) {
            PyObject_GC_UnTrack(y);
        }
    }

    // A finished dict copy, left tracked as building it by insertion would
    // have left it: at once with the lock; without it, once the whole copy
    // is accepted. `kept` is its place among the memoized (every container
    // is, where other threads run).
    void track_when_accepted(PyObject *y, size_t kept, bool holds_trackable) {
        if (free_threaded) {
            memoized(kept).tracked = holds_trackable;
        } else {
            track_as_built(y, holds_trackable);
        }
    }

    // Drops the references to the copies in the memo; with `break_up`, first
    // empties each of them. Only a copy in the memo can be reached twice, so
    // every cycle a copy holds runs through one: emptied, a copy that is given
    // up leaves nothing for the collector to find, as the real copy leaves
    // nothing. (Emptying runs no code of a program's: the copies hold only
    // the JSON types and, where one was being made, objects of the input,
    // which the input keeps alive.) Without `break_up`, the copy is accepted:
    // where other threads run, each of its containers is tracked now, as
    // the standard copy would have left it.
    void release_memoized(bool break_up) {
        for (size_t i = 0; i < memoized_count_; i++) {
            const Memoized &kept = memoized(i);
            if (break_up) {
                empty(kept.copy);
            } else if (free_threaded && kept.tracked && !PyObject_GC_IsTracked(kept.copy)) {
                PyObject_GC_Track(kept.copy);
            }
        }
        // (A pause served between two releases finds every container tracked
        // as it will stay, or given up untracked.)
        for (size_t i = 0; i < memoized_count_; i++) {
            const Memoized &kept = memoized(i);
            Py_DECREF(kept.copy);
            Py_XDECREF(kept.original); // may be the last reference, once all is done
            if (poll_due(static_cast<Py_ssize_t>(i))) {
                serve_pauses();
            }
        }
        memoized_count_ = 0;
        memoized_more_.clear();
    }

    // `y.clear()` for a dict or list copy, allocating nothing: the items go
    // last first, as the list's own clear drops them. (Where other threads
    // run, a copy given up was never tracked: no other thread can reach it.)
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
    // Without the interpreter lock, only a thread that holds no critical
    // section can keep what it makes to itself (see FastCopy).
    if (interpreter_watched(tstate) || (MODEL_PATTERN_FREE_THREADED && holds_critical_section(tstate))) {
        return nullptr;
    }
    int levels = (thread_state::python_frames_left(tstate) - frames_spare) / 2;
    if (levels <= 0) {
        return nullptr;
    }
    // With the interpreter lock nothing else ran meanwhile; without it, the
    // guards must still hold once the copy is made.
    auto guards_still_hold = [&] {
        return !MODEL_PATTERN_FREE_THREADED ||
               (standard_copy_still_unchanged(checked) && !interpreter_watched(tstate));
    };
    CollectionPaused paused;
    PyObject *copy = FastCopy(tstate, levels < max_depth ? levels : max_depth).run(x, guards_still_hold);
    static_assert(std::atomic_ref<unsigned long long>::required_alignment <= 64,
                  "the counters are counted in place, at the alignment they are declared with");
    std::atomic_ref<unsigned long long>(copy != nullptr ? model_pattern_fast_copies
                                                        : model_pattern_fast_copies_abandoned)
        .fetch_add(1, std::memory_order_relaxed);
    return copy;
}

} // namespace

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

PyObject *call_deepcopy(PyObject *deepcopy, PyObject *x) {
    return PyObject_CallOneArg(deepcopy, x);
}

#endif

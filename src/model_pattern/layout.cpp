// Dict and list layouts, per interpreter version.
//
//   3.11: a dict's table is PyDictObject.ma_keys (pycore_dict.h): its size is
//         1 << dk_log2_size, its index 1 << dk_log2_index_bytes bytes (1, 2,
//         4 or 8 bytes an entry by the table's size), dk_kind says whether
//         every key is an exact str (DICT_KEYS_UNICODE, the smaller entries
//         PyDictUnicodeEntry, each key's hash cached in its
//         PyASCIIObject.hash), dk_nentries counts the entries used including
//         deleted ones, dk_version is 0 or a version some cache of the
//         interpreter's relies on, ma_values is set for a split table.
//         PyDict_Copy clones the table of a combined dict with no deleted
//         entries (clone_combined_dict_keys), tracked by the collector when
//         the original is. Built by insertion, a table of 2**k slots holds
//         up to 2**(k+1)/3 items (USABLE_FRACTION); the insertion that finds
//         it full grows it to the smallest power of two of at least three
//         times the items (GROWTH_RATE, calculate_log2_keysize), 8 slots at
//         first; the dict is tracked once a key or value that may be tracked
//         goes in (MAINTAIN_TRACKING). A list's room is PyListObject.allocated;
//         the append that finds it full grows it to n + n/8 + 6 rounded down
//         to a multiple of 4, for n items (list_resize).
//   3.12: as 3.11. Objects may be immortal (their reference counts left
//         alone by Py_INCREF and Py_DECREF, as ever here); ma_version_tag,
//         unused here, is deprecated.
//   3.13: an object's __dict__ may keep its values inside the object
//         (PyDictValues.embedded): ma_values is set then, and such a table is
//         refused as a split one is. Otherwise as 3.12.
//   3.14: every dict is tracked by the collector from its creation on,
//         whatever it holds: insertion no longer starts the tracking, and the
//         collector no longer stops it. ma_version_tag is gone (its place is
//         _ma_watcher_tag, unused here); dk_version is still "0 after any
//         change to the keys". Tables, entries, the str hash, their growth,
//         the probe, the clone and list growth as 3.13 (and checked here
//         against the interpreter: the learning below, and the tests up to a
//         million items).
//   3.15: as 3.14.
//   free-threaded 3.13: tables as 3.13, each dict guarded by its critical
//         section (its per-object lock): the module reads a table only while
//         it holds that section, and changes only tables of its own making.
//         ma_version_tag is stamped at every change with a number no other
//         change gets, under that section: item stores, deletions, clears,
//         C calls, other threads; but not attribute stores through the
//         object whose values a `__dict__` shares (ma_values set), which go
//         to the values in place. A list's items live in an array
//         with a header of its own (_PyListArray), allocated and freed by
//         listobject.c alone (through QSBR, while other threads may still
//         read it): lists are left to grow by appending.
//
// The growth of both is learnt from the interpreter at import, by building
// a dict and a list through a few growth steps; where what was learnt is
// what the growth rules above give, the rules give every larger size (the
// interpreter applies the same arithmetic at every size), else only the
// sizes learnt are known. Without this accelerator every function here
// answers "does not apply" and the callers take the public C API's paths.
#include "accelerators.h"
#if MODEL_PATTERN_USE_DICT_LAYOUT
#include "internals.h" // first: it sets the build mode for what follows
#endif

#include "critical_section.h"
#include "layout.h"
#include "shared_fields.h"

#if MODEL_PATTERN_USE_DICT_LAYOUT

#include "protocols.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h> // _mm_prefetch
#endif

namespace {

// --- growth, learnt and extended ----------------------------------------------

// The item counts a table of 2**k slots holds when built by insertion from
// empty: from `first` to `last`; none for a size insertion never makes.
struct ItemRange {
    Py_ssize_t first = 1;
    Py_ssize_t last = 0;
};

// Table sizes beyond these would not fit in memory.
constexpr int log2_size_max = 8 * static_cast<int>(sizeof(Py_ssize_t)) - 4;
ItemRange dict_items[log2_size_max + 1];

// The rooms appending makes, in increasing order: after n appends the room is
// the first one of at least n. Known for counts up to list_known.
constexpr size_t list_rooms_max = 512;
Py_ssize_t list_rooms[list_rooms_max];
size_t list_room_count = 0;
Py_ssize_t list_known = 0;

// Learnt at import through this many growth steps: a few microseconds.
constexpr int learn_dict_until_log2_size = 11; // 683 items
constexpr Py_ssize_t learn_list_items = 1000;

bool learnt = false;

// PyDict_LOG_MINSIZE: the first insertion into an empty dict makes 8 slots.
constexpr int first_log2_size = 3;

// USABLE_FRACTION: the items a table of 2**log2_size slots takes before it grows.
Py_ssize_t usable_items(int log2_size) {
    return static_cast<Py_ssize_t>((static_cast<size_t>(2) << log2_size) / 3);
}

// GROWTH_RATE and calculate_log2_keysize: a table full with `items` grows
// into the smallest power of two of at least three times that.
int grown_log2_size(Py_ssize_t items) {
    int log2_size = first_log2_size;
    while ((static_cast<size_t>(1) << log2_size) < 3 * static_cast<size_t>(items)) {
        log2_size++;
    }
    return log2_size;
}

// list_resize, for the append that finds `items - 1` items filling the room.
Py_ssize_t grown_room(Py_ssize_t items) {
    auto n = static_cast<size_t>(items);
    return static_cast<Py_ssize_t>((n + (n >> 3) + 6) & ~static_cast<size_t>(3));
}

// Inserts str keys into a new dict until its table has 2**until slots,
// noting the item counts each table held. The log2 size of the table it
// ended in (the only range that may go on), 0 when the table was not of the
// kind this reasons about (nothing learnt then), -1 on failure.
int learn_dict_items(int until) {
    std::fill(std::begin(dict_items), std::end(dict_items), ItemRange{});
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
        return -1;
    }
    auto *d = reinterpret_cast<PyDictObject *>(dict.get());
    for (Py_ssize_t n = 1;; n++) {
        Ref key = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(0x100 + n))); // distinct, cheap
        if (!key || PyDict_SetItem(dict.get(), key.get(), Py_None) < 0) {
            return -1;
        }
        int log2_size = d->ma_keys->dk_log2_size;
        if (d->ma_values != nullptr || d->ma_keys->dk_kind != DICT_KEYS_UNICODE || log2_size > log2_size_max) {
            std::fill(std::begin(dict_items), std::end(dict_items), ItemRange{});
            return 0;
        }
        ItemRange &range = dict_items[log2_size];
        range.first = range.last == 0 ? n : range.first;
        range.last = n;
        if (log2_size >= until) {
            return log2_size;
        }
    }
}

// Whether the rule above gives the sizes learnt up to the table `last`, whose
// range is still open.
bool dict_rule_holds(int last) {
    Py_ssize_t first = 1;
    for (int log2_size = first_log2_size; log2_size <= last; log2_size = grown_log2_size(usable_items(log2_size))) {
        const ItemRange &range = dict_items[log2_size];
        if (range.first != first) {
            return false;
        }
        if (log2_size == last) {
            return true;
        }
        if (range.last != usable_items(log2_size)) {
            return false;
        }
        first = range.last + 1;
    }
    return false;
}

void extend_dict_items(int last) {
    for (int log2_size = last; log2_size <= log2_size_max;) {
        dict_items[log2_size].last = usable_items(log2_size);
        int next = grown_log2_size(usable_items(log2_size));
        if (next > log2_size_max) {
            return;
        }
        dict_items[next].first = usable_items(log2_size) + 1;
        log2_size = next;
    }
}

int learn_dict_sizes() {
    int last = learn_dict_items(learn_dict_until_log2_size);
    if (last > 0 && dict_rule_holds(last)) {
        extend_dict_items(last);
    }
    return last < 0 ? -1 : 0;
}

// The room is read and set as a Py_ssize_t, the items array as the
// PyObject * array the list frees with PyMem_Free.
static_assert(std::is_same_v<decltype(PyListObject::allocated), Py_ssize_t>,
              "a list's room is read and set as a Py_ssize_t: another type would be cut or misread");
static_assert(std::is_same_v<decltype(PyListObject::ob_item), PyObject **>,
              "a list made here allocates its items as an array of PyObject *");

int learn_list_rooms() {
    list_room_count = 0;
    list_known = 0;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return -1;
    }
    Py_ssize_t room = 0;
    bool rule_holds = true;
    for (Py_ssize_t n = 1; n <= learn_list_items; n++) {
        if (PyList_Append(list.get(), Py_None) < 0) {
            return -1;
        }
        Py_ssize_t now = reinterpret_cast<PyListObject *>(list.get())->allocated;
        if (now != room) {
            if (list_room_count == list_rooms_max) {
                break;
            }
            rule_holds = rule_holds && n == room + 1 && now == grown_room(n);
            list_rooms[list_room_count++] = room = now;
        }
        list_known = n;
    }
    if (rule_holds) {
        // up to the longest list there can be (list_resize's limit)
        constexpr auto most_items = static_cast<Py_ssize_t>(PY_SSIZE_T_MAX / sizeof(PyObject *));
        for (Py_ssize_t next; list_room_count < list_rooms_max && (next = grown_room(room + 1)) <= most_items;) {
            list_rooms[list_room_count++] = room = next;
        }
        list_known = room;
    }
    return 0;
}

} // namespace

int layout_init() {
    if (learnt) {
        return 0;
    }
    if (learn_dict_sizes() < 0 || learn_list_rooms() < 0) {
        return -1;
    }
    learnt = true;
    return 0;
}

// --- reading and making tables ----------------------------------------------

// The counts a table is judged by are compared as Py_ssize_t.
static_assert(std::is_same_v<decltype(PyDictObject::ma_used), Py_ssize_t> &&
                  std::is_same_v<decltype(PyDictKeysObject::dk_nentries), Py_ssize_t>,
              "a dict's item and entry counts are read as Py_ssize_t: another type would be cut or misread");

bool dict_copies_as_built(PyObject *dict) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    Py_ssize_t used = d->ma_used;
    if (used == 0) {
        return true; // PyDict_Copy makes a new empty dict, as `{}` is
    }
    if (d->ma_values != nullptr) {
        return false;
    }
    PyDictKeysObject *keys = d->ma_keys;
    int log2_size = keys->dk_log2_size;
    return keys->dk_kind == DICT_KEYS_UNICODE && keys->dk_nentries == used && log2_size <= log2_size_max &&
           dict_items[log2_size].first <= used && used <= dict_items[log2_size].last;
}

#if MODEL_PATTERN_FREE_THREADED
static_assert(std::is_same_v<decltype(PyDictObject::ma_version_tag), uint64_t>,
              "the modification tag is kept as a uint64_t: a wider one would be cut, and two different "
              "tags could then read the same");

bool dict_modification_tag(PyObject *dict, uint64_t &tag) {
    CriticalSection section(dict); // the interpreter stamps it under the section
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    tag = d->ma_version_tag;
    // copy_lock_held's test for cloning the table (an exact dict's iterator
    // is dict_iter); an empty dict is copied as a new empty one.
    return d->ma_values == nullptr && (d->ma_used == 0 || d->ma_used >= (d->ma_keys->dk_nentries * 2) / 3);
}

PyObject *private_dict_copy(PyObject *dict, uint64_t &tag) {
    uint64_t after;
    if (holds_critical_section(PyThreadState_Get()) || !dict_modification_tag(dict, tag)) {
        return nullptr;
    }
    Ref copy = Ref::steal(PyDict_Copy(dict));
    if (!copy) {
        return nullptr;
    }
    PyObject_GC_UnTrack(copy.get());
    if (!dict_modification_tag(dict, after) || after != tag) {
        return nullptr; // changed meanwhile: the copy may have been made by merging
    }
    return copy.release();
}
#endif

// The largest table cloned in one step (see layout.h).
constexpr int one_step_log2_size_max = 18;

bool dict_clones_in_one_step(PyObject *dict) {
    return dict_copies_as_built(dict) &&
           reinterpret_cast<PyDictObject *>(dict)->ma_keys->dk_log2_size <= one_step_log2_size_max;
}

bool dict_few_enough_to_clone(PyObject *dict) {
    return PyDict_GET_SIZE(dict) <= usable_items(one_step_log2_size_max);
}

// The value slots are stepped through as a PyObject * array, `stride`
// pointers from one entry's value to the next: the entry must be a whole
// number of pointers long, its value a PyObject * at a pointer's alignment.
static_assert(std::is_same_v<decltype(PyDictUnicodeEntry::me_value), PyObject *> &&
                  std::is_same_v<decltype(PyDictUnicodeEntry::me_key), PyObject *>,
              "a str-keyed entry's key and value are read and replaced as PyObject *");
static_assert(sizeof(PyDictUnicodeEntry) % sizeof(PyObject *) == 0 &&
                  offsetof(PyDictUnicodeEntry, me_value) % alignof(PyObject *) == 0,
              "dict_value_slots steps from one entry's value to the next by a whole number of pointers: "
              "with padding of another size the copy would read and replace the wrong slots");

PyObject **dict_value_slots(PyObject *dict, Py_ssize_t *count, Py_ssize_t *stride) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    *count = d->ma_used;
    *stride = sizeof(PyDictUnicodeEntry) / sizeof(PyObject *);
    return d->ma_used == 0 ? nullptr : &DK_UNICODE_ENTRIES(d->ma_keys)[0].me_value;
}

// The probe of dictobject.c (find_empty_slot, build_indices_unicode).
constexpr int perturb_shift = 5;

// The next slot of a probe sequence, as the interpreter steps through it.
static size_t next_slot(size_t i, size_t &perturb, size_t mask) {
    perturb >>= perturb_shift;
    return mask & (i * 5 + perturb + 1);
}

// An index entry holds 1, 2, 4 or 8 bytes, as the table's index size says
// (dictkeys_get_index): an entry number, or a negative mark for a free or a
// deleted slot, which fits the narrowest.
static_assert(DKIX_EMPTY < 0 && DKIX_DUMMY < 0 && DKIX_EMPTY >= INT8_MIN && DKIX_DUMMY >= INT8_MIN,
              "the index marks must be negative and fit a one-byte index entry: the probe tells entries "
              "from marks by their sign");
static_assert(sizeof(int64_t) >= sizeof(Py_ssize_t),
              "the widest index entry must hold any entry number of the table");
static int index_width_log2(PyDictKeysObject *keys) {
    return keys->dk_log2_index_bytes - keys->dk_log2_size;
}

static Py_ssize_t index_at(PyDictKeysObject *keys, size_t i) {
    switch (index_width_log2(keys)) {
    case 0:
        return reinterpret_cast<const int8_t *>(keys->dk_indices)[i];
    case 1:
        return reinterpret_cast<const int16_t *>(keys->dk_indices)[i];
    case 2:
        return reinterpret_cast<const int32_t *>(keys->dk_indices)[i];
    default:
        return static_cast<Py_ssize_t>(reinterpret_cast<const int64_t *>(keys->dk_indices)[i]);
    }
}

// Only tables of this module's making are changed here, under their dict's
// critical section; but where other threads run, one that found the dict
// among the collector's objects may read its index without that section
// (the interpreter's lock-free lookups): stored atomically, as the
// interpreter's STORE_INDEX stores, so that such a reader sees an entry
// number whole (a plain store could be split by the compiler).
static void set_index_at(PyDictKeysObject *keys, size_t i, Py_ssize_t ix) {
    switch (index_width_log2(keys)) {
    case 0:
        shared_field::store_relaxed(reinterpret_cast<int8_t *>(keys->dk_indices)[i], static_cast<int8_t>(ix));
        break;
    case 1:
        shared_field::store_relaxed(reinterpret_cast<int16_t *>(keys->dk_indices)[i], static_cast<int16_t>(ix));
        break;
    case 2:
        shared_field::store_relaxed(reinterpret_cast<int32_t *>(keys->dk_indices)[i], static_cast<int32_t>(ix));
        break;
    default:
        shared_field::store_relaxed(reinterpret_cast<int64_t *>(keys->dk_indices)[i], static_cast<int64_t>(ix));
    }
}

void track_as_built(PyObject *dict, bool holds_trackable) {
#if PY_VERSION_HEX >= 0x030E0000
    // Every dict is tracked, as it was when it was made.
    (void)holds_trackable;
    bool tracked = true;
#else
    // A clone is tracked when its original is; built by insertion, a dict is
    // tracked once a key or a value that may be tracked goes in.
    bool tracked = holds_trackable;
#endif
    if (tracked != static_cast<bool>(PyObject_GC_IsTracked(dict))) {
        tracked ? PyObject_GC_Track(dict) : PyObject_GC_UnTrack(dict);
    }
}

// Whether inserting a dict's items into an empty dict would have it tracked.
static bool insertion_would_track([[maybe_unused]] PyObject *dict) {
#if PY_VERSION_HEX >= 0x030E0000
    return true;
#else
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PyObject_IS_GC(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value))) {
            return true;
        }
    }
    return false;
#endif
}

// A str's hash is read from its PyASCIIObject header (as the interpreter's
// unicode_get_hash reads it) and folded into the probe as a size_t, as
// dictobject.c folds it.
static_assert(offsetof(PyASCIIObject, ob_base) == 0,
              "a str is read through its PyASCIIObject header, which must start with the object's own");
static_assert(std::is_same_v<decltype(PyASCIIObject::hash), Py_hash_t>,
              "a str's cached hash is read as the Py_hash_t the dict stores and compares");
static_assert(sizeof(Py_hash_t) == sizeof(size_t),
              "the probe takes every bit of the hash as a size_t, as the interpreter's does: of another "
              "size it would visit other slots than the interpreter's and miss keys");

// The slot of the index that leads to `key`, an exact str whose hash is
// `hash`, in a table of str keys; -1 when absent. unicodekeys_lookup_unicode:
// the same probe, the same comparisons.
static Py_ssize_t find_slot(PyDictKeysObject *keys, PyObject *key, Py_hash_t hash) {
    PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
    size_t mask = (static_cast<size_t>(1) << keys->dk_log2_size) - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    for (size_t perturb = static_cast<size_t>(hash);;) {
        Py_ssize_t ix = index_at(keys, i);
        if (ix == DKIX_EMPTY) {
            return -1;
        }
        if (ix >= 0) {
            PyObject *found = entries[ix].me_key;
            // The key is shared with other threads, which may be storing its
            // hash (the same value) when they hashed it before it was: read
            // atomically, as unicode_get_hash reads it.
            if (found == key ||
                (shared_field::load_relaxed(reinterpret_cast<PyASCIIObject *>(found)->hash) == hash &&
                 same_text(found, key))) {
                return static_cast<Py_ssize_t>(i);
            }
        }
        i = next_slot(i, perturb, mask);
    }
}

// Gives the entry `from` leads to the key `to` instead, in place: its slot
// in the index becomes a deleted one, and `to` takes the first free slot on
// its own probe (find_empty_slot), as deleting one key and inserting the
// other leave the index. Where in the index an entry sits is never seen by
// a program: iteration follows the entries, size and growth the counts.
static void rename_in_place(PyDictKeysObject *keys, Py_ssize_t slot, PyObject *to, Py_hash_t to_hash) {
    Py_ssize_t ix = index_at(keys, static_cast<size_t>(slot));
    PyDictUnicodeEntry &entry = DK_UNICODE_ENTRIES(keys)[ix];
    PyObject *old = entry.me_key;
    // Published with release, as the interpreter's STORE_KEY: a lock-free
    // reader (see set_index_at) that loads the key sees the str it points to.
    shared_field::store_release(entry.me_key, Py_NewRef(to));
    Py_DECREF(old);
    set_index_at(keys, static_cast<size_t>(slot), DKIX_DUMMY);
    size_t mask = (static_cast<size_t>(1) << keys->dk_log2_size) - 1;
    size_t i = static_cast<size_t>(to_hash) & mask;
    for (size_t perturb = static_cast<size_t>(to_hash); index_at(keys, i) >= 0;) {
        i = next_slot(i, perturb, mask);
    }
    set_index_at(keys, i, ix);
    // The table changed: no cache of the interpreter's may trust it. (Stored
    // as the free-threaded interpreter stores it, atomically, 3.14 on.)
    shared_field::store_relaxed(keys->dk_version, static_cast<decltype(keys->dk_version)>(0));
}

// The rename made in `copy`, a dict cloned from another and held by this
// thread alone (no other thread can reach it). False when it does not
// apply.
static bool renamed_in_place(PyObject *copy, PyObject *from, Py_hash_t from_hash, PyObject *to, Py_hash_t to_hash) {
    if (!dict_copies_as_built(copy)) {
        return false;
    }
    // Looked up rather than compared with every key: the table holds exact
    // strs only, whose lookup runs no code and finds what `==` would.
    PyDictKeysObject *keys = reinterpret_cast<PyDictObject *>(copy)->ma_keys;
    Py_ssize_t from_slot = PyDict_GET_SIZE(copy) > 0 ? find_slot(keys, from, from_hash) : -1;
    if (from_slot >= 0) {
        if (find_slot(keys, to, to_hash) >= 0) {
            return false;
        }
        rename_in_place(keys, from_slot, to, to_hash);
    }
    track_as_built(copy, insertion_would_track(copy));
    return true;
}

PyObject *dict_copy_renamed(PyObject *dict, PyObject *from, PyObject *to) {
    if (PyUnicode_READY(from) < 0 || PyUnicode_READY(to) < 0) {
        return nullptr;
    }
    Py_hash_t from_hash = PyObject_Hash(from), to_hash = PyObject_Hash(to);
    if (from_hash == -1 || to_hash == -1) {
        return nullptr;
    }
    // The table is read once, by PyDict_Copy (under the dict's critical
    // section where other threads may be changing it: the comprehension's
    // reads, all at one moment), and only the clone is read and changed
    // after that. Where other threads run, the clone is made this thread's
    // alone first (private_dict_copy: no other thread can be handed it), so
    // that it needs no section of its own; otherwise nothing else runs. A
    // clone that does not apply is dropped. Where nothing else runs, the
    // table is checked before it is cloned; otherwise only its size can be.
#if MODEL_PATTERN_FREE_THREADED
    if (!dict_few_enough_to_clone(dict)) {
        return nullptr;
    }
    uint64_t tag;
    Ref copy = Ref::steal(private_dict_copy(dict, tag));
#else
    if (!dict_clones_in_one_step(dict)) {
        return nullptr;
    }
    Ref copy = Ref::steal(PyDict_Copy(dict));
#endif
    if (!copy) {
        return nullptr;
    }
    return renamed_in_place(copy.get(), from, from_hash, to, to_hash) ? copy.release() : nullptr;
}

bool str_keyed_get(PyObject *dict, PyObject *key, PyObject **value) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    PyDictKeysObject *keys = d->ma_keys;
    Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(key)->hash;
    if (d->ma_values != nullptr || keys->dk_kind != DICT_KEYS_UNICODE || hash == -1) {
        return false;
    }
    Py_ssize_t slot = find_slot(keys, key, hash);
    *value = slot >= 0 ? DK_UNICODE_ENTRIES(keys)[index_at(keys, static_cast<size_t>(slot))].me_value : nullptr;
    return true;
}

int dict_table_str_keyed(PyObject *dict) {
    CriticalSection section(dict);
    return reinterpret_cast<PyDictObject *>(dict)->ma_keys->dk_kind != DICT_KEYS_GENERAL ? 1 : 0;
}

// A hint to the processor that `address` will be read soon; it changes
// nothing else.
static inline void prefetch(const void *address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch(static_cast<const char *>(address), _MM_HINT_T0);
#else
    (void)address;
#endif
}

// Past a few thousand items, a dict's keys and values, and the tables of
// values that are dicts, are no longer in the processor's cache, and the
// loops that step through a dict read each of them in turn (a property
// schema's "type", say): the cursor asks for them some entries ahead, the
// objects first and, once those have come, the tables they point to.
// `entries` are a table's `count` entries, the next one read `pos`.
static void fetch_ahead(PyDictUnicodeEntry *entries, Py_ssize_t pos, Py_ssize_t count) {
    constexpr Py_ssize_t objects_ahead = 16, tables_ahead = 8;
    if (pos + objects_ahead < count) {
        prefetch(entries[pos + objects_ahead].me_key);
        prefetch(entries[pos + objects_ahead].me_value);
    }
    // (Without the interpreter lock, another thread may be replacing the
    // table of a value: its pointer is not read.)
    if (!MODEL_PATTERN_FREE_THREADED && pos + tables_ahead < count) {
        PyObject *value = entries[pos + tables_ahead].me_value; // alive: the table is as it was
        if (PyDict_CheckExact(value)) {
            const char *table = reinterpret_cast<const char *>(reinterpret_cast<PyDictObject *>(value)->ma_keys);
            prefetch(table);
            prefetch(table + 64); // a small table's index and first entries
        }
    }
}

DictCursor::DictCursor(PyObject *dict) : dict_(dict) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    if (d->ma_values == nullptr && d->ma_keys->dk_kind == DICT_KEYS_UNICODE &&
        d->ma_keys->dk_nentries == d->ma_used) {
        table_ = d->ma_keys;
        used_ = d->ma_used;
        entries_ = d->ma_keys->dk_nentries;
    }
}

bool DictCursor::next(PyObject **key, PyObject **value) {
    auto *d = reinterpret_cast<PyDictObject *>(dict_);
    if (table_ != nullptr && d->ma_keys == table_ && d->ma_values == nullptr && d->ma_used == used_ &&
        d->ma_keys->dk_nentries == entries_) {
        if (pos_ >= entries_) {
            return false;
        }
        PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(d->ma_keys);
        fetch_ahead(entries, pos_, entries_);
        PyDictUnicodeEntry &entry = entries[pos_++];
        *key = entry.me_key;
        *value = entry.me_value;
        return true;
    }
    table_ = nullptr;
    return PyDict_Next(dict_, &pos_, key, value);
}

// The room appending `count` items makes; 0 when not known.
//   free-threaded 3.13: a list's items live in an array with a header of its
//   own (_PyListArray, holding the room), allocated and freed (through QSBR,
//   as other threads may still be reading it) by listobject.c alone: the
//   room is left to appending there.
static Py_ssize_t room_as_appended(Py_ssize_t count) {
    if (MODEL_PATTERN_FREE_THREADED || count <= 0 || count > list_known) {
        return 0;
    }
    return *std::lower_bound(list_rooms, list_rooms + list_room_count, count);
}

PyObject *list_sized_as_appended(Py_ssize_t count) {
    if (count == 0) {
        return PyList_New(0);
    }
    Py_ssize_t room = room_as_appended(count);
    if (room == 0) {
        return nullptr;
    }
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    auto *l = reinterpret_cast<PyListObject *>(list.get());
    // The same allocator the list grows with, so that freeing it is as usual.
    l->ob_item = PyMem_New(PyObject *, static_cast<size_t>(room));
    if (l->ob_item == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    l->allocated = room;
    return list.release();
}

const int model_pattern_dict_layouts = 1;

int model_pattern_copies_as_built(PyObject *dict) {
    return dict_copies_as_built(dict) ? 1 : 0;
}

Py_ssize_t model_pattern_room_as_appended(Py_ssize_t count) {
    return room_as_appended(count);
}

#else // the public C API alone: nothing here applies

int layout_init() {
    return 0;
}

bool dict_copies_as_built(PyObject *) {
    return false;
}

bool dict_clones_in_one_step(PyObject *) {
    return false;
}

bool dict_few_enough_to_clone(PyObject *) {
    return false;
}

PyObject **dict_value_slots(PyObject *, Py_ssize_t *count, Py_ssize_t *stride) {
    *count = 0;
    *stride = 1;
    return nullptr;
}

void track_as_built(PyObject *, bool) {}

PyObject *dict_copy_renamed(PyObject *, PyObject *, PyObject *) {
    return nullptr;
}

bool str_keyed_get(PyObject *, PyObject *, PyObject **) {
    return false;
}

int dict_table_str_keyed(PyObject *) {
    return -1;
}

DictCursor::DictCursor(PyObject *dict) : dict_(dict) {}

bool DictCursor::next(PyObject **key, PyObject **value) {
    return PyDict_Next(dict_, &pos_, key, value);
}

PyObject *list_sized_as_appended(Py_ssize_t) {
    return nullptr;
}

const int model_pattern_dict_layouts = 0;

int model_pattern_copies_as_built(PyObject *) {
    return 0;
}

Py_ssize_t model_pattern_room_as_appended(Py_ssize_t) {
    return 0;
}

#endif

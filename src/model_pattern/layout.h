// How the interpreter lays out a dict or a list built by insertion from
// empty (`y = {}; y[k] = v ...`, `y = []; y.append(v) ...`), so that a copy
// can be made in one step with exactly that layout: the same table size,
// the same `sys.getsizeof`. The layouts are learnt from the interpreter
// itself at import, by building one of each through a few growth steps, and
// known from there for every size (layout.cpp says how).
//
// Without the layout accelerator (MODEL_PATTERN_USE_DICT_LAYOUT, see
// accelerators.h) nothing here reads a table: every function answers "does
// not apply" (false, or nullptr with no exception set), DictCursor is
// PyDict_Next, and the callers take the public C API's way.
#pragma once

#include "accelerators.h"
#include "ref.h"

#include <cstdint>

// Learns the layouts; -1 with an exception set on failure.
int layout_init();

// True when PyDict_Copy(dict) gives the table that inserting dict's items,
// all keyed by exact str, one by one into an empty dict would give.
bool dict_copies_as_built(PyObject *dict);

// True when dict_copies_as_built(dict) and the clone is short enough to be
// one step of a loop, between two checkpoints. A clone touches the reference
// count of every key and value, wherever they lie in memory; the longest step
// of building the dict by insertion, which Python code makes too, is the
// table's growth, which reads only the keys of the table before. Measured on
// 3.11 and 3.13, a clone takes 0.6 to 1.5 times that growth for data laid out in
// the order it was made (as json.load makes it), and up to 6 times for values
// scattered in memory. The clone is kept where even that stays short, tables
// of up to 2**18 slots (174,762 items): at most about the interpreter's 5 ms
// switch interval, and a millisecond or so for ordered data. Bigger dicts are
// built by insertion, the pending-work flag read between items, so that their
// longest step is the growth Python code makes (and a signal, an asynchronous
// exception or a thread asking for the lock waits no longer than there).
bool dict_clones_in_one_step(PyObject *dict);

// Whether a dict holds no more items than such a clone: what can be known of
// a dict whose table another thread may be changing (its size, read
// atomically), before PyDict_Copy clones it.
bool dict_few_enough_to_clone(PyObject *dict);

#if MODEL_PATTERN_FREE_THREADED && MODEL_PATTERN_USE_DICT_LAYOUT
// A tag that changes at every change of the dict and never comes back
// (PyDictObject.ma_version_tag: the interpreter stamps each change with a
// number no other change gets), read under the dict's critical section into
// `tag`. Two equal readings mean the dict did not change in between. False
// when some change would not show in it: an object's `__dict__` whose values
// still live in the object (split or inline values) is changed by attribute
// stores through the object without a new tag. (Such a dict never comes back
// to that form once its values move into its own table.) False too when
// PyDict_Copy would not clone the table in one step (a table with many
// deleted entries, which it rebuilds by merging: see private_dict_copy).
bool dict_modification_tag(PyObject *dict, uint64_t &tag);

// PyDict_Copy(dict), made this thread's alone: another thread can reach a
// new object only through the collector (`gc.get_objects`,
// `gc.get_referrers`), which hands out tracked objects only, so the copy is
// untracked the moment PyDict_Copy returns it, and then held by nothing
// else. Nothing can wait between the two: PyDict_Copy may wait for the
// dict's section before the copy exists, and ends that section without
// waiting when it clones the table in one step and the thread holds no
// other section. (Its other way, a merge, takes the dict's section again
// inside its own, waits there, and resumes the first after the copy exists:
// another thread could be handed the copy then.) So the copy is taken only
// when the thread holds no critical section and the dict's tag is the same
// just before and just after, with a table PyDict_Copy clones: then nothing
// changed it in between, and PyDict_Copy cloned it. The tag is set in `tag`;
// the copy is left untracked, for the caller to track as it should be once
// it is finished. nullptr with no exception when this cannot be proved, with
// an exception when PyDict_Copy failed.
PyObject *private_dict_copy(PyObject *dict, uint64_t &tag);
#endif

// The value slots of a dict that dict_copies_as_built() accepts (or of its
// copy), in insertion order: `count` slots, `stride` pointers apart. A value
// may be replaced in place (the table is unchanged by that), its reference
// handed over.
PyObject **dict_value_slots(PyObject *dict, Py_ssize_t *count, Py_ssize_t *stride);

// Tracks a new dict by the collector, or stops tracking it, as building it by
// insertion would have left it: tracked exactly when it holds a key or value
// that may be tracked.
void track_as_built(PyObject *dict, bool holds_trackable);

// The dict `{(to if k == from else k): v for k, v in dict.items()}` makes,
// made in one step, for a dict that dict_clones_in_one_step() accepts (so every
// key is an exact str and the comprehension would run no code of its own):
// its table cloned and the key equal to `from` (if any) replaced by `to` in
// place, re-indexed as deleting one and inserting the other would (what a
// program sees of it is the comprehension's dict: items, order, size,
// tracking). nullptr with no exception set when it does not apply (the
// layout, or both `from` and `to` present, which merges two items); with an
// exception on failure.
PyObject *dict_copy_renamed(PyObject *dict, PyObject *from, PyObject *to);

// `dict.get(key)` for an exact str key, read in place when the dict's table
// holds only exact str keys (so that the lookup runs no code of a key's own).
// Sets `*value` (borrowed, nullptr when absent) and returns true; returns
// false when the table is of another kind, for the caller's usual lookup.
bool str_keyed_get(PyObject *dict, PyObject *key, PyObject **value);

// Whether a dict's table is of a kind that holds exact str keys alone (the
// interpreter's DK_IS_UNICODE: a str-keyed or a split table), as the
// interpreter asks before it caches a global lookup on the dict: 1 or 0; -1
// where this build reads no tables. Where other threads run, read under the
// dict's critical section.
int dict_table_str_keyed(PyObject *dict);

// Steps through a dict as PyDict_Next does. While the dict's table stays as
// it was at the start (str keys, no deleted entries) the entries are read in
// place; after any change, PyDict_Next takes over from the same position.
// Where other threads run, the caller holds the dict's critical section while
// it makes the cursor and at each step. What proves the table unchanged at
// each step (the same keys object, no values outside it, the same count of
// items and of entries) sees every route that adds or removes a key: item
// stores and deletions, clears, C calls, another thread; a value replaced in
// place leaves the table as it was, and is read as it is at the step, as
// PyDict_Next reads it. A dict whose values its object shares (attribute
// stores through the object) is never read in place.
class DictCursor {
public:
    explicit DictCursor(PyObject *dict);
    bool next(PyObject **key, PyObject **value); // borrowed, as PyDict_Next

private:
    PyObject *dict_;
    Py_ssize_t pos_ = 0;
    const void *table_ = nullptr; // nullptr: PyDict_Next from here on
    Py_ssize_t used_ = 0;
    Py_ssize_t entries_ = 0;
};

// A new empty list with room for `count` items, as much room as appending
// `count` items one by one would have made; nullptr with no exception set
// when that room is not known, or with MemoryError.
PyObject *list_sized_as_appended(Py_ssize_t count);

// For the test suite, through ctypes (no Python code sees them): whether
// this build reads tables at all (1 or 0), dict_copies_as_built(dict) (1 or
// 0), and the room list_sized_as_appended(count) reserves (0 when unknown).
extern "C" {
Py_EXPORTED_SYMBOL extern const int model_pattern_dict_layouts;
Py_EXPORTED_SYMBOL int model_pattern_copies_as_built(PyObject *dict);
Py_EXPORTED_SYMBOL Py_ssize_t model_pattern_room_as_appended(Py_ssize_t count);
}

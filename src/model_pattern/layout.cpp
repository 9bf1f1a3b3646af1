// Dict and list layouts, per interpreter version.
//
//   3.11: a dict's table is PyDictObject.ma_keys (pycore_dict.h): its size is
//         1 << dk_log2_size, dk_kind says whether every key is an exact str
//         (DICT_KEYS_UNICODE, the smaller entries), dk_nentries counts the
//         entries used including deleted ones, ma_values is set for a split
//         table. PyDict_Copy clones the table of a combined dict with no
//         deleted entries. A list's room is PyListObject.allocated.
#include "internals.h" // first: it sets the build mode for what follows

#include "layout.h"

#include "protocols.h"

#include <cstdint>
#include <cstring>

namespace {

// Layouts of containers built by insertion, by item count, up to these.
constexpr Py_ssize_t dict_table_max = 2048;
constexpr Py_ssize_t list_table_max = 4096;

uint8_t dict_log2_size[dict_table_max + 1]; // 0: not learnt
Py_ssize_t list_room[list_table_max + 1];
bool learnt = false;

int learn_dict_sizes() {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
        return -1;
    }
    for (Py_ssize_t n = 1; n <= dict_table_max; n++) {
        Ref key = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(0x100 + n))); // distinct, cheap
        if (!key || PyDict_SetItem(dict.get(), key.get(), Py_None) < 0) {
            return -1;
        }
        auto *d = reinterpret_cast<PyDictObject *>(dict.get());
        if (d->ma_values != nullptr || d->ma_keys->dk_kind != DICT_KEYS_UNICODE) {
            return 0; // not the layout this reasons about: learn nothing
        }
        dict_log2_size[n] = d->ma_keys->dk_log2_size;
    }
    return 0;
}

int learn_list_rooms() {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return -1;
    }
    for (Py_ssize_t n = 1; n <= list_table_max; n++) {
        if (PyList_Append(list.get(), Py_None) < 0) {
            return -1;
        }
        list_room[n] = reinterpret_cast<PyListObject *>(list.get())->allocated;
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

bool dict_copies_as_built(PyObject *dict) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    Py_ssize_t used = d->ma_used;
    if (used == 0) {
        return true; // PyDict_Copy makes a new empty dict, as `{}` is
    }
    if (used > dict_table_max || d->ma_values != nullptr) {
        return false;
    }
    PyDictKeysObject *keys = d->ma_keys;
    return keys->dk_kind == DICT_KEYS_UNICODE && keys->dk_nentries == used &&
           keys->dk_log2_size == dict_log2_size[used];
}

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

// An index holds 1, 2, 4 or 8 bytes by the table's size (dictkeys_get_index).
static Py_ssize_t index_at(PyDictKeysObject *keys, size_t i) {
    int log2_size = keys->dk_log2_size;
    if (log2_size < 8) {
        return reinterpret_cast<const int8_t *>(keys->dk_indices)[i];
    }
    if (log2_size < 16) {
        return reinterpret_cast<const int16_t *>(keys->dk_indices)[i];
    }
    if (log2_size >= 32) {
        return static_cast<Py_ssize_t>(reinterpret_cast<const int64_t *>(keys->dk_indices)[i]);
    }
    return reinterpret_cast<const int32_t *>(keys->dk_indices)[i];
}

static void set_index_at(PyDictKeysObject *keys, size_t i, Py_ssize_t ix) {
    int log2_size = keys->dk_log2_size;
    if (log2_size < 8) {
        reinterpret_cast<int8_t *>(keys->dk_indices)[i] = static_cast<int8_t>(ix);
    } else if (log2_size < 16) {
        reinterpret_cast<int16_t *>(keys->dk_indices)[i] = static_cast<int16_t>(ix);
    } else if (log2_size >= 32) {
        reinterpret_cast<int64_t *>(keys->dk_indices)[i] = static_cast<int64_t>(ix);
    } else {
        reinterpret_cast<int32_t *>(keys->dk_indices)[i] = static_cast<int32_t>(ix);
    }
}

// The index of a table of str keys with no deleted entries, as inserting
// its entries in order into an empty index of this size makes it.
static void rebuild_index(PyDictKeysObject *keys) {
    std::memset(keys->dk_indices, 0xff, static_cast<size_t>(1) << keys->dk_log2_index_bytes); // all DKIX_EMPTY
    size_t mask = (static_cast<size_t>(1) << keys->dk_log2_size) - 1;
    PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t ix = 0; ix < keys->dk_nentries; ix++) {
        Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(entries[ix].me_key)->hash;
        size_t i = static_cast<size_t>(hash) & mask;
        for (size_t perturb = static_cast<size_t>(hash); index_at(keys, i) != DKIX_EMPTY;) {
            i = next_slot(i, perturb, mask);
        }
        set_index_at(keys, i, ix);
    }
    keys->dk_version = 0; // the table changed: no cache of the interpreter's may trust it
}

void track_as_built(PyObject *dict, bool holds_trackable) {
    // A clone is tracked when its original is; built by insertion, a dict is
    // tracked once a key or a value that may be tracked goes in (MAINTAIN_TRACKING).
    // 3.14 on, every dict is tracked from its making.
#if PY_VERSION_HEX >= 0x030E0000
    holds_trackable = true;
#endif
    if (holds_trackable != static_cast<bool>(PyObject_GC_IsTracked(dict))) {
        holds_trackable ? PyObject_GC_Track(dict) : PyObject_GC_UnTrack(dict);
    }
}

// Whether a dict's values include one that may be tracked.
static bool insertion_would_track(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PyObject_IS_GC(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value))) {
            return true;
        }
    }
    return false;
}

PyObject *dict_copy_renamed(PyObject *dict, PyObject *from, PyObject *to) {
    if (!dict_copies_as_built(dict) || PyUnicode_READY(from) < 0 || PyUnicode_READY(to) < 0 ||
        PyObject_Hash(to) == -1) {
        return nullptr;
    }
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    Py_ssize_t at = -1;
    bool has_to = false;
    if (d->ma_used > 0) {
        PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(d->ma_keys);
        for (Py_ssize_t i = 0; i < d->ma_used; i++) {
            at = same_text(entries[i].me_key, from) ? i : at;
            has_to = has_to || same_text(entries[i].me_key, to);
        }
    }
    if (at >= 0 && has_to) {
        return nullptr;
    }
    Ref copy = Ref::steal(PyDict_Copy(dict));
    if (!copy) {
        return nullptr;
    }
    if (at >= 0) {
        PyDictKeysObject *keys = reinterpret_cast<PyDictObject *>(copy.get())->ma_keys;
        PyDictUnicodeEntry &entry = DK_UNICODE_ENTRIES(keys)[at];
        PyObject *old = entry.me_key;
        entry.me_key = Py_NewRef(to);
        Py_DECREF(old);
        rebuild_index(keys);
    }
    track_as_built(copy.get(), insertion_would_track(copy.get()));
    return copy.release();
}

bool str_keyed_get(PyObject *dict, PyObject *key, PyObject **value) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    PyDictKeysObject *keys = d->ma_keys;
    Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(key)->hash;
    if (d->ma_values != nullptr || keys->dk_kind != DICT_KEYS_UNICODE || hash == -1) {
        return false;
    }
    // unicodekeys_lookup_unicode: the same probe, the same comparisons
    PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
    size_t mask = (static_cast<size_t>(1) << keys->dk_log2_size) - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    for (size_t perturb = static_cast<size_t>(hash);;) {
        Py_ssize_t ix = index_at(keys, i);
        if (ix == DKIX_EMPTY) {
            *value = nullptr;
            return true;
        }
        if (ix >= 0) {
            PyObject *found = entries[ix].me_key;
            if (found == key || (reinterpret_cast<PyASCIIObject *>(found)->hash == hash && same_text(found, key))) {
                *value = entries[ix].me_value;
                return true;
            }
        }
        i = next_slot(i, perturb, mask);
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
        PyDictUnicodeEntry &entry = DK_UNICODE_ENTRIES(d->ma_keys)[pos_++];
        *key = entry.me_key;
        *value = entry.me_value;
        return true;
    }
    table_ = nullptr;
    return PyDict_Next(dict_, &pos_, key, value);
}

PyObject *list_sized_as_appended(Py_ssize_t count) {
    if (count == 0) {
        return PyList_New(0);
    }
    if (count > list_table_max || list_room[count] == 0) {
        return nullptr;
    }
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t room = list_room[count];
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

// Dict and list layouts, per interpreter version.
//
//   3.11: a dict's table is PyDictObject.ma_keys (pycore_dict.h): its size is
//         1 << dk_log2_size, dk_kind says whether every key is an exact str
//         (DICT_KEYS_UNICODE, the smaller entries), dk_nentries counts the
//         entries used including deleted ones, ma_values is set for a split
//         table. PyDict_Copy clones the table of a combined dict with no
//         deleted entries. A list's room is PyListObject.allocated.
#include "layout.h"

#include "internals.h"

#include "internal/pycore_dict.h"

#include <cstdint>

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

// A number that changes whenever a dict changes, for caches that must see
// every change, as the interpreter's own caches of global names do.
#pragma once

#include "ref.h"

#include <cstdint>

// The dict's current version: equal to an earlier one only if the dict has
// not changed since. 0 means the dict's changes cannot be followed, and
// nothing may be cached on it.
uint64_t dict_version(PyObject *dict);

// Whether a version taken earlier still holds.
inline bool version_holds(uint64_t remembered, uint64_t now) {
    return remembered != 0 && remembered == now;
}

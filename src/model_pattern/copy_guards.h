// Whether `deepcopy` would run the standard library's copy exactly as it was
// at import (copy_guards.cpp lists what is proved and how). For the fast copy
// alone, where it is built.
#pragma once

#include "accelerators.h"
#include "ref.h"

#include <cstdint>

#if MODEL_PATTERN_USE_FAST_COPY

// The versions of the copy module's namespaces (its own, its builtins, its
// dispatch table), as read together.
struct NamespaceVersions {
    uint64_t globals, builtins, dispatch;

    static NamespaceVersions now();
    bool operator==(const NamespaceVersions &) const = default;
};

// Would calling `deepcopy` run the standard copy, exactly as it was at
// import? `seen` gets the namespaces' versions the answer holds for.
bool standard_copy_unchanged(PyObject *deepcopy, NamespaceVersions &seen);

// After a copy made while other threads ran: the namespaces still at the
// versions `checked` and the functions' code and defaults unchanged.
bool standard_copy_still_unchanged(const NamespaceVersions &checked);

#endif

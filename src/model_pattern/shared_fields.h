// Loads and stores of the interpreter's fields that another thread may read
// or write while this one does. In the free-threaded build (Py_GIL_DISABLED)
// they are made as the interpreter's own code makes them for the same field
// (its FT_ATOMIC_* wrappers, pycore_pyatomic_ft_wrappers.h): atomic, with the
// same memory order. With the interpreter lock they are plain, as the
// interpreter's are: the lock's handover orders every access.
//
// The order matters on a weakly ordered processor (aarch64): a value stored
// plainly may become visible to another core before the object it points to
// is, and a plain load may be merged with an earlier one or torn by the
// compiler. On x86-64 every store is a release and every load an acquire
// in the processor, so a plain access there hides what ARM shows.
// (docs/free-threaded.md lists each shared access and its order.)
//
// These are the interpreter's wrappers in C++ terms: the files that use them
// do not all include the internal headers (pycore_pyatomic_ft_wrappers.h is
// internal, and 3.11 and 3.12 have none), and the index entries of a dict
// are int8_t, which the wrappers' char forms do not take where char is
// unsigned (aarch64).
#pragma once

#include "accelerators.h"

#include <atomic>

namespace shared_field {

// std::atomic_ref touches the same memory as the interpreter's C atomics only
// when both compile to the processor's own atomic instructions: an
// atomic_ref that took a lock of its own would not exclude the interpreter's
// accesses. And it needs the field aligned as atomic_ref requires, which
// the interpreter's structs (built by the same ABI) give when that is the
// type's own alignment.
template <typename T>
constexpr void check_interoperates() {
    static_assert(std::atomic_ref<T>::is_always_lock_free,
                  "an atomic access to this field would take a lock the interpreter's own atomic "
                  "accesses to it do not: the two would race");
    static_assert(std::atomic_ref<T>::required_alignment <= alignof(T),
                  "the interpreter lays this field out at its type's alignment, less than an atomic "
                  "access to it needs");
}

// FT_ATOMIC_LOAD_*_RELAXED: a value read whole and fresh, with no order to
// anything else read.
template <typename T>
inline T load_relaxed(T &field) {
#if MODEL_PATTERN_FREE_THREADED
    check_interoperates<T>();
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
#else
    return field;
#endif
}

// FT_ATOMIC_STORE_*_RELAXED.
template <typename T>
inline void store_relaxed(T &field, T value) {
#if MODEL_PATTERN_FREE_THREADED
    check_interoperates<T>();
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
#else
    field = value;
#endif
}

// FT_ATOMIC_STORE_PTR_RELEASE: a pointer published so that a thread that
// loads it with acquire (as the interpreter's lock-free dict reads load
// entries) also sees everything written before, the object it points to
// included.
template <typename T>
inline void store_release(T &field, T value) {
#if MODEL_PATTERN_FREE_THREADED
    check_interoperates<T>();
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
#else
    field = value;
#endif
}

} // namespace shared_field

// Which of the module's accelerators this build uses. Each reads interpreter
// state that the public C API does not show, for the interpreter versions
// whose layout of that state this code knows, and each has a twin made of
// the public C API alone that behaves the same, only slower or less
// watchful (the README lists what a user could see). One switch per
// accelerator, each 0 or 1, may be set alone (-DMODEL_PATTERN_USE_...=0);
// MODEL_PATTERN_PORTABLE turns all of them off. A version the code has not
// met gets the twins: it builds and behaves, never a build error.
//
// Include before anything else in a .cpp that reads a switch: it includes no
// Python header of its own beyond the version and configuration macros, so
// that internals.h, included after it where a switch is on, can still set the
// interpreter's build mode.
#pragma once

#include <patchlevel.h> // PY_VERSION_HEX, and nothing else
#include <pyconfig.h>   // Py_GIL_DISABLED

#if PY_VERSION_HEX < 0x030B0000
#error "model_pattern needs CPython 3.11 or newer"
#endif

#ifdef Py_GIL_DISABLED
#error "model_pattern does not support the free-threaded build of CPython (python3.13t, python3.14t): build it for the default build"
#endif

// The versions whose internal state the accelerators know: 3.11 to 3.15.
#if !defined(MODEL_PATTERN_PORTABLE) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x03100000
#define MODEL_PATTERN_KNOWN_INTERNALS 1
#else
#define MODEL_PATTERN_KNOWN_INTERNALS 0
#endif

// The checkpoint reads the interpreter's pending-work flag after every loop
// entry and acts only when it is set, as the evaluation loop does. Twin:
// signals, pending calls and a scheduled collection asked after every entry
// through the public calls, the lock handed over every few hundred entries.
#ifndef MODEL_PATTERN_USE_EVAL_BREAKER
#define MODEL_PATTERN_USE_EVAL_BREAKER MODEL_PATTERN_KNOWN_INTERNALS
#endif

// The fast deep copy, with the watchers it must see (audit hooks, tracemalloc,
// sys.monitoring, frame-evaluation hooks). Twin: the standard deepcopy, always.
#ifndef MODEL_PATTERN_USE_FAST_COPY
#define MODEL_PATTERN_USE_FAST_COPY MODEL_PATTERN_KNOWN_INTERNALS
#endif

// Dicts and lists read and made in place by their table layout (one-step
// clones, str-keyed reads, lists sized as appending sizes them). Twin: the
// public dict and list calls.
// The fast copy gives way to pending work the moment it shows in the flag;
// without the flag it is off.
#if MODEL_PATTERN_USE_FAST_COPY && !MODEL_PATTERN_USE_EVAL_BREAKER
#undef MODEL_PATTERN_USE_FAST_COPY
#define MODEL_PATTERN_USE_FAST_COPY 0
#endif

#ifndef MODEL_PATTERN_USE_DICT_LAYOUT
#define MODEL_PATTERN_USE_DICT_LAYOUT MODEL_PATTERN_KNOWN_INTERNALS
#endif

// `super().regularize` found again without walking the MRO while the type of
// self keeps its version tag (PyTypeObject.tp_version_tag, which the
// interpreter clears whenever a class's namespace, bases or MRO change, or a
// base's do). Twin: the walk at every call, as the interpreter's own super
// makes it.
#ifndef MODEL_PATTERN_USE_TYPE_VERSIONS
#define MODEL_PATTERN_USE_TYPE_VERSIONS MODEL_PATTERN_KNOWN_INTERNALS
#endif

#define MODEL_PATTERN_USES_INTERNALS                                                                  \
    (MODEL_PATTERN_USE_EVAL_BREAKER || MODEL_PATTERN_USE_FAST_COPY || MODEL_PATTERN_USE_DICT_LAYOUT || \
     MODEL_PATTERN_USE_TYPE_VERSIONS)

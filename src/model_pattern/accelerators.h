// Which of the module's accelerators this build uses. Each reads interpreter
// state that the public C API does not show, for the interpreter versions
// whose layout of that state this code knows, and each has a twin made of
// the public C API alone that behaves the same, only slower or less
// watchful (docs/accelerators.md lists what a user could see). One switch per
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

// The versions whose internal state the accelerators know: 3.11 to 3.15 with
// the interpreter lock, and 3.13 without it (the free-threaded build,
// Py_GIL_DISABLED). A free-threaded build of a later version gets the twins:
// its internals are known from its headers alone, never run here.
#if !defined(MODEL_PATTERN_PORTABLE) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x03100000 && \
    !(defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000)
#define MODEL_PATTERN_KNOWN_INTERNALS 1
#else
#define MODEL_PATTERN_KNOWN_INTERNALS 0
#endif

// Without the interpreter lock (the free-threaded build), other threads run
// during every call. Each accelerator below says whether it keeps its
// guarantees there.
#if defined(Py_GIL_DISABLED)
#define MODEL_PATTERN_FREE_THREADED 1
#else
#define MODEL_PATTERN_FREE_THREADED 0
#endif

// The checkpoint reads the interpreter's pending-work flag after every loop
// entry and acts only when it is set, as the evaluation loop does. Twin:
// signals, pending calls and a scheduled collection asked after every entry
// through the public calls, the lock handed over every few hundred entries.
// Free-threaded 3.13: kept. The flag is the thread's own
// (PyThreadState.eval_breaker, written atomically by whoever sets a bit), and
// the interpreter's response, _Py_HandlePending, also serves the requests of
// that build: a stop-the-world pause another thread waits for, reference
// counts to merge, memory to free.
#ifndef MODEL_PATTERN_USE_EVAL_BREAKER
#define MODEL_PATTERN_USE_EVAL_BREAKER MODEL_PATTERN_KNOWN_INTERNALS
#endif

// The fast deep copy, with the watchers it must see (audit hooks, tracemalloc,
// sys.monitoring, frame-evaluation hooks). Twin: the standard deepcopy, always.
// Free-threaded 3.13: kept, ported. Other threads may change the input and
// the copy module while the copy is made: each dict is snapshot and proved
// unchanged by its modification tag, each list read item by item as its
// iterator reads it, and the guards checked again at the end (fast_copy.cpp
// says how); the copy does not pause automatic collection (the process's
// switch) but serves the pauses other threads ask for.
#ifndef MODEL_PATTERN_USE_FAST_COPY
#define MODEL_PATTERN_USE_FAST_COPY MODEL_PATTERN_KNOWN_INTERNALS
#endif

// Dicts and lists read and made in place by their table layout (one-step
// clones, str-keyed reads, lists sized as appending sizes them). Twin: the
// public dict and list calls.
// Free-threaded 3.13: kept, with every table read inside the dict's critical
// section (its per-object lock, as the interpreter's own dict operations take
// it there): a walk takes the section of the dict it steps through for each
// draw (the size check, the step, the references taken) and never holds it
// while the item is handled, as the dict's own iterator does; a one-step
// clone, made by PyDict_Copy under the original's section, is read and
// changed only once it is the thread's alone (untracked, so that no walk of
// the collector's objects hands it out: layout.h, private_dict_copy).
// Lookups in a dict the walk does not hold go through PyDict_GetItemRef,
// which reads safely without the lock.
#ifndef MODEL_PATTERN_USE_DICT_LAYOUT
#define MODEL_PATTERN_USE_DICT_LAYOUT MODEL_PATTERN_KNOWN_INTERNALS
#endif

// The fast copy gives way to pending work the moment it shows in the flag;
// without the flag it is off. Free-threaded, it reads dicts in place through
// the layouts (their modification tags): without them it is off too.
#if MODEL_PATTERN_USE_FAST_COPY && (!MODEL_PATTERN_USE_EVAL_BREAKER || \
                                    (MODEL_PATTERN_FREE_THREADED && !MODEL_PATTERN_USE_DICT_LAYOUT))
#undef MODEL_PATTERN_USE_FAST_COPY
#define MODEL_PATTERN_USE_FAST_COPY 0
#endif

// `super().regularize` found again without walking the MRO while the type of
// self keeps its version tag (PyTypeObject.tp_version_tag, which the
// interpreter clears whenever a class's namespace, bases or MRO change, or a
// base's do). Twin: the walk at every call, as the interpreter's own super
// makes it.
// Free-threaded: off. The cache keeps the value it found borrowed, which is
// sound only while no other code can run between checking the tag and taking
// a reference; another thread can change the class and drop the value there.
#ifndef MODEL_PATTERN_USE_TYPE_VERSIONS
#define MODEL_PATTERN_USE_TYPE_VERSIONS (MODEL_PATTERN_KNOWN_INTERNALS && !MODEL_PATTERN_FREE_THREADED)
#endif

// Caches trusted across calls (global lookups, the copy module's guards,
// super()'s walk) only while the main interpreter has run alone since they
// were filled, as the runtime's count of interpreters made shows
// (interpreters.cpp). Twin: 3.12 on, nothing is trusted across calls (3.11's
// dict versions are numbered process-wide and need no count).
// Free-threaded: not needed; no other interpreter can load the module there.
#ifndef MODEL_PATTERN_USE_INTERPRETER_COUNT
#define MODEL_PATTERN_USE_INTERPRETER_COUNT (MODEL_PATTERN_KNOWN_INTERNALS && !MODEL_PATTERN_FREE_THREADED)
#endif

// The stable ABI (Py_LIMITED_API: the abi3 build, one binary for 3.12 and
// every later version) is the portable profile with less still: the public
// C API's layouts and calls outside the stable ABI go too, each replaced by
// the stable ABI's way or the Python-level object behind it (stable_abi.h,
// python_level.h; the code object's fields through its attributes, the
// function type made by PyType_FromSpec). Dicts have no versions there
// (nothing is cached across calls), super()'s walk is the proxy's own, and
// two things a program could see are done without: a call takes no Python
// frame of the recursion limit (the C stack is guarded as for any C call),
// and an exception set for the thread from elsewhere arrives when the call
// returns (thread_state.h reads neither field).
#if defined(Py_LIMITED_API) && MODEL_PATTERN_KNOWN_INTERNALS
#error "the stable-ABI build is the portable profile: define MODEL_PATTERN_PORTABLE too"
#endif

#define MODEL_PATTERN_USES_INTERNALS                                                                  \
    (MODEL_PATTERN_USE_EVAL_BREAKER || MODEL_PATTERN_USE_FAST_COPY || MODEL_PATTERN_USE_DICT_LAYOUT || \
     MODEL_PATTERN_USE_TYPE_VERSIONS || MODEL_PATTERN_USE_INTERPRETER_COUNT)

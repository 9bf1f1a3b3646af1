// Whether the main interpreter has run alone, for the caches that trust a
// dict or a type unchanged since they were filled.
//
// The module is single-phase: every interpreter that shares the main one's
// lock and imports it gets a module object holding a copy of the namespace,
// while the functions, the class and the namespace they read stay the first
// import's. Another interpreter can so change the dicts and types the
// module's caches trust (through `__globals__`, the imported names, the
// class), and the interpreter tells such a change to its own watchers and
// stamps it with its own numbers, which the main interpreter's caches never
// see. The caches are therefore filled and trusted in the main interpreter
// only, and only across a stretch of time in which no other interpreter was
// alive.
#pragma once

#include "ref.h"

#include <cstdint>

// A number that stays the same for as long as the main interpreter runs
// alone: the calling thread is in the main interpreter, no other interpreter
// is alive, and none was made since the number was last given. 0 when that
// cannot be shown, and nothing may be trusted across calls then.
uint64_t main_interpreter_alone();

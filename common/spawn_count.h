#ifndef SPAWN_COUNT_H
#define SPAWN_COUNT_H

#include <cstddef>

// A scaling build may pass another count; every default build makes 1000.
#ifndef SPAWN_COUNT_SETTING
#define SPAWN_COUNT_SETTING 1000
#endif

// The thread handles live on velmit's stack: at most this many. CMake and
// the harness read the number from this line, so that it is written once.
#define SPAWN_COUNT_MAX 100000

inline constexpr std::size_t SPAWN_COUNT = SPAWN_COUNT_SETTING;
static_assert(SPAWN_COUNT > 0, "SPAWN_COUNT must be positive");
static_assert(SPAWN_COUNT <= SPAWN_COUNT_MAX, "SPAWN_COUNT is over SPAWN_COUNT_MAX");

#endif
